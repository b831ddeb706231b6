// The event loop: task groups, cancellation, workers, and the cancelling signals.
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

extern char** environ;

namespace {

using rt::task;
using namespace rt::test;

TEST(RuntimeLoop, TaskGroupJoinsAllMembersAndSemaphoreSerialises) {
    std::vector<int> order;
    rt::run_for_test([&]() -> task<void> {
        rt::semaphore sem(1);
        rt::task_group g;
        for (int i = 0; i < 3; ++i) {
            g.spawn([&, i]() -> task<void> {
                co_await sem.acquire();
                order.push_back(i);
                co_await rt::sleep_ms(20);
                order.push_back(i);
                sem.release();
            });
        }
        co_await g.join();
    });
    ASSERT_EQ(order.size(), 6u);
    for (size_t i = 0; i < 6; i += 2) EXPECT_EQ(order[i], order[i + 1]);
}

// The remote client's reader ends the exchange this way, and with the answer
// already there it does so before it ever suspends.
TEST(RuntimeLoop, AMemberThatCancelsItsGroupAtOnceEndsQuietly) {
    bool other_cancelled = false;
    rt::run_for_test([&]() -> task<void> {
        rt::task_group g;
        g.spawn([&]() -> task<void> {
            try {
                co_await rt::sleep_ms(60000);
            } catch (...) {
                other_cancelled = rt::is_cancellation(std::current_exception());
            }
        });
        g.spawn([&]() -> task<void> {
            g.cancel();
            co_return;
        });
        co_await g.join();
    });
    EXPECT_TRUE(other_cancelled);
}

TEST(RuntimeLoop, CancellationPassesThroughBestEffortSteps) {
    bool after_best_effort = false;
    bool saw_cancel = false;
    rt::run_for_test([&]() -> task<void> {
        rt::task_group g;
        g.spawn([&]() -> task<void> {
            try {
                co_await rt::sleep_ms(10000);
            } catch (...) {
                rt::rethrow_if_cancelled();
            }
            after_best_effort = true;
        });
        g.spawn([&]() -> task<void> {
            co_await rt::sleep_ms(20);
            throw std::runtime_error("x");
        });
        try {
            co_await g.join();
        } catch (const std::runtime_error&) {
            saw_cancel = true;
        }
    });
    EXPECT_TRUE(saw_cancel);
    EXPECT_FALSE(after_best_effort);
}

TEST(RuntimeLoop, WorkersRunWithEverySignalBlocked) {
    std::string mask;
    rt::run_for_test([&]() -> task<void> {
        mask = co_await rt::blocking([] {
            sigset_t cur;
            pthread_sigmask(SIG_SETMASK, nullptr, &cur);
            return std::string(sigismember(&cur, SIGINT) && sigismember(&cur, SIGTERM) &&
                                       sigismember(&cur, SIGHUP)
                                   ? "blocked"
                                   : "open");
        });
    });
    EXPECT_EQ(mask, "blocked");
}

TEST(RuntimeLoop, CancelledBlockingWaitLetsTheWorkFinishFirst) {
    std::atomic<bool> finished{false};
    bool seen_finished_at_cancel = false;
    rt::run_for_test([&]() -> task<void> {
        rt::task_group g;
        g.spawn([&]() -> task<void> {
            try {
                co_await rt::blocking([&finished] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    finished = true;
                });
            } catch (...) {
                seen_finished_at_cancel = finished.load();
                throw;
            }
        });
        g.spawn([&]() -> task<void> {
            co_await rt::sleep_ms(20);
            throw std::runtime_error("stop");
        });
        try {
            co_await g.join();
        } catch (const std::runtime_error&) {
        }
    });
    EXPECT_TRUE(seen_finished_at_cancel);
}

