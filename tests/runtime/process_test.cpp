// Child processes: captured, piped, detached, and stopped when cancelled.
#include "runtime/rt.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using rt::task;
using namespace rt::test;

struct CaptureCase {
    std::vector<std::string> argv;
    std::optional<std::string> input;
    int code;
    std::string out;
    std::string err;
};

TEST(RuntimeProcess, CapturedRuns) {
    std::vector<CaptureCase> cases = {
        {argv_of({"sh", "-c", "echo out; echo err >&2; exit 3"}), std::nullopt, 3, "out\n", "err\n"},
        {argv_of({"sh", "-c", "kill -TERM $$"}), std::nullopt, -15, "", ""},
        {argv_of({"tr", "a-z", "A-Z"}), std::string("hello\n"), 0, "HELLO\n", ""},
        {argv_of({"cat"}), std::nullopt, 0, "", ""},  // stdin is /dev/null when no input
        {argv_of({"sh", "-c", "printf '\\377\\000\\376'"}), std::nullopt, 0,
         std::string("\xff\0\xfe", 3), ""},
    };
    for (auto& c : cases) {
        rt::capture_result r;
        rt::run_for_test([&]() -> task<void> { r = co_await rt::run_capture(c.argv, c.input); });
        EXPECT_EQ(r.code, c.code) << c.argv.back();
        EXPECT_EQ(r.out, c.out) << c.argv.back();
        EXPECT_EQ(r.err, c.err) << c.argv.back();
    }
}

TEST(RuntimeProcess, MissingProgramIs127) {
    rt::capture_result r;
    rt::run_for_test([&]() -> task<void> {
        auto argv = argv_of({"tavrin-no-such-program-xyz"});
        r = co_await rt::run_capture(argv);
    });
    EXPECT_EQ(r.code, 127);
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
    int code = 0;
    rt::run_for_test([&]() -> task<void> {
        auto argv = argv_of({"tavrin-no-such-program-xyz"});
        code = co_await rt::run_inherit(argv);
    });
    EXPECT_EQ(code, 127);
}

