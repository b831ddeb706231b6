/*
 * Exercises the rt runtime by running small coroutine tasks to completion and checking what they
 * left behind: child processes, loop primitives, TCP, line reading, file operations and signal
 * handling. Each task writes its results into locals of its test through reference captures, and
 * the assertions read them once rt::run_for_test has returned. Cancellation is provoked by one
 * member of a task_group throwing, so that its sibling is cancelled in the middle of a wait and
 * join raises the error. Process tests then look in /proc to see what became of the child. The
 * signal test runs this same binary again, with an environment variable telling the second process
 * to wait on a child until a signal ends it.
 */
#include "runtime/rt.h"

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

// Copied entry by entry into the environment of the re-run test binary, with one variable added.
extern char** environ;

namespace {

using rt::task;

// The words are copied into strings, so the result outlives the initializer list, whose array
// lasts only for the calling expression.
std::vector<std::string> argv_of(std::initializer_list<const char*> words) {
    return std::vector<std::string>(words.begin(), words.end());
}

// Polled while a child is ending, and asserted after a cancelled wait. A zombie counts as gone
// here, so a test that needs proof of reaping must check for the /proc entry itself.
bool pid_gone(int pid) {
    // Gone, or a zombie that is not ours to reap.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // Pid 0 has no /proc entry either and so reads as gone; callers check that the pid is positive
    // to tell a stopped child from one never started.
    if (!stat) return true;
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    // The command name sits in parentheses and may itself contain ")", so only the last one ends
    // it. In "42 (a) b) Z 1" that is index 8, and the state letter Z is at index 10.
    auto close = s.rfind(')');
    return close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z';
}

// The directory is left for the caller to remove.
std::string temp_dir() {
    // A writable array, not a pointer to a literal, because mkdtemp fills in the X's in place. It
    // returns a pointer into this array, which the std::string result copies before the array goes
    // out of scope.
    char tmpl[] = "/tmp/tavrin-rt-XXXXXX";
    return mkdtemp(tmpl);
}

struct CaptureCase {
    std::vector<std::string> argv;
    std::optional<std::string> input;
    // The exit status, or the negated signal number for a child ended by a signal: SIGTERM gives
    // -15.
    int code;
    std::string out;
    std::string err;
};

TEST(RuntimeProcess, CapturedRuns) {
    // The last case carries bytes that are not text. Its expected string needs the explicit length
    // 3, since the NUL in the middle would otherwise end it after one byte.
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

// A program that cannot be started is reported as a result, not as an exception: both ways of
// running give the shell's customary 127, and the captured run also has the reason in its error
// text.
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
        // Each stream gets far more than a pipe holds, one after the other. A reader that drained
        // only stderr first would leave the shell stuck writing stdout; one that waited for the
        // end of stdout first would leave it stuck on stderr, with stdout still open. Both must be
        // read together.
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
        // Feeding, reading and waiting have to overlap: if nobody read the answers, tr would block
        // on its full output pipe, stop taking input, and the writer would never finish. The join
        // keeps child alive until all three tasks are done with it.
        rt::task_group g;
        g.spawn([&]() -> task<void> {
            for (int i = 0; i < 20000; ++i) co_await child.in().write_all("line " + std::to_string(i) + "\n");
            // Gives tr its end of input. Without it tr would not exit, and neither the reader nor
            // the wait would end.
            child.in().close();
        });
        g.spawn([&]() -> task<void> {
            // An empty optional marks the end of the stream; an empty line would still be a value
            // and keep the loop going.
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

TEST(RuntimeProcess, ChildStartsWithDefaultSignalsAndOnlyThreeDescriptors) {
    // The tool ignores SIGPIPE and the test opens an extra descriptor without
    // close-on-exec; neither may reach the child.
    int leak = ::open("/dev/null", O_RDONLY);
    // An ignored signal stays ignored across exec, so the child sees the default only if the
    // runtime resets it. The old handler is put back after the run because the setting is
    // process-wide.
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
    // The lowest bit of the mask stands for signal 1, so SIGPIPE, 13, is bit value 1 << 12, or
    // 0x1000. The offset 8 used above is the length of "SigIgn:" plus the tab.
    EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

// The wait is cancelled after 100 ms by the sibling's error. By the time join has raised that
// error the child must already be stopped, which is why pid_gone is asked once and not polled.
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Without this check a child that never started would pass the next line, as pid 0 also counts
    // as gone.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(pid_gone(pid));
}

TEST(RuntimeProcess, ChildIgnoringTermIsKilledAfterGrace) {
    int pid = 0;
    auto start = std::chrono::steady_clock::now();
    rt::run_for_test([&]() -> task<void> {
        rt::pipe_options po;
        po.out = rt::stdio_mode::pipe;
        // The shell prints "ready" only after the trap is in place. Reading that line first keeps
        // the cancellation from reaching a shell that would still die of SIGTERM.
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
    // The lower bound shows that the child was given its grace of about five seconds before the
    // kill, the upper one that the kill did follow, since the loop in the shell has no end of its
    // own.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_TRUE(pid_gone(pid));
}

TEST(RuntimeProcess, DetachedSpawnAppendsToLogAndIsReaped) {
    auto dir = temp_dir();
    auto log = dir + "/d.log";
    {
        // The temporary stream is flushed and closed at the end of this statement, so the text is
        // in the file before the child starts appending.
        std::ofstream(log) << "before\n";
    }
    int pid = 0;
    rt::run_for_test([&]() -> task<void> {
        pid = rt::spawn_detached(argv_of({"sh", "-c", "echo out; echo err >&2"}), log,
                                 rt::detach_mode::new_session);
        // Polls for at most 100 times 20 ms, about two seconds. The loop may stop at a zombie,
        // which pid_gone accepts; the further pause leaves time for the reaping that the /proc
        // check below insists on.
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
        // The shell reports its own session id without a header, then what its standard input is,
        // so each log starts with a number that std::stoi can read past leading blanks.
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
    // A child in the same group stays in the session of the test process.
    EXPECT_EQ(std::stoi(sb), getsid(0)) << sb;
    std::filesystem::remove_all(dir);
}

TEST(RuntimeLoop, TaskGroupJoinsAllMembersAndSemaphoreSerialises) {
    std::vector<int> order;
    rt::run_for_test([&]() -> task<void> {
        rt::semaphore sem(1);
        rt::task_group g;
        // Each member records its number before and after a sleep while holding the only permit.
        // Run one at a time they give pairs such as 0 0 1 1 2 2; overlapping they would give 0 1 2
        // 0 1 2, and the first pair compared would be 0 and 1. Which member goes first is left
        // open.
        for (int i = 0; i < 3; ++i) {
            // i is captured by value because the members are still running after the loop has
            // moved on.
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

TEST(RuntimeLoop, CancellationPassesThroughBestEffortSteps) {
    bool after_best_effort = false;
    bool saw_cancel = false;
    rt::run_for_test([&]() -> task<void> {
        rt::task_group g;
        g.spawn([&]() -> task<void> {
            try {
                co_await rt::sleep_ms(10000);
            } catch (...) {
                // The catch-all above takes the cancellation along with ordinary errors. This call
                // throws it on; otherwise the task would carry on past its best-effort step and
                // set the flag below.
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
            // What join raises is the sibling's own runtime_error, not the cancellation it caused.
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
            // With a null new set this only reads the mask of the calling thread, here the worker
            // that runs the blocking function.
            pthread_sigmask(SIG_SETMASK, nullptr, &cur);
            return std::string(sigismember(&cur, SIGINT) && sigismember(&cur, SIGTERM) &&
                                       sigismember(&cur, SIGHUP)
                                   ? "blocked"
                                   : "open");
        });
    });
    EXPECT_EQ(mask, "blocked");
}

TEST(RuntimeTcp, RoundTripWithHalfClose) {
    std::string got;
    std::string echoed;
    rt::run_for_test([&]() -> task<void> {
        // Port 0 lets the kernel pick a free port, which is then read back for the client.
        auto l = rt::tcp_listener::listen("127.0.0.1", 0, true);
        int port = l.port();
        rt::task_group g;
        g.spawn([&]() -> task<void> {
            auto s = co_await l.accept();
            got = co_await s.read_all();  // until the client's half-close
            co_await s.write_all("echo:" + got);
            s.close();
        });
        g.spawn([&]() -> task<void> {
            auto c = co_await rt::tcp_connect("127.0.0.1", port);
            co_await c.write_all("hello\nworld");
            // Ends only the sending direction. Without it the server would wait in read_all for
            // more input while the client waited in its own read_all for the reply.
            c.shutdown_write();
            echoed = co_await c.read_all();
        });
        co_await g.join();
    });
    EXPECT_EQ(got, "hello\nworld");
    EXPECT_EQ(echoed, "echo:hello\nworld");
}

TEST(RuntimeTcp, NamesAreNotResolved) {
    bool refused = false;
    rt::run_for_test([&]() -> task<void> {
        try {
            co_await rt::tcp_connect("localhost", 1);
        } catch (const std::system_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    // Any free port would do for this listener, so the error can only come from the address. It
    // also shows that an exception thrown in the task leaves run_for_test.
    EXPECT_THROW(rt::run_for_test([]() -> task<void> {
                     rt::tcp_listener::listen("localhost", 0, false);
                     // Makes the lambda a coroutine; listen is a plain call and nothing else here
                     // would.
                     co_return;
                 }),
                 std::system_error);
}

TEST(RuntimeStreams, LineReaderRules) {
    // Lines of any length, a last unterminated line, and invalid UTF-8 refused.
    std::vector<std::string> lines;
    bool bad = false;
    rt::run_for_test([&]() -> task<void> {
        rt::pipe_options po;
        po.out = rt::stdio_mode::pipe;
        // Produces a line of 200000 letters, then "x", then "y" without a newline, which must
        // still arrive as a line of its own.
        auto child = rt::spawn(argv_of({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' a; echo; printf 'x\\ny'"}), po);
        while (auto l = co_await child.out().read_line()) lines.push_back(*l);
        co_await child.wait();
        // printf turns the escapes into bytes: a good line "ok", then one holding 0xFF, a byte
        // that cannot occur in UTF-8. The first read must succeed and only the second throw.
        auto bad_child = rt::spawn(argv_of({"printf", "ok\\n\\377\\n"}), po);
        co_await bad_child.out().read_line();
        try {
            co_await bad_child.out().read_line();
        } catch (const std::system_error&) {
            bad = true;
        }
        co_await bad_child.wait();
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 200000u);
    EXPECT_EQ(lines[1], "x");
    EXPECT_EQ(lines[2], "y");
    EXPECT_TRUE(bad);
}

TEST(RuntimeFiles, ReplaceKeepsModeAndLeavesNoTemporary) {
    auto dir = temp_dir();
    auto path = dir + "/sub/dir/hosts.json";
    std::vector<std::string> names;
    rt::run_for_test([&]() -> task<void> {
        co_await rt::make_dirs(dir + "/sub/dir");
        co_await rt::write_file(path, "old", 0644);
        co_await rt::replace_file(path, "new", 0600);
        // Listed straight after the replacement, so a temporary file left beside the target would
        // show up as a second name.
        names = co_await rt::list_dir(dir + "/sub/dir");
        std::string first = co_await rt::read_file(path);
        co_await rt::append_file(path, "+more");
        std::string second = co_await rt::read_file(path);
        EXPECT_EQ(first, "new");
        EXPECT_EQ(second, "new+more");
        bool exists = co_await rt::path_exists(path);
        bool is_dir = co_await rt::is_directory(dir + "/sub");
        EXPECT_TRUE(exists);
        EXPECT_TRUE(is_dir);
        co_await rt::rename_path(path, dir + "/moved");
        exists = co_await rt::path_exists(path);
        EXPECT_FALSE(exists);
        co_await rt::remove_path(dir + "/moved");
        co_await rt::remove_path(dir + "/moved");  // absence is no error
        co_await rt::remove_tree(dir + "/sub");
        exists = co_await rt::path_exists(dir + "/sub");
        EXPECT_FALSE(exists);
    });
    EXPECT_EQ(names, std::vector<std::string>{"hosts.json"});
    std::filesystem::remove_all(dir);
}

TEST(RuntimeFiles, ReplaceNarrowsAWiderFileAndFailsCleanly) {
    auto dir = temp_dir();
    auto path = dir + "/secrets.json";
    mode_t mode = 0;
    bool failed = false;
    rt::run_for_test([&]() -> task<void> {
        co_await rt::write_file(path, "x", 0666);
        // The mode given at creation may be narrowed by the umask, for example 0666 to 0644 under
        // 022. Setting it again makes the file really wide before the replacement is asked for
        // 0600.
        co_await rt::change_mode(path, 0666);
        co_await rt::replace_file(path, "y", 0600);
        struct stat st {};
        ::stat(path.c_str(), &st);
        mode = st.st_mode & 0777;
        try {
            co_await rt::replace_file(dir + "/missing/x.json", "z", 0600);
        } catch (const std::system_error&) {
            failed = true;
        }
        // Only secrets.json may remain after the failed replacement, with no partial file next to
        // it.
        auto left = co_await rt::list_dir(dir);
        EXPECT_EQ(left.size(), 1u);
    });
    EXPECT_EQ(mode, 0600u);
    EXPECT_TRUE(failed);
    std::filesystem::remove_all(dir);
}

// Two draws of this length do not coincide by chance, so equal results would mean a buffer left
// unfilled or a repeated sequence.
TEST(RuntimeMisc, RandomBytes) {
    auto a = rt::random_bytes(600);
    auto b = rt::random_bytes(600);
    EXPECT_EQ(a.size(), 600u);
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- signals
//
// A cancelling signal ends the process by the same signal, with the child it
// waited for stopped and reaped. The test runs itself again in a child mode.

TEST(RuntimeSignals, SignalEndsProcessBySameSignalWithNoChildLeft) {
    // The variable marks the re-run process, which must not start further ones. It also means that
    // the variable is not yet in the environment when it is added below.
    if (std::getenv("TAVRIN_RT_CHILD")) GTEST_SKIP();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        auto dir = temp_dir();
        std::string pidfile = dir + "/pid";
        std::string env1 = "TAVRIN_RT_CHILD=" + pidfile;
        std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=RuntimeSignalsChild.*"};
        std::vector<char*> argv;
        // These pointers lead into the strings of args, which must stay unchanged until the
        // process is spawned. The null entry ends the array, as posix_spawn requires.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        envp.push_back(env1.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Keeps the second process's test report out of this one's output.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        int grandchild = 0;
        // Waits up to about four seconds for the pid file. A missing or still empty file leaves
        // the number at 0 and leads to another try; once it is there, the process has started the
        // child that the signal must take down.
        for (int i = 0; i < 200 && grandchild == 0; ++i) {
            std::ifstream in(pidfile);
            in >> grandchild;
            if (!grandchild) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GT(grandchild, 0);
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A process that caught the signal and then exited with a status would fail here, even if
        // the status encoded the signal number.
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        // This child belongs to the re-run process, not to the test, and would sleep for 60
        // seconds if it had been left behind.
        EXPECT_TRUE(pid_gone(grandchild));
        std::filesystem::remove_all(dir);
    }
}

TEST(RuntimeSignalsChild, WaitForever) {
    const char* pidfile = std::getenv("TAVRIN_RT_CHILD");
    // In an ordinary run of all tests the variable is absent and this one does nothing.
    if (!pidfile) GTEST_SKIP();
    rt::run_main([pidfile]() -> task<void> {
        auto child = rt::spawn(argv_of({"sleep", "60"}));
        // Written before the wait, and closed at the end of the statement, so the polling parent
        // can read it while this process is waiting.
        std::ofstream(pidfile) << child.pid() << "\n";
        co_await child.wait();
    });
    std::_Exit(99);  // never reached: the signal ends the process
}

}  // namespace

namespace {

// The cancellation comes after 20 ms, while the worker is still asleep for 200 ms. The wait must
// not give up before the work has ended, since the work uses locals of the waiting side by
// reference; finished is atomic because the worker thread sets it.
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
                // Passes the cancellation on after noting whether the work was done by then.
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

TEST(RuntimeFiles, CreateFileIsExclusiveWithExactMode) {
    auto dir = temp_dir();
    auto path = dir + "/stage";
    mode_t mode = 0;
    bool refused = false;
    // This mask would cut 0644 down to 0600 in a plain open, so finding 0644 shows that the mode
    // is set exactly. The umask belongs to the whole process and is restored after the run.
    auto old = ::umask(077);
    rt::run_for_test([&]() -> task<void> {
        co_await rt::create_file(path, "data", 0644);
        struct stat st {};
        ::stat(path.c_str(), &st);
        mode = st.st_mode & 0777;
        try {
            // The path exists now, so creation must fail even with a different mode, and the read
            // below shows that the first text was not touched.
            co_await rt::create_file(path, "other", 0600);
        } catch (const std::system_error&) {
            refused = true;
        }
        std::string text = co_await rt::read_file(path);
        EXPECT_EQ(text, "data");
    });
    ::umask(old);
    EXPECT_EQ(mode, 0644u);
    EXPECT_TRUE(refused);
    std::filesystem::remove_all(dir);
}

}  // namespace