TEST(RuntimeMisc, RandomBytes) {
    auto a = rt::random_bytes(600);
    auto b = rt::random_bytes(600);
    EXPECT_EQ(a.size(), 600u);
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- signals
// Runs this test binary again for the one test `test`, with `env_entry` added
// to the environment and standard output to /dev/null; -1 when it cannot.
pid_t spawn_child_test(const std::string& test, std::string env_entry) {
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env_entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The pid a child test writes into `path`, once it is there (0 after 30 s:
// a child test process can take seconds to start on a loaded machine).
int pid_from_file(const std::string& path) {
    int pid = 0;
    for (int i = 0; i < 1500 && pid == 0; ++i) {
        std::ifstream in(path);
        in >> pid;
        if (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
}

//
// A cancelling signal ends the process by the same signal, with the child it
// waited for stopped and reaped. The test runs itself again in a child mode.

TEST(RuntimeSignals, SignalEndsProcessBySameSignalWithNoChildLeft) {
    if (std::getenv("TAVRIN_RT_CHILD")) GTEST_SKIP();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        auto dir = temp_dir();
        std::string pidfile = dir + "/pid";
        pid_t pid = spawn_child_test("RuntimeSignalsChild.WaitForever", "TAVRIN_RT_CHILD=" + pidfile);
        ASSERT_GT(pid, 0);
        int grandchild = pid_from_file(pidfile);
        ASSERT_GT(grandchild, 0);
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        EXPECT_TRUE(pid_gone(grandchild));
        std::filesystem::remove_all(dir);
    }
}

// The first signal stops the child with SIGTERM and gives it its grace; a
// child that ignores SIGTERM would hold the process for seconds, and a second
// signal cuts that short.
TEST(RuntimeSignals, SecondSignalCutsTheGraceShort) {
    if (std::getenv("TAVRIN_RT_STUBBORN")) GTEST_SKIP();
    auto dir = temp_dir();
    std::string pidfile = dir + "/pid";
    pid_t pid = spawn_child_test("RuntimeSignalsChild.WaitForStubborn", "TAVRIN_RT_STUBBORN=" + pidfile);
    ASSERT_GT(pid, 0);
    int grandchild = pid_from_file(pidfile);  // written once its trap is set
    ASSERT_GT(grandchild, 0);
    ::kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the grace was not given";
    auto start = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Well short of the 5 s grace, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    if (WIFSIGNALED(status)) { EXPECT_EQ(WTERMSIG(status), SIGINT); }
    ::kill(grandchild, SIGKILL);
    std::filesystem::remove_all(dir);
}

TEST(RuntimeSignalsChild, WaitForStubborn) {
    const char* pidfile = std::getenv("TAVRIN_RT_STUBBORN");
    if (!pidfile) GTEST_SKIP();
    rt::run_main([pidfile]() -> task<void> {
        // The shell writes its own pid once SIGTERM is ignored, so the test
        // never signals before the trap is in place.
        auto child = rt::spawn(argv_of({"sh", "-c", "trap '' TERM; echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; while :; do sleep 1; done", pidfile}));
        co_await child.wait();
    });
    std::_Exit(99);  // never reached: the signal ends the process
}

// A child whose stop is not waited for: the signal ends the process at
// once, and the child, which ignores SIGTERM, is still killed once its grace
// is over, by a stopper that outlives the process.
TEST(RuntimeSignals, AStopNotWaitedForEndsTheProcessAtOnceAndTheChildAfterItsGrace) {
    if (std::getenv("TAVRIN_RT_STUBBORN")) GTEST_SKIP();
    auto dir = temp_dir();
    std::string pidfile = dir + "/pid";
    pid_t pid = spawn_child_test("RuntimeSignalsChild.WaitForStubbornNotWaited", "TAVRIN_RT_STUBBORN=" + pidfile);
    ASSERT_GT(pid, 0);
    int grandchild = pid_from_file(pidfile);  // written once its trap is set
    ASSERT_GT(grandchild, 0);
    auto start = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Far short of the 5 s grace, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(pid_gone(grandchild)) << "SIGTERM was not ignored, or no grace was given";
    // The stopper, which holds the child's pidfd, shows a name of its own,
    // not the command line of the process it is a copy of.
    std::string stopper_line;
    for (int other : rt::process_ids()) {
        std::ifstream info("/proc/" + std::to_string(other) + "/fdinfo/0");
        std::string text((std::istreambuf_iterator<char>(info)), {});
        if (text.find("Pid:\t" + std::to_string(grandchild) + "\n") == std::string::npos) continue;
        std::ifstream cmdline("/proc/" + std::to_string(other) + "/cmdline");
        std::getline(cmdline, stopper_line, '\0');
    }
    EXPECT_EQ(stopper_line, "tavrin-stopper");
    bool gone = false;
    for (int i = 0; i < 400 && !(gone = pid_gone(grandchild)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!gone) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(gone) << "the child was never killed";
    std::filesystem::remove_all(dir);
}

TEST(RuntimeSignalsChild, WaitForStubbornNotWaited) {
    const char* pidfile = std::getenv("TAVRIN_RT_STUBBORN");
    if (!pidfile) GTEST_SKIP();
    rt::run_main([pidfile]() -> task<void> {
        rt::spawn_options so;
        so.stop_without_waiting = true;
        auto child = rt::spawn(
            argv_of({"sh", "-c", "trap '' TERM; echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; while :; do sleep 1; done",
                     pidfile}),
            {}, so);
        co_await child.wait();
    });
    std::_Exit(99);  // never reached: the signal ends the process
}

TEST(RuntimeSignalsChild, WaitForever) {
    const char* pidfile = std::getenv("TAVRIN_RT_CHILD");
    if (!pidfile) GTEST_SKIP();
    rt::run_main([pidfile]() -> task<void> {
        auto child = rt::spawn(argv_of({"sleep", "60"}));
        std::ofstream(pidfile) << child.pid() << "\n";
        co_await child.wait();
    });
    std::_Exit(99);  // never reached: the signal ends the process
}

// A signal that comes while the main task is about to end, with no wait left
// for the loop to notice it, still ends the process by that signal: it is
// never lost, never an exit status.
TEST(RuntimeSignals, SignalJustBeforeTheEndIsNotLost) {
    if (std::getenv("TAVRIN_RT_LATE")) GTEST_SKIP();
    for (std::string mode : {"return", "exit", "throw", "write"}) {
        SCOPED_TRACE(mode);
        pid_t pid = spawn_child_test("RuntimeSignalsChild.LateSignal", "TAVRIN_RT_LATE=" + mode);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        if (WIFSIGNALED(status)) { EXPECT_EQ(WTERMSIG(status), SIGTERM); }
    }
}

TEST(RuntimeSignalsChild, LateSignal) {
    const char* mode = std::getenv("TAVRIN_RT_LATE");
    if (!mode) GTEST_SKIP();
    std::string m = mode;
    int status = rt::run_main([m]() -> task<void> {
        ::kill(::getpid(), SIGTERM);
        // Give the signal time to arrive, without a wait on the loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (m == "exit") rt::exit_process(0);
        if (m == "throw") throw std::runtime_error("failed");
        if (m == "write") co_await rt::write_stdout("never written\n");
        co_return;
    });
    std::_Exit(status == 0 ? 0 : 98);
}

}  // namespace
