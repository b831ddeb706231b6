// The wait for a lock another holder has: served in the order the waiters
// came, ended by its time limit or a cancellation without taking the lock
// afterwards.
#include "runtime/rt.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using rt::task;
using namespace rt::test;
using lock_clock = std::chrono::steady_clock;

// The folder's lock, taken by a descriptor of its own (a holder in another
// process behaves the same: flock locks of two descriptions exclude each
// other within a process too).
struct lock_holder {
    int fd = -1;
    explicit lock_holder(const std::string& dir) : fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~lock_holder() { let_go(); }
    bool take() { return ::flock(fd, LOCK_EX) == 0; }
    bool try_take() { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
    void let_go() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// How many requests for the folder's lock wait in the kernel's queue now
// ("-> FLOCK" lines of /proc/locks for its inode).
int blocked_requests(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return -1;
    std::string inode = ":";
    inode.append(std::to_string(st.st_ino)).append(" ");
    std::ifstream locks("/proc/locks");
    int n = 0;
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) ++n;
    return n;
}

bool wait_for_true(const std::function<bool()>& done, int timeout_ms) {
    auto end = lock_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (lock_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// The waiter that came first gets the lock first, though others queued
// behind it take it from one another without a moment's gap: a wait that
// tried again after sleeps would find it taken every time.
TEST(RuntimeLocks, TheFirstWaiterIsServedFirst) {
    std::string dir = temp_dir();
    lock_holder first(dir);
    ASSERT_TRUE(first.take());
    std::atomic<int> tickets{0};
    int waiter_ticket = -1;
    std::vector<std::thread> crowd;
    std::vector<int> crowd_tickets(6, -1);
    std::thread orchestrate([&] {
        // Each one queued only once the one before waits.
        bool queued = wait_for_true([&] { return blocked_requests(dir) == 1; }, 10000);
        EXPECT_TRUE(queued) << "the wait is not in the kernel's queue";
        for (size_t i = 0; i < crowd_tickets.size(); ++i) {
            crowd.emplace_back([&, i] {
                lock_holder h(dir);
                if (!h.take()) return;
                crowd_tickets[i] = tickets++;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            });
            int want = static_cast<int>(i) + 2;
            EXPECT_TRUE(wait_for_true([&] { return blocked_requests(dir) >= want; }, 10000)) << i;
        }
        first.let_go();
    });
    rt::run_for_test([&]() -> task<void> {
        std::optional<rt::file_lock> lock = co_await rt::lock_path(dir, 60000);
        EXPECT_TRUE(lock.has_value());
        waiter_ticket = tickets++;
    });
    orchestrate.join();
    for (auto& t : crowd) t.join();
    EXPECT_EQ(waiter_ticket, 0);
    for (int t : crowd_tickets) EXPECT_GT(t, 0);
}

// A wait that runs out, and one cut short by a cancellation, end at once
// and leave no request behind: the lock, let go afterwards, is free.
TEST(RuntimeLocks, AWaitThatEndsUnservedTakesNothingAfterwards) {
    std::string dir = temp_dir();
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "timed out");
        lock_holder first(dir);
        ASSERT_TRUE(first.take());
        bool taken = false, ended_by_cancel = false;
        auto start = lock_clock::now();
        rt::run_for_test([&]() -> task<void> {
            if (!cancelled) {
                std::optional<rt::file_lock> lock = co_await rt::lock_path(dir, 300);
                taken = lock.has_value();
                co_return;
            }
            rt::task_group group;
            group.spawn([&]() -> task<void> {
                try {
                    std::optional<rt::file_lock> lock = co_await rt::lock_path(dir, 60000);
                    taken = lock.has_value();
                } catch (...) {
                    ended_by_cancel = rt::is_cancellation(std::current_exception());
                    throw;
                }
            });
            co_await rt::sleep_ms(300);
            group.cancel();
            co_await group.join();
        });
        auto took = lock_clock::now() - start;
        EXPECT_FALSE(taken);
        EXPECT_EQ(ended_by_cancel, cancelled);
        EXPECT_GE(took, std::chrono::milliseconds(290));
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_EQ(blocked_requests(dir), 0);
        first.let_go();
        lock_holder next(dir);
        EXPECT_TRUE(next.try_take());
    }
}

}  // namespace