TEST(RuntimeProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
    rt::capture_result r;
    rt::run_for_test([&]() -> task<void> {
        auto argv = argv_of({"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"});
        r = co_await rt::run_capture(argv);
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.size(), 3000000u);
    EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(RuntimeProcess, PipesBothWays) {
    // 20000 lines fed while the answers are read line by line.
    int lines = 0;
    std::string last;
    int code = -1;
    rt::run_for_test([&]() -> task<void> {
        rt::pipe_options po;
        po.in = rt::stdio_mode::pipe;
        po.out = rt::stdio_mode::pipe;
        auto child = rt::spawn(argv_of({"tr", "a-z", "A-Z"}), po);
        rt::task_group g;
        g.spawn([&]() -> task<void> {
            for (int i = 0; i < 20000; ++i) co_await child.in().write_all("line " + std::to_string(i) + "\n");
            child.in().close();
        });
        g.spawn([&]() -> task<void> {
            while (auto l = co_await child.out().read_line()) {
                ++lines;
                last = *l;
            }
        });
        g.spawn([&]() -> task<void> { code = co_await child.wait(); });
        co_await g.join();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(lines, 20000);
    EXPECT_EQ(last, "LINE 19999");
}

// The I/O measure of a process counts what its children read and write: a
// shell whose own child takes the bytes moves it, and a waiting one does not.
TEST(RuntimeProcess, TreeIoCountsTheChildrensBytes) {
    std::optional<uint64_t> before, fed, gone;
    rt::run_for_test([&]() -> task<void> {
        rt::pipe_options po;
        po.in = rt::stdio_mode::pipe;
        po.out = rt::stdio_mode::pipe;
        auto child = rt::spawn(argv_of({"sh", "-c", "cat > /dev/null; echo read; exec sleep 60"}), po);
        before = rt::tree_io_bytes({child.pid()});
        co_await child.in().write_all(std::string(100000, 'x'));
        child.in().close();
        std::optional<std::string> said = co_await child.out().read_line();
        EXPECT_EQ(said.value_or(""), "read");
        fed = rt::tree_io_bytes({child.pid()});
        child.signal(SIGKILL);
        co_await child.wait();
        gone = rt::tree_io_bytes({child.pid()});
    });
    ASSERT_TRUE(before && fed);
    // cat read the bytes and wrote them to /dev/null.
    EXPECT_GE(*fed - *before, 200000u);
    EXPECT_FALSE(gone);
}

TEST(RuntimeProcess, ChildStartsWithDefaultSignalsAndOnlyThreeDescriptors) {
    // The tool ignores SIGPIPE and the test opens an extra descriptor without
    // close-on-exec; neither may reach the child.
    int leak = ::open("/dev/null", O_RDONLY);
    auto old = std::signal(SIGPIPE, SIG_IGN);
    rt::capture_result r;
    rt::run_for_test([&]() -> task<void> {
        auto argv = argv_of({"sh", "-c", "ls /proc/self/fd | wc -l; grep -E '^Sig(Blk|Ign)' /proc/self/status"});
        r = co_await rt::run_capture(argv);
    });
    std::signal(SIGPIPE, old);
    ::close(leak);
    // 0, 1, 2 and the descriptor ls itself opens for /proc/self/fd.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "4") << r.out;
    EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
    // glibc keeps its two internal real-time signals ignored; SIGPIPE (bit 13) is not.
    auto ign = r.out.substr(r.out.find("SigIgn:\t") + 8, 16);
    EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(RuntimeProcess, CancelledWaitStopsTheChild) {
    int pid = 0;
    bool cancelled = false;
    auto start = std::chrono::steady_clock::now();
    rt::run_for_test([&]() -> task<void> {
        rt::task_group g;
        g.spawn([&]() -> task<void> {
            auto child = rt::spawn(argv_of({"sleep", "30"}));
            pid = child.pid();
            co_await child.wait();
        });
        g.spawn([&]() -> task<void> {
            co_await rt::sleep_ms(100);
            throw std::runtime_error("boom");  // an error cancels its siblings
        });
        try {
            co_await g.join();
        } catch (const std::runtime_error&) {
            cancelled = true;
        }
    });
    EXPECT_TRUE(cancelled);
    // Far short of the child's 30 s, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(pid_gone(pid));
}

// A child that must finish its work: a cancelled wait lets it run to its end
// (in a session of its own), then passes the cancellation on; one that
// outlasts the bound is stopped as usual.
TEST(RuntimeProcess, CancelledWaitLetsAFinishingChildEnd) {
    auto dir = temp_dir();
    struct Case {
        std::string sleep;
        int64_t bound_ms;
        bool finished;
    };
    const Case cases[] = {{"0.5", 30000, true}, {"30", 300, false}, {"0.5", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sleep + " " + std::to_string(c.bound_ms));
        std::string done = dir + "/done-" + std::to_string(c.bound_ms);
        int pid = 0;
        bool cancelled = false;
        std::string session;
        rt::run_for_test([&]() -> task<void> {
            rt::task_group g;
            g.spawn([&]() -> task<void> {
                rt::spawn_options opts;
                opts.finish_on_cancel_ms = c.bound_ms;
                std::vector<std::string> argv{"sh", "-c", "sleep " + c.sleep + "; : > '" + done + "'"};
                auto child = rt::spawn(argv, {}, opts);
                pid = child.pid();
                session = std::to_string(::getsid(pid)) + " " + std::to_string(::getsid(0));
                co_await child.wait();
            });
            g.spawn([&]() -> task<void> {
                co_await rt::sleep_ms(100);
                throw std::runtime_error("stop");
            });
            try {
                co_await g.join();
            } catch (const std::runtime_error&) {
                cancelled = true;
            }
        });
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(std::filesystem::exists(done), c.finished);
        EXPECT_TRUE(pid_gone(pid));
        bool own_session = session.substr(0, session.find(' ')) != session.substr(session.find(' ') + 1);
        EXPECT_EQ(own_session, c.bound_ms > 0) << session;
    }
}

TEST(RuntimeProcess, ChildIgnoringTermIsKilledAfterGrace) {
    int pid = 0;
    auto start = std::chrono::steady_clock::now();
    rt::run_for_test([&]() -> task<void> {
        rt::pipe_options po;
        po.out = rt::stdio_mode::pipe;
        auto child = rt::spawn(argv_of({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}), po);
        pid = child.pid();
        co_await child.out().read_line();  // the trap is set
        rt::task_group g;
        g.spawn([&]() -> task<void> { co_await child.wait(); });
        g.spawn([&]() -> task<void> {
            co_await rt::sleep_ms(50);
            throw std::runtime_error("stop");
        });
        try {
            co_await g.join();
        } catch (const std::runtime_error&) {
        }
    });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(20));  // the child alone would never end
    EXPECT_TRUE(pid_gone(pid));
}

TEST(RuntimeProcess, DetachedSpawnAppendsToLogAndIsReaped) {
    auto dir = temp_dir();
    auto log = dir + "/d.log";
    {
        std::ofstream(log) << "before\n";
    }
    int pid = 0;
    rt::run_for_test([&]() -> task<void> {
        pid = rt::spawn_detached(argv_of({"sh", "-c", "echo out; echo err >&2"}), log,
                                 rt::detach_mode::new_session);
        for (int i = 0; i < 100 && !pid_gone(pid); ++i) co_await rt::sleep_ms(20);
        co_await rt::sleep_ms(50);  // the background reaper runs
    });
    EXPECT_GT(pid, 0);
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "before\nout\nerr\n");
    // Reaped: no entry left at all (not even a zombie).
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    std::filesystem::remove_all(dir);
}

TEST(RuntimeProcess, DetachedSessionsDiffer) {
    auto dir = temp_dir();
    std::string out;
    rt::run_for_test([&]() -> task<void> {
        auto argv = argv_of({"sh", "-c", "ps -o sid= -p $$; readlink /proc/self/fd/0"});
        int a = rt::spawn_detached(argv, dir + "/a.log", rt::detach_mode::new_session);
        int b = rt::spawn_detached(argv, dir + "/b.log", rt::detach_mode::same_group);
        for (int i = 0; i < 100 && !(pid_gone(a) && pid_gone(b)); ++i) co_await rt::sleep_ms(20);
        out = std::to_string(a);
    });
    std::ifstream ina(dir + "/a.log"), inb(dir + "/b.log");
    std::string sa((std::istreambuf_iterator<char>(ina)), {});
    std::string sb((std::istreambuf_iterator<char>(inb)), {});
    // A new session leader has its own pid as session id and /dev/null as input.
    EXPECT_EQ(std::stoi(sa), std::stoi(out)) << sa;
    EXPECT_NE(sa.find("/dev/null"), std::string::npos) << sa;
    EXPECT_EQ(std::stoi(sb), getsid(0)) << sb;
    std::filesystem::remove_all(dir);
}

// An endless input gives a reader neither bytes nor an end: `cat` is still
// waiting when `timeout` stops it (status 124), in a session of its own.
TEST(RuntimeProcess, DetachedEndlessInputNeverEnds) {
    auto dir = temp_dir();
    int pid = 0;
    rt::run_for_test([&]() -> task<void> {
        pid = rt::spawn_detached(argv_of({"sh", "-c", "ps -o sid= -p $$; timeout 1 cat; echo \"status $?\""}),
                                 dir + "/e.log", rt::detach_mode::new_session_endless_input);
        // Generous: `timeout` alone needs a second.
        for (int i = 0; i < 1500 && !pid_gone(pid); ++i) co_await rt::sleep_ms(20);
    });
    std::ifstream in(dir + "/e.log");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(std::stoi(all), pid) << all;
    EXPECT_NE(all.find("\nstatus 124\n"), std::string::npos) << all;
    std::filesystem::remove_all(dir);
}

// With an opening, the input gives those eight bytes once and then, as
// without one, never another byte nor an end.
TEST(RuntimeProcess, DetachedEndlessInputGivesItsOpeningOnce) {
    auto dir = temp_dir();
    int pid = 0;
    const rt::input_opening opening{'o', 'p', 'e', 'n', 'i', 'n', 'g', '\n'};
    rt::run_for_test([&]() -> task<void> {
        pid = rt::spawn_detached(argv_of({"sh", "-c", "timeout 1 cat; echo \"status $?\""}), dir + "/o.log",
                                 rt::detach_mode::new_session_endless_input, {}, opening);
        for (int i = 0; i < 1500 && !pid_gone(pid); ++i) co_await rt::sleep_ms(20);
    });
    std::ifstream in(dir + "/o.log");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "opening\nstatus 124\n");
    std::filesystem::remove_all(dir);
}

TEST(RuntimeProcStat, StateLetterAfterTheLastParen) {
    struct Case {
        std::string stat;
        bool alive;
    };
    const Case cases[] = {
        {"42 (a) b) Z 1", false},
        {"42 (sleep) S 1", true},
        {"42 (sleep) R 1 2 3", true},
        {"42 (x)", true},   // too short to tell
        {"42 (x) ", true},  // still too short
        {"42 x", true},     // no ")"
        {"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::stat_text_alive(c.stat), c.alive) << c.stat;
}

bool alive_now(int pid) {
    bool alive = false;
    rt::run_for_test([&]() -> task<void> { alive = co_await rt::pid_alive(pid); });
    return alive;
}

TEST(RuntimePidAlive, ProcEntries) {
    for (int pid : {0, -1, -42}) EXPECT_FALSE(alive_now(pid)) << pid;
    EXPECT_TRUE(alive_now(::getpid()));
    EXPECT_FALSE(alive_now(2147483600));
}

TEST(RuntimePidAlive, ZombieIsDead) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Wait until it has exited without reaping it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(alive_now(child));
    ::waitpid(child, nullptr, 0);
}

}  // namespace

// A wait begun long after the child ended (its end already seen by the loop
// while nothing waited) still answers; so does one begun at once.
TEST(RuntimeProcess, WaitAnswersForAChildThatEndedBeforeIt) {
    for (int late_ms : {0, 300}) {
        SCOPED_TRACE(late_ms);
        int code = -1;
        bool answered = false;
        rt::run_for_test([&]() -> task<void> {
            auto child = rt::spawn(argv_of({"sh", "-c", "exit 7"}), {});
            if (late_ms) co_await rt::sleep_ms(late_ms);
            rt::task_group g;
            g.spawn([&]() -> task<void> {
                code = co_await child.wait();
                answered = true;
                g.cancel();
            });
            g.spawn([&]() -> task<void> {
                co_await rt::sleep_ms(20000);
                g.cancel();
            });
            try {
                co_await g.join();
            } catch (...) {
            }
        });
        EXPECT_TRUE(answered);
        EXPECT_EQ(code, 7);
    }
}

// A wake-up of a child's pidfd that is no end (the loop hands a descriptor
// the readiness of one closed a moment before, whose slot it took) must not
// make the wait block the loop: here the child waits for its input, which
// the loop closes a moment later. The two pipes of the first child become
// readable together while the loop is busy; the read of one closes the
// other and starts the second child in the same turn.
TEST(RuntimeProcess, AWakeUpThatIsNoEndDoesNotHoldTheLoop) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int code = -1;
        int64_t waited_ms = -1;
        rt::run_for_test([&]() -> task<void> {
            rt::pipe_options both{rt::stdio_mode::null, rt::stdio_mode::pipe, rt::stdio_mode::pipe};
            auto first = rt::spawn(argv_of({"sh", "-c", "sleep 0.2; printf o; printf e >&2; exec sleep 30"}), both);
            std::optional<rt::child_process> second;
            rt::task_group g;
            g.spawn([&]() -> task<void> {
                co_await rt::sleep_ms(50);
                // Busy past the moment both pipes fill.
                ::usleep(400000);
            });
            g.spawn([&]() -> task<void> {
                co_await first.out().read_some();
                first.err().close();
                second.emplace(rt::spawn(argv_of({"timeout", "10", "cat"}),
                                         {rt::stdio_mode::pipe, rt::stdio_mode::null, rt::stdio_mode::null}));
                rt::task_group inner;
                const int64_t from = rt::now_millis();
                inner.spawn([&]() -> task<void> { code = co_await second->wait(); });
                inner.spawn([&]() -> task<void> {
                    co_await rt::sleep_ms(100);
                    second->in().close();
                });
                co_await inner.join();
                waited_ms = rt::now_millis() - from;
                first.signal(SIGKILL);
                co_await first.wait();
            });
            co_await g.join();
        });
        // timeout's own status (124) would mean the loop stood still until
        // the child's time was up.
        EXPECT_EQ(code, 0);
        EXPECT_LT(waited_ms, 8000);
    }
}
