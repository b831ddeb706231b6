#include "store/leases.h"

#include "cli/error.h"

#include "store/boxes_store.h"
#include "store/state_dir.h"
#include "store/store_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

TEST(LeaseText, NamesOneLiveProcessForGood) {
    int me = static_cast<int>(::getpid());
    std::optional<uint64_t> start = rt::process_start_ticks(me);
    ASSERT_TRUE(start);
    EXPECT_TRUE(lease_text_alive(lease_text(me, *start)));
    // The same pid with another start is another process (a pid reused).
    EXPECT_FALSE(lease_text_alive(lease_text(me, *start + 1)));
    EXPECT_FALSE(lease_text_alive(lease_text(reaped_pid(), *start)));
    for (const char* junk : {"", "12", "x 5", "-1 5", "12 x", " 12 5"}) EXPECT_FALSE(lease_text_alive(junk)) << junk;
}

class Leases : public StoreTest {};

TEST_F(Leases, HeldWhileTheCommandRunsAndGoneAtItsEnd) {
    EXPECT_FALSE(run([] { return box_has_live_lease("dev"); }));
    BoxLease lease = run([] { return take_box_lease("dev"); });
    EXPECT_TRUE(lease.held());
    EXPECT_TRUE(run([] { return box_has_live_lease("dev"); }));
    EXPECT_FALSE(run([] { return box_has_live_lease("other"); }));

    // The end stamps the record's last use (when there is a record).
    BoxConfig box = new_box_config("dev", "default", "img");
    box.last_used_at = 1;
    run([&] { return save_box(box); });
    run([&] { return end_box_lease(lease, box); });
    EXPECT_FALSE(lease.held());
    EXPECT_GT(run([] { return load_box("dev"); })->last_used_at, 1);
    EXPECT_FALSE(run([] { return box_has_live_lease("dev"); }));
    EXPECT_TRUE(fs::is_empty(at("leases/dev")));
}

TEST_F(Leases, ALeaseOfAProcessThatIsGoneCountsForNothingAndIsCleared) {
    fs::create_directories(at("leases/dev"));
    spit(at("leases/dev/1-dead"), lease_text(reaped_pid(), 1));
    EXPECT_FALSE(run([] { return box_has_live_lease("dev"); }));
    EXPECT_FALSE(exists(at("leases/dev/1-dead")));
    // A lease dropped on an error road goes with it.
    {
        BoxLease dropped = run([] { return take_box_lease("dev"); });
        EXPECT_TRUE(run([] { return box_has_live_lease("dev"); }));
    }
    EXPECT_TRUE(fs::is_empty(at("leases/dev")));
}

TEST_F(Leases, ARenameTakesTheLeasesAlong) {
    BoxLease lease = run([] { return take_box_lease("dev"); });
    run([] { return migrate_box_records("dev", "dev2", {}); });
    EXPECT_FALSE(run([] { return box_has_live_lease("dev"); }));
    EXPECT_TRUE(run([] { return box_has_live_lease("dev2"); }));
}

// Another command changing the box holds its lock (its lease folder).
struct box_held {
    int fd = -1;
    explicit box_held(const std::string& dir) {
        fs::create_directories(dir);
        fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    }
    ~box_held() { let_go(); }
    void let_go() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A lease waits for an rm under way; the rm takes the box and its folder
// with it, and the lease taken afterwards is none, with no folder made anew
// for a box that is gone.
TEST_F(Leases, ALeaseThatWaitedForTheBoxToGoIsNone) {
    box_held rm(at("leases/dev"));
    std::thread removal([&] {
        // Once the lease waits for the lock.
        EXPECT_TRUE(wait_until([] { return waits_for_a_lock(static_cast<int>(::getpid())); }, 30000, 5));
        fs::remove_all(at("leases/dev"));
        rm.let_go();
    });
    BoxLease lease = run([] { return take_box_lease("dev"); });
    removal.join();
    EXPECT_FALSE(lease.held());
    EXPECT_FALSE(exists(at("leases/dev")));
}

// Held past the wait, the box is busy: said of the box, never of a file of
// the tool's own.
TEST_F(Leases, ABoxHeldPastTheWaitIsBusyByItsName) {
    box_held change(at("leases/dev"));
    try {
        run([] { return lock_box("dev"); });
        ADD_FAILURE() << "locked a box another command holds";
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 75);
        EXPECT_TRUE(e.busy);
        EXPECT_EQ(e.message, "box 'dev' is busy: another command is changing it; try again");
    }
}

// Commands that use a box hold its lock together: one taking its lease never
// waits for another doing the same.
TEST_F(Leases, UsesOfABoxNeverWaitForEachOther) {
    fs::create_directories(at("leases/dev"));
    int other = ::open(at("leases/dev").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_SH), 0);
    std::atomic<bool> taken{false}, let_go{false};
    // Lets go after a minute at most, should a use wait for another after all.
    std::thread holder([&] {
        wait_until([&] { return taken.load(); }, 60000, 20);
        let_go = !taken;
        ::close(other);
    });
    BoxLease lease = run([] { return take_box_lease("dev"); });
    taken = true;
    holder.join();
    EXPECT_FALSE(let_go.load());
    EXPECT_TRUE(lease.held());
}

// A change that holds the box longer than a use says it waits: the use waits
// on, says so on standard error once, never fails busy, and holds the box
// once the change has ended.
TEST_F(Leases, AUseWaitsOutAChangeAndSaysSoOnce) {
    box_held change(at("leases/dev"));
    std::string said_path = at("said");
    int said = ::open(said_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(said, 0);
    const std::string notice = "tavrin: still waiting: another command is changing box 'dev'\n";
    int me = static_cast<int>(::getpid());
    std::thread ender([&] {
        // Told, then waiting again, before the change ends.
        EXPECT_TRUE(wait_until([&] { return slurp(said_path) == notice; }, 60000, 5));
        EXPECT_TRUE(wait_until([&] { return waits_for_a_lock(me); }, 60000, 5));
        change.let_go();
    });
    int saved = ::dup(2);
    ::dup2(said, 2);
    std::exception_ptr failure;
    try {
        run([] { return share_box("dev", 200); });
    } catch (...) {
        failure = std::current_exception();
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(said);
    ender.join();
    EXPECT_FALSE(failure);
    EXPECT_EQ(slurp(said_path), notice);
}

TEST_F(Leases, AStateDirectoryThatCannotBeWrittenStopsNoCommand) {
    spit(home, "a file where the state directory should be");
    BoxLease lease = run([] { return take_box_lease("dev"); });
    EXPECT_FALSE(lease.held());
}

}  // namespace
