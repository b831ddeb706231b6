// The daemon end to end: the built tool serves on a loopback port and a raw
// frame client speaks to it, line by line, as any client could; then the
// serve command's modes that look after a background daemon.
#include "remote/frame_client.h"
#include "remote/remote_support.h"
#include "store/store_env.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <climits>
#include <functional>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

namespace tavrin {
namespace {

using test::background;
using test::frame_exchange;
using test::frames;
using test::run_tool;
using test::slurp;
using test::tool_result;
using test::alive;
using test::port_daemons;
using test::chomped;

std::string version_line() { return std::string("tavrin ") + TAVRIN_VERSION + "\n"; }

std::string out_frame(std::string_view text) { return "{\"out\":\"" + test::to_hex(text) + "\"}"; }

// Resident memory of a process in KiB, from /proc.
long resident_kib(int pid) {
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// One whole exchange over a Unix socket: connect, send, read until the close.
frames socket_exchange(const std::string& path, std::string_view data) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return {};
    }
    test::send_all(fd, data);
    frames r = test::read_frames(fd, 20000);
    ::close(fd);
    return r;
}

// Lets this test process hold as many descriptors as it may.
void raise_own_descriptor_limit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

int open_descriptors(int pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

// A state directory with a token, and a daemon serving it in the foreground
// on a port of its own.
class Daemon : public ::testing::Test {
protected:
    test::temp_dir tmp;
    std::string home = tmp.path + "/state";
    std::string log = tmp.path + "/daemon.log";
    std::string token;
    int port = 0;
    std::unique_ptr<background> daemon;

    void SetUp() override {
        tool_result r = tavrin({"serve", "--print-token"});
        ASSERT_EQ(r.status, 0) << r.err;
        token = chomped(r.out);
        start();
    }

    // `prefix` runs the daemon under another program (prlimit, say).
    void start(std::vector<std::string> prefix = {}) {
        port = test::free_port();
        std::vector<std::string> argv = prefix;
        for (const std::string& w : {std::string(TAVRIN_BIN), std::string("serve"), std::string("--port"), std::to_string(port)})
            argv.push_back(w);
        daemon = std::make_unique<background>(argv, std::vector<std::string>{"TAVRIN_HOME=" + home}, log);
        ASSERT_TRUE(test::wait_until([&] { return test::port_answers(port); }, 10000)) << slurp(log);
    }

    tool_result tavrin(const std::vector<std::string>& args) {
        return run_tool(args, {.home = home, .timeout_ms = 30000});
    }

    // Starts a command that waits for its input, so it can be looked at, on
    // a connection left open in `fd`: answers its pid (empty when none came).
    std::string waiting_command(int& fd) {
        fd = test::frame_connect(port);
        if (fd < 0) return {};
        test::send_all(fd, test::token_line(token) + test::argv_line({"secrets", "set", "probe"}, true));
        const std::string pid = std::to_string(daemon->pid());
        std::string child;
        // The child counts once it runs the command: between its fork and
        // its exec it still has the daemon's environment and limits.
        EXPECT_TRUE(test::wait_until([&] {
            child = chomped(slurp("/proc/" + pid + "/task/" + pid + "/children"));
            child = child.substr(0, child.find(' '));
            if (child.empty()) return false;
            const std::string words = slurp("/proc/" + child + "/cmdline");
            return words.find(std::string("secrets\0set\0probe", 17)) != std::string::npos;
        }, 10000));
        return child;
    }

    // The token line, then `rest`, in one write.
    frames ask(const std::string& rest) { return frame_exchange(port, test::token_line(token) + rest); }
};

TEST_F(Daemon, VersionRunsAsTheDaemonsOwnExecutable) {
    frames f = ask(test::argv_line({"version"}, false) + test::kEofLine);
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.lines, (std::vector<std::string>{out_frame(version_line()), "{\"exit\":0}"}));
}

TEST_F(Daemon, ExchangesEndAsTheWireSays) {
    const std::string version = test::argv_line({"version"}, false);
    const std::string ran_version = out_frame(version_line());
    const std::vector<std::string> unauthorized{"{\"error\":\"unauthorized\"}"};
    const std::vector<std::string> empty_argv{"{\"error\":\"empty argv\"}"};
    const std::vector<std::string> nothing{};
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A token line is short: a few KiB at most are read before the token.
    std::string padded = "{\"token\":\"" + token + "\"}" + std::string(4100, ' ') + "\n";
    std::string padded_within_cap = "{\"token\":\"" + token + "\"}" + std::string(4000, ' ') + "\n";
    struct Case {
        std::string name, data;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"wrong token", "{\"token\":\"nope\"}\n" + version, unauthorized},
        {"token with NUL and more", "{\"token\":\"" + token + "\\u0000x\"}\n" + version, unauthorized},
        {"prefix", test::token_line(token.substr(0, token.size() - 1)) + version, unauthorized},
        {"upper case", test::token_line(upper) + version, unauthorized},
        {"number", "{\"token\":12345}\n" + version, unauthorized},
        {"array", "[]\n" + version, unauthorized},
        {"not JSON", "hello\n" + version, nothing},
        {"empty line", "\n" + version, nothing},
        {"not UTF-8", "{\"token\":\"\xff\xfe\"}\n" + version, nothing},
        {"over the cap", padded + version, nothing},
        {"just within the cap", padded_within_cap + version, {ran_version, "{\"exit\":0}"}},
        {"argv not JSON", test::token_line(token) + "argv\n", nothing},
        {"argv of no strings", test::token_line(token) + "{\"argv\":[1,2],\"stdin\":false}\n", empty_argv},
        {"argv an array", test::token_line(token) + "[]\n", empty_argv},
        {"argv a string", test::token_line(token) + "{\"argv\":\"version\"}\n", empty_argv},
        {"strings kept", test::token_line(token) + "{\"argv\":[1,\"version\"],\"stdin\":false}\n",
         {ran_version, "{\"exit\":0}"}},
        {"NUL in argv", test::token_line(token) + "{\"argv\":[\"version\\u0000x\"],\"stdin\":false}\n",
         {"{\"exit\":127}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frames f = frame_exchange(port, c.data);
        EXPECT_TRUE(f.closed);
        EXPECT_EQ(f.lines, c.lines);
    }
}

TEST_F(Daemon, InputFramesFollowTheReadingRules) {
    const std::string set = test::argv_line({"secrets", "set", "K"}, true);
    const std::string store = home + "/secrets.json";
    struct Case {
        std::string name, input;
        bool half_close;  // the client ends its stream instead of sending eof
    };
    // Each ends the input before the last line, which would add "Z".
    const std::vector<Case> cases = {
        {"eof true", "{\"in\":\"4a4B\"}\n{\"eof\":true}\n{\"in\":\"5a\"}\n", false},
        {"eof false", "{\"in\":\"4a4b\"}\n{\"eof\":false}\n{\"in\":\"5a\"}\n", false},
        {"skipped lines",
         "{\"in\":\"41424\"}\n{\"in\":\"zz\"}\n7\n\"s\"\n{\"x\":1}\n{\"in\":5}\n{\"in\":\"\"}\n"
         "{\"in\":\"4a4B\"}\n{\"in\":\"616263\",\"eof\":true}\n{\"in\":\"5a\"}\n",
         false},
        {"not JSON ends it", "{\"in\":\"4a\"}\n{\"in\":\"4b\"}\nplain text\n{\"in\":\"5a\"}\n", false},
        {"end of stream", "{\"in\":\"4a4b\"}\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(store);
        int fd = test::frame_connect(port);
        ASSERT_GE(fd, 0);
        // Every line in one write: the daemon must not lose the ones that
        // arrive with the token.
        test::send_all(fd, test::token_line(token) + set + c.input);
        if (c.half_close) ::shutdown(fd, SHUT_WR);
        frames f = test::read_frames(fd);
        ::close(fd);
        ASSERT_FALSE(f.lines.empty());
        EXPECT_EQ(f.lines.back(), "{\"exit\":0}");
        EXPECT_EQ(slurp(store), "{\"K\":\"JK\"}");
    }
}

TEST_F(Daemon, InputIsClosedWhenTheRequestDoesNotForwardIt) {
    // "stdin" must be JSON true; the command reads end of input at once.
    for (const std::string stdin_value : {"false", "\"true\"", "1"}) {
        SCOPED_TRACE(stdin_value);
        frames f = ask("{\"argv\":[\"secrets\",\"set\",\"K\"],\"stdin\":" + stdin_value + "}\n" +
                       test::in_line("JK\n") + test::kEofLine);
        ASSERT_FALSE(f.lines.empty());
        EXPECT_NE(f.lines.back(), "{\"exit\":0}");
        EXPECT_EQ(f.lines.back().rfind("{\"exit\":", 0), 0u);
        EXPECT_FALSE(test::exists(home + "/secrets.json"));
    }
}

TEST_F(Daemon, InputLeftOpenDoesNotHoldTheExitBack) {
    int fd = test::frame_connect(port);
    ASSERT_GE(fd, 0);
    test::send_all(fd, test::token_line(token) + test::argv_line({"version"}, true));
    frames f = test::read_frames(fd, 10000);
    ::close(fd);
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.lines, (std::vector<std::string>{out_frame(version_line()), "{\"exit\":0}"}));
}

TEST_F(Daemon, TokenIsReadAgainForEveryConnection) {
    const std::string version = test::argv_line({"version"}, false);
    tool_result r = tavrin({"serve", "--rotate-token"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string rotated = chomped(r.out);
    ASSERT_NE(rotated, token);
    EXPECT_EQ(frame_exchange(port, test::token_line(token) + version).lines,
              (std::vector<std::string>{"{\"error\":\"unauthorized\"}"}));
    EXPECT_EQ(frame_exchange(port, test::token_line(rotated) + version).lines.back(), "{\"exit\":0}");

    std::filesystem::remove(home + "/serve-token");
    frames f = frame_exchange(port, test::token_line(rotated) + version);
    EXPECT_TRUE(f.closed);
    EXPECT_TRUE(f.lines.empty());
}

TEST_F(Daemon, AClientThatLeavesDoesNotStopItsCommandButSigtermDoes) {
    // The command: a second daemon in the foreground, which runs until it is
    // stopped and shows whether it was.
    int inner = test::free_port();
    port_daemons cleanup{inner, tmp.path};
    int fd = test::frame_connect(port);
    ASSERT_GE(fd, 0);
    test::send_all(fd, test::token_line(token) + test::argv_line({"serve", "--port", std::to_string(inner)}, false));
    ASSERT_TRUE(test::wait_until([&] { return test::port_answers(inner); }, 10000));
    ::close(fd);
    // The client has gone; the command runs on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(test::port_answers(inner));

    // A second client stays while the daemon is stopped: no exit frame.
    int inner2 = test::free_port();
    port_daemons cleanup2{inner2, tmp.path};
    fd = test::frame_connect(port);
    ASSERT_GE(fd, 0);
    test::send_all(fd, test::token_line(token) + test::argv_line({"serve", "--port", std::to_string(inner2)}, false));
    ASSERT_TRUE(test::wait_until([&] { return test::port_answers(inner2); }, 10000));
    auto start = std::chrono::steady_clock::now();
    daemon->signal(SIGTERM);
    frames f = test::read_frames(fd, 10000);
    ::close(fd);
    std::optional<int> status = daemon->wait(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    // Short of the 5 s grace a command that ignored SIGTERM would get, with
    // room for a loaded machine.
    EXPECT_LT(test::ms_since(start), 4500);
    EXPECT_TRUE(f.closed);
    for (const std::string& l : f.lines) EXPECT_EQ(l.find("exit"), std::string::npos) << l;
    // Both commands were sent SIGTERM and are gone.
    EXPECT_FALSE(test::port_answers(inner));
    EXPECT_FALSE(test::port_answers(inner2));
}

// A client that was interrupted says so: the command gets the signal the
// client got and ends by it, whether or not it reads input, and also when
// the client was cut off in the middle of an input frame.
TEST_F(Daemon, AnInterruptFrameEndsTheCommandByItsSignal) {
    const std::string eof = "{\"eof\":true}\n";
    for (auto [name, sig] : {std::pair{"TERM", SIGTERM}, std::pair{"INT", SIGINT}}) {
        SCOPED_TRACE(name);
        int inner = test::free_port();
        port_daemons cleanup{inner, tmp.path};
        int fd = test::frame_connect(port);
        ASSERT_GE(fd, 0);
        test::send_all(fd, test::token_line(token) +
                               test::argv_line({"serve", "--port", std::to_string(inner)}, false) + eof);
        ASSERT_TRUE(test::wait_until([&] { return test::port_answers(inner); }, 10000));
        test::send_all(fd, "\n{\"interrupt\":\"" + std::string(name) + "\"}\n");
        frames f = test::read_frames(fd, 20000);
        ::close(fd);
        EXPECT_TRUE(f.closed);
        ASSERT_FALSE(f.lines.empty());
        EXPECT_EQ(f.lines.back(), "{\"exit\":" + std::to_string(-sig) + "}");
        EXPECT_FALSE(test::port_answers(inner));
    }
    int fd = -1;
    std::string child = waiting_command(fd);
    ASSERT_FALSE(child.empty());
    test::send_all(fd, "{\"in\":\"61");
    test::send_all(fd, "\n{\"interrupt\":\"INT\"}\n");
    frames f = test::read_frames(fd, 20000);
    ::close(fd);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines.back(), "{\"exit\":-2}");
}

TEST_F(Daemon, SighupEndsItAtOnce) {
    daemon->signal(SIGHUP);
    std::optional<int> status = daemon->wait(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP);
}

TEST_F(Daemon, IdleConnectionsStayOpenWhileOthersAreServed) {
    int idle = test::frame_connect(port);
    ASSERT_GE(idle, 0);
    EXPECT_EQ(ask(test::argv_line({"version"}, false)).lines.back(), "{\"exit\":0}");
    frames still = test::read_frames(idle, 300);
    EXPECT_FALSE(still.closed);
    ::close(idle);
}

TEST_F(Daemon, ConnectionsLeaveNoDescriptorsBehind) {
    const std::string version = test::argv_line({"version"}, false);
    ASSERT_EQ(ask(version).lines.back(), "{\"exit\":0}");
    int before = open_descriptors(daemon->pid());
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ask(version).lines.back(), "{\"exit\":0}");
    EXPECT_EQ(open_descriptors(daemon->pid()), before);
}

TEST_F(Daemon, ADaemonStartedThroughADaemonDoesNotHoldItsListener) {
    int inner = test::free_port();
    port_daemons cleanup{inner, tmp.path};
    frames f = ask(test::argv_line({"serve", "--ensure", "--port", std::to_string(inner)}, false));
    ASSERT_EQ(f.lines.back(), "{\"exit\":0}") << slurp(home + "/serve.log");
    EXPECT_EQ(test::payload(f, "out"), "serving on 127.0.0.1:" + std::to_string(inner) + "\n");

    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait(10000).has_value());
    EXPECT_FALSE(test::port_answers(port));
    EXPECT_TRUE(test::port_answers(inner));
}

// A daemon in the foreground is found but never signalled; the restart still
// reports success, since a daemon answers on the port.
TEST_F(Daemon, RestartOverAForegroundDaemonLeavesItServing) {
    port_daemons cleanup{port, tmp.path};
    const std::string p = std::to_string(port);
    tool_result r = tavrin({"serve", "--restart", "--port", p});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "restarted the tavrin daemon on 127.0.0.1:" + p + "\n");
    EXPECT_TRUE(alive(daemon->pid()));
    EXPECT_EQ(ask(test::argv_line({"version"}, false)).lines.back(), "{\"exit\":0}");
}

TEST_F(Daemon, HundredConnectionsAtOnceEachGetTheirWholeOutput) {
    const std::string request = test::token_line(token) + test::argv_line({"version", "--json"}, false);
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
        int fd = test::frame_connect(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    for (int fd : fds) test::send_all(fd, request);
    const std::string expected = "{\"name\":\"tavrin\",\"version\":\"" TAVRIN_VERSION "\",\"cpp\":true}\n";
    for (int fd : fds) {
        frames f = test::read_frames(fd, 30000);
        ::close(fd);
        EXPECT_TRUE(f.closed);
        EXPECT_EQ(test::payload(f, "out"), expected);
        ASSERT_FALSE(f.lines.empty());
        EXPECT_EQ(f.lines.back(), "{\"exit\":0}");
    }
}

TEST_F(Daemon, AConnectionThatSendsNoTokenIsClosedAfterTenSeconds) {
    int fd = test::frame_connect(port);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    frames f = test::read_frames(fd, 40000);
    int64_t waited = test::ms_since(start);
    ::close(fd);
    EXPECT_TRUE(f.closed);
    EXPECT_TRUE(f.lines.empty());
    // Far from the edge on either side: not at once, not long after.
    EXPECT_GE(waited, 5000);
    EXPECT_LT(waited, 30000);
    // A client that sends its token in time is served as ever.
    EXPECT_EQ(ask(test::argv_line({"version"}, false)).lines.back(), "{\"exit\":0}");
}

// The daemon may hold only 256 descriptors; 2,000 connections that never send
// a token line, or that sent the token and nothing more, must not keep a
// client with the token out.
TEST_F(Daemon, AnIdleCrowdDoesNotKeepARealClientOut) {
    daemon.reset();
    start({"prlimit", "--nofile=256:256", "--"});
    raise_own_descriptor_limit();
    for (const bool with_token : {false, true}) {
        SCOPED_TRACE(with_token ? "the token sent" : "nothing sent");
        std::vector<int> idle;
        for (int i = 0; i < 2000; ++i) {
            int fd = test::frame_connect(port);
            if (fd < 0) continue;
            if (with_token) test::send_all(fd, test::token_line(token));
            idle.push_back(fd);
        }
        EXPECT_GE(idle.size(), 1000u);
        auto start = std::chrono::steady_clock::now();
        frames f = ask(test::argv_line({"version"}, false));
        int64_t took = test::ms_since(start);
        for (int fd : idle) ::close(fd);
        ASSERT_FALSE(f.lines.empty());
        EXPECT_EQ(f.lines.back(), "{\"exit\":0}");
        // Served before the crowd's silent are closed (after 10 s), with room
        // for a loaded machine, where the command itself may take seconds.
        EXPECT_LT(took, 8000);
        EXPECT_TRUE(alive(daemon->pid()));
    }
}

// A daemon that may hold only 64 descriptors, nearly all taken by commands
// that wait for their input: the next client is told why in an error frame
// at once (no silence, no hang) and the daemon lives on. Once the commands
// end it serves as before.
TEST_F(Daemon, AtItsDescriptorLimitItRefusesInAnErrorFrame) {
    daemon.reset();
    start({"prlimit", "--nofile=64:64", "--"});
    const std::string pid = std::to_string(daemon->pid());
    auto children = [&] {
        std::istringstream words(slurp("/proc/" + pid + "/task/" + pid + "/children"));
        size_t n = 0;
        for (std::string w; words >> w;) ++n;
        return n;
    };
    auto readable = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    std::vector<int> held;
    struct closer {
        std::vector<int>& fds;
        ~closer() {
            for (int fd : fds) ::close(fd);
        }
    } close_them{held};
    const std::string waiting = test::token_line(token) + test::argv_line({"secrets", "set", "probe"}, true);
    std::optional<frames> refused;
    for (size_t served = 0; served < 64 && !refused;) {
        int fd = test::frame_connect(port);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        test::send_all(fd, waiting);
        // Its command starts, or it is answered: nothing else may happen.
        ASSERT_TRUE(test::wait_until([&] { return children() > served || readable(fd); }, 20000))
            << "connection " << held.size() << " was neither served nor answered";
        if (children() > served)
            ++served;
        else
            refused = test::read_frames(fd, 20000);
    }
    const std::vector<std::string> no_descriptors{
        "{\"error\":\"the daemon has no file descriptors left for the command; try again once its other "
        "connections end\"}"};
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->closed);
    EXPECT_EQ(refused->lines, no_descriptors);
    EXPECT_TRUE(alive(daemon->pid()));

    // Connections that sent nothing take the last few descriptors, down to
    // none for reading the token file: they give way, and the client with
    // the token is still told why, not met with silence.
    for (int i = 0; i < 16; ++i) {
        int fd = test::frame_connect(port);
        if (fd >= 0) held.push_back(fd);
    }
    frames f = ask(test::argv_line({"version"}, false));
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.lines, no_descriptors);
    EXPECT_TRUE(alive(daemon->pid()));

    for (int fd : held) ::close(fd);
    held.clear();
    EXPECT_TRUE(test::wait_until([&] { return children() == 0; }, 20000));
    EXPECT_EQ(ask(test::argv_line({"version"}, false)).lines.back(), "{\"exit\":0}");
}

// What 200 clients, garbage, long lines and an idle crowd take goes back
// once they are gone, to within 1 MiB of the daemon at rest. At rest means
// after one client: the first exchange maps the code it runs and starts the
// worker threads, which a daemon keeps whatever comes after. Readings are
// taken until one is low enough, as the memory goes back once the last
// connection has ended.
TEST_F(Daemon, MemoryGoesBackAfterABurst) {
    const std::string version = test::argv_line({"version"}, false);
    ASSERT_EQ(ask(version).lines.back(), "{\"exit\":0}");
    long idle = LONG_MAX;
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        idle = std::min(idle, resident_kib(daemon->pid()));
    }
    ASSERT_GT(idle, 0);
    auto back_to_idle = [&] {
        return test::wait_until([&] { return resident_kib(daemon->pid()) <= idle + 1024; }, 10000);
    };
    auto clients = [&] {
        std::vector<int> fds;
        for (int i = 0; i < 200; ++i) {
            int fd = test::frame_connect(port);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
        }
        for (int fd : fds) test::send_all(fd, test::token_line(token) + version);
        for (int fd : fds) {
            frames f = test::read_frames(fd, 30000);
            ::close(fd);
            ASSERT_FALSE(f.lines.empty());
            EXPECT_EQ(f.lines.back(), "{\"exit\":0}");
        }
    };

    clients();
    EXPECT_TRUE(back_to_idle()) << "after 200 clients: " << resident_kib(daemon->pid()) << " KiB, idle " << idle;

    // Garbage, token lines over the limit, and long lines after the token,
    // all at once.
    const std::string garbage(60000, '{');
    const std::string long_line(8 << 20, 'x');
    std::vector<int> fds;
    for (int i = 0; i < 60; ++i) {
        int fd = test::frame_connect(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        switch (i % 3) {
            case 0: test::send_all(fds[i], garbage + "\n"); break;
            case 1: test::send_all(fds[i], garbage + garbage); break;
            default: test::send_all(fds[i], test::token_line(token) + long_line.substr(0, (i % 9 + 1) << 20)); break;
        }
    }
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(back_to_idle()) << "after the garbage: " << resident_kib(daemon->pid()) << " KiB, idle " << idle;

    // A crowd that never sends a token, gone before it is closed for that.
    raise_own_descriptor_limit();
    fds.clear();
    for (int i = 0; i < 2000; ++i) {
        int fd = test::frame_connect(port);
        if (fd >= 0) fds.push_back(fd);
    }
    EXPECT_GE(fds.size(), 1000u);
    EXPECT_EQ(ask(version).lines.back(), "{\"exit\":0}");
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(back_to_idle()) << "after the idle crowd: " << resident_kib(daemon->pid()) << " KiB, idle " << idle;
    EXPECT_EQ(ask(version).lines.back(), "{\"exit\":0}");
}

// Peak resident memory of a process in KiB, from /proc.
long peak_kib(int pid) {
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Two thousand connections, each sending 65,000 bytes with no line end and
// staying open: what they make the daemon hold, at its peak, stays within a
// few MiB, and a client with the token is still served.
TEST_F(Daemon, AFloodOfLongFirstLinesHoldsAFewMiB) {
    const std::string version = test::argv_line({"version"}, false);
    ASSERT_EQ(ask(version).lines.back(), "{\"exit\":0}");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = std::max(peak_kib(daemon->pid()), resident_kib(daemon->pid()));
    ASSERT_GT(before, 0);
    raise_own_descriptor_limit();
    const std::string junk(65000, 'x');
    std::vector<int> fds;
    for (int i = 0; i < 2000; ++i) {
        int fd = test::frame_connect(port);
        if (fd < 0) continue;
        fds.push_back(fd);
        // Without waiting: a daemon that stopped reading takes no more.
        ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    EXPECT_GE(fds.size(), 1000u);
    // Time for the daemon to read what was sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const long peak = peak_kib(daemon->pid());
    EXPECT_EQ(ask(version).lines.back(), "{\"exit\":0}");
    for (int fd : fds) ::close(fd);
    EXPECT_LT(peak - before, 16 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
    EXPECT_TRUE(alive(daemon->pid()));
}

// The daemon raises its own descriptor limit; the commands it runs get the
// one it was started with.
TEST_F(Daemon, ItsCommandsGetTheDescriptorLimitItStartedWith) {
    daemon.reset();
    start({"prlimit", "--nofile=300:4096", "--"});
    auto soft_limit = [](const std::string& pid) {
        std::string limits = slurp("/proc/" + pid + "/limits");
        size_t at = limits.find("Max open files");
        if (at == std::string::npos) return std::string();
        std::istringstream words(limits.substr(at + 14));
        std::string soft;
        words >> soft;
        return soft;
    };
    EXPECT_EQ(soft_limit(std::to_string(daemon->pid())), "4096");
    int fd = -1;
    std::string child = waiting_command(fd);
    ASSERT_GE(fd, 0);
    if (!child.empty()) { EXPECT_EQ(soft_limit(child), "300"); }
    test::send_all(fd, test::in_line("value") + test::kEofLine);
    frames f = test::read_frames(fd, 30000);
    ::close(fd);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines.back(), "{\"exit\":0}");
}

// The daemon turns its allocator's per-thread cache off for itself only: the
// commands it runs see the environment its caller gave it, and the daemon
// keeps the process name that `ps` and `pgrep` know it by.
TEST_F(Daemon, ItsCommandsGetTheCallersAllocatorSettings) {
    daemon.reset();
    start({"env", "GLIBC_TUNABLES=glibc.malloc.perturb=0"});
    const std::string bin = TAVRIN_BIN;
    EXPECT_EQ(chomped(slurp("/proc/" + std::to_string(daemon->pid()) + "/comm")), bin.substr(bin.rfind('/') + 1).substr(0, 15));
    int fd = -1;
    std::string child = waiting_command(fd);
    ASSERT_GE(fd, 0);
    std::vector<std::string> allocator_words;
    if (!child.empty()) {
        std::string env = slurp("/proc/" + child + "/environ");
        for (size_t at = 0; at < env.size();) {
            size_t end = std::min(env.find('\0', at), env.size());
            std::string word = env.substr(at, end - at);
            if (word.starts_with("GLIBC_") || word.starts_with("TAVRIN_ALLOCATOR")) allocator_words.push_back(word);
            at = end + 1;
        }
    }
    EXPECT_EQ(allocator_words, std::vector<std::string>{"GLIBC_TUNABLES=glibc.malloc.perturb=0"});
    test::send_all(fd, test::in_line("value") + test::kEofLine);
    frames f = test::read_frames(fd, 30000);
    ::close(fd);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines.back(), "{\"exit\":0}");
}

// ---------------------------------------------------------------- serve modes

class ServeModes : public ::testing::Test {
protected:
    test::temp_dir tmp;
    std::string home = tmp.path + "/state";
    std::string token_file = home + "/serve-token";

    tool_result tavrin(const std::vector<std::string>& args, const std::string& state = "") {
        return run_tool(args, {.home = state.empty() ? home : state});
    }
    int recorded_pid(int port) {
        std::string text = slurp(home + "/serve-" + std::to_string(port) + ".pid");
        return text.empty() ? 0 : std::stoi(text);
    }
};

bool is_token(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ServeModes, PortIsCheckedBeforeAnything) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"serve", "--port", "0", "--rotate-token"}, "bad --port '0' (1-65535)"},
        {{"serve", "--port", "65536", "--print-token"}, "bad --port '65536' (1-65535)"},
        {{"serve", "--port", "web", "--ensure"}, "bad --port 'web'"},
    };
    for (const Case& c : cases) {
        tool_result r = tavrin(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(test::exists(token_file));
    }
}

TEST_F(ServeModes, PrintAndRotateToken) {
    tool_result printed = tavrin({"serve", "--print-token", "--json"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    std::string token = chomped(printed.out);
    EXPECT_TRUE(is_token(token)) << printed.out;
    EXPECT_EQ(slurp(token_file), token);
    EXPECT_EQ(test::mode_of(token_file), 0600u);
    EXPECT_EQ(tavrin({"serve", "--print-token", "--ensure"}).out, token + "\n");

    tool_result rotated = tavrin({"serve", "--rotate-token", "--restart"});
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    std::string fresh = chomped(rotated.out);
    EXPECT_TRUE(is_token(fresh));
    EXPECT_NE(fresh, token);
    EXPECT_EQ(slurp(token_file), fresh);
    EXPECT_EQ(test::mode_of(token_file), 0600u);

    tool_result json = tavrin({"serve", "--rotate-token", "--json", "--port", "7400"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"port\":7400,\"token\":\"" + slurp(token_file) + "\",\"version\":\"" TAVRIN_VERSION "\"}\n");
}

// A port that is taken is told in plain words, in the foreground, in the
// daemon's own mode and in the log of a daemon that a restart started.
TEST_F(ServeModes, ATakenPortIsToldInPlainWords) {
    int port = test::free_port();
    const std::string p = std::to_string(port);
    // Held by a daemon of another state directory, in the foreground.
    test::temp_dir other;
    background holder({TAVRIN_BIN, "serve", "--port", p}, {"TAVRIN_HOME=" + other.path}, other.path + "/log");
    ASSERT_TRUE(test::wait_until([&] { return test::port_answers(port); }, 10000));
    const std::string told = "cannot listen on 127.0.0.1:" + p + ": address already in use";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"serve", "--port", p}, "tavrin daemon on 127.0.0.1:" + p + " (token in " + token_file + ")\n"},
        {{"serve", "--daemon", "--port", p}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        tool_result r = tavrin(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "tavrin: error error: " + told + "\n");
    }
    // The restart finds the port answering (not a daemon of ours: nothing is
    // signalled) and its daemon cannot listen; the log says so plainly.
    tool_result r = tavrin({"serve", "--restart", "--port", p});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = home + "/serve.log";
    EXPECT_TRUE(test::wait_until([&] { return slurp(log).find(told) != std::string::npos; }, 10000)) << slurp(log);
    EXPECT_EQ(slurp(log), "tavrin: error error: " + told + "\n");
}

// A port held by a program that is not a tavrin daemon (it takes each
// connection and closes it, as a web server refusing garbage would) is called
// that, not a daemon with another token.
TEST_F(ServeModes, APortHeldByAProgramThatIsNoDaemonIsCalledThat) {
    test::held_port taken;
    ASSERT_GE(taken.fd, 0);
    std::thread closer([fd = taken.fd] {
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
    });
    const std::string p = std::to_string(taken.port);
    tool_result r = tavrin({"serve", "--ensure", "--port", p});
    ::shutdown(taken.fd, SHUT_RDWR);
    closer.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: port 127.0.0.1:" + p +
                         " is used by a program that is not a tavrin daemon; stop it or give the daemon another --port\n");
}

TEST_F(ServeModes, BindMustBeANumericAddress) {
    tool_result r = tavrin({"serve", "--bind", "localhost", "--port", "7399"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("bad bind address 'localhost:7399'"), std::string::npos) << r.err;
}

TEST_F(ServeModes, EnsureStartsOnceAndRefusesAnotherToken) {
    int port = test::free_port();
    port_daemons cleanup{port, tmp.path};
    const std::string p = std::to_string(port);
    tool_result first = tavrin({"serve", "--ensure", "--json", "--port", p});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string token = slurp(token_file);
    const std::string socket = home + "/serve-" + p + ".sock";
    const std::string info = "{\"port\":" + p + ",\"token\":\"" + token + "\",\"version\":\"" TAVRIN_VERSION
                             "\",\"socket\":\"" + socket + "\"}\n";
    int pid = recorded_pid(port);
    ASSERT_GT(pid, 0);
    // The run that started the daemon names it; one that found it running
    // does not.
    EXPECT_EQ(first.out, info.substr(0, info.size() - 2) + ",\"started\":" + std::to_string(pid) + "}\n");
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(test::mode_of(home + "/serve.log"), 0644u);
    EXPECT_EQ(test::mode_of(socket), 0600u);
    EXPECT_EQ(socket_exchange(socket, test::token_line(token) + test::argv_line({"version"}, false)).lines.back(),
              "{\"exit\":0}");

    tool_result again = tavrin({"serve", "--ensure", "--json", "--port", p});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, info);
    EXPECT_EQ(recorded_pid(port), pid);

    test::temp_dir other;
    tool_result foreign = tavrin({"serve", "--ensure", "--port", p}, other.path + "/state");
    EXPECT_EQ(foreign.status, 1);
    EXPECT_NE(foreign.err.find("port 127.0.0.1:" + p +
                               " is already used by a tavrin daemon with another token; stop it or run "
                               "`tavrin serve --restart --port " + p + "`"),
              std::string::npos)
        << foreign.err;
    EXPECT_TRUE(alive(pid));
}

// A program of ours that takes connections on the port and never answers is
// no tavrin daemon: ensure says so within its bound, never hangs.
TEST_F(ServeModes, EnsureDoesNotWaitForeverOnASilentListener) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string p = std::to_string(ntohs(a.sin_port));
    tool_result r = tavrin({"serve", "--ensure", "--port", p});
    ::close(fd);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: port 127.0.0.1:" + p +
                         " is used by a program that is not a tavrin daemon; stop it or give the daemon another --port\n");
}

// Whether a daemon answers `token` on the Unix socket.
bool socket_answers(const std::string& socket, const std::string& token) {
    frames f = socket_exchange(socket, test::token_line(token) + test::argv_line({"version"}, false));
    return !f.lines.empty() && f.lines.back() == "{\"exit\":0}";
}

// A daemon that did not end cleanly leaves its socket behind; the next one,
// in the background or in the foreground, makes it anew, and only a socket
// that answers is handed to clients.
TEST_F(ServeModes, TheSocketIsMadeAnewAndOnlyAnAnsweringOneIsGiven) {
    int port = test::free_port();
    port_daemons cleanup{port, tmp.path};
    const std::string p = std::to_string(port);
    const std::string socket = home + "/serve-" + p + ".sock";
    ASSERT_EQ(tavrin({"serve", "--ensure", "--port", p}).status, 0);
    std::string token = slurp(token_file);
    int pid = recorded_pid(port);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !test::port_answers(port); }, 10000));
    ASSERT_TRUE(test::exists(socket));

    {
        background foreground({TAVRIN_BIN, "serve", "--port", p}, {"TAVRIN_HOME=" + home}, tmp.path + "/fg.log");
        ASSERT_TRUE(test::wait_until([&] { return socket_answers(socket, token); }, 10000)) << slurp(tmp.path + "/fg.log");
        tool_result r = tavrin({"serve", "--ensure", "--json", "--port", p});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"socket\":\"" + socket + "\""), std::string::npos) << r.out;
        // A file there that does not answer is not given.
        std::filesystem::remove(socket);
        test::spit(socket, "");
        r = tavrin({"serve", "--ensure", "--json", "--port", p});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("socket"), std::string::npos) << r.out;
        foreground.signal(SIGTERM);
        EXPECT_TRUE(foreground.wait(10000));
    }
    ASSERT_TRUE(test::wait_until([&] { return !test::port_answers(port); }, 10000));

    tool_result r = tavrin({"serve", "--ensure", "--json", "--port", p});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"socket\":\"" + socket + "\""), std::string::npos) << r.out;
    EXPECT_TRUE(socket_answers(socket, token));
    // A daemon that stops cleanly takes its socket with it.
    ::kill(recorded_pid(port), SIGTERM);
    EXPECT_TRUE(test::wait_until([&] { return !test::exists(socket); }, 10000));
}

// The "socket" of an info object; empty when it has none.
std::string info_socket(const std::string& out) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(out, ec);
    const boost::json::value* s = !ec && v.is_object() ? v.as_object().if_contains("socket") : nullptr;
    return s && s->is_string() ? std::string(s->as_string()) : std::string();
}

// Whether `path` is a folder (not a link) of this user with mode 0700.
bool private_folder_of_ours(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

// A state folder too deep for a socket address next to it.
std::string deep_folder(const std::string& base) {
    std::string deep = base + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    return deep;
}

// A state folder too deep for a socket address, with a home of its own for
// the daemon and the commands.
class DeepServe : public ServeModes {
protected:
    std::string deep = deep_folder(tmp.path);
    std::string user_home = tmp.path + "/h";
    std::string folder = user_home + "/.tavrin-sock";

    void SetUp() override {
        std::filesystem::create_directories(user_home);
        ::chmod(user_home.c_str(), 0755);
    }
    tool_result run(const std::vector<std::string>& args) {
        return run_tool(args, {.home = deep, .env = {"HOME=" + user_home}});
    }
};

// The daemon of a state folder too deep for a socket address, in the
// background or in the foreground, has its socket in a short folder of the
// user's own (~/.tavrin-sock, 0700), named in the state folder, at the same
// path from one daemon to the next; it takes socket and name away when it
// stops, and the next daemon replaces what a killed one left.
TEST_F(DeepServe, ADeepStateFolderGetsASocketInAFolderOfItsOwn) {
    ASSERT_GE((deep + "/serve-65535.sock").size(), 108u);
    const std::string token = chomped(run({"serve", "--print-token"}).out);
    for (const bool foreground : {false, true}) {
        SCOPED_TRACE(foreground ? "foreground" : "background");
        int port = test::free_port();
        std::unique_ptr<background> fg;
        port_daemons cleanup{port, tmp.path};
        const std::string p = std::to_string(port);
        const std::string record = deep + "/serve-" + p + ".sockpath";
        const std::string socket = folder + "/serve-" + p + ".sock";
        if (foreground) {
            fg = std::make_unique<background>(std::vector<std::string>{TAVRIN_BIN, "serve", "--port", p},
                                              std::vector<std::string>{"TAVRIN_HOME=" + deep, "HOME=" + user_home},
                                              tmp.path + "/fg.log");
            ASSERT_TRUE(test::wait_until([&] { return test::exists(record); }, 10000)) << slurp(tmp.path + "/fg.log");
        }
        tool_result r = run({"serve", "--ensure", "--json", "--port", p});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(info_socket(r.out), socket) << r.out << slurp(deep + "/serve.log") << slurp(tmp.path + "/fg.log");
        EXPECT_TRUE(private_folder_of_ours(folder));
        EXPECT_EQ(test::mode_of(socket), 0600u);
        EXPECT_EQ(slurp(record), socket);
        EXPECT_TRUE(socket_answers(socket, token));

        int pid = foreground ? fg->pid() : std::stoi(slurp(deep + "/serve-" + p + ".pid"));
        if (!foreground) {
            // Killed, it leaves its socket; the next daemon makes it anew at
            // the same path, which clients keep.
            ::kill(pid, SIGKILL);
            ASSERT_TRUE(test::wait_until([&] { return !test::port_answers(port); }, 10000));
            ASSERT_TRUE(test::exists(socket));
            r = run({"serve", "--ensure", "--json", "--port", p});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(info_socket(r.out), socket) << r.out;
            EXPECT_TRUE(socket_answers(socket, token));
            pid = std::stoi(slurp(deep + "/serve-" + p + ".pid"));
        }
        ::kill(pid, SIGTERM);
        EXPECT_TRUE(test::wait_until([&] { return !test::exists(socket) && !test::exists(record); }, 10000));
    }
}

// A home named through a link is the folder it leads to: the socket is
// made there. A home too long for a socket address gets none, and no empty
// folder is left in it; a daemon that stops takes its emptied folder away.
TEST_F(DeepServe, AHomeThroughALinkIsItsFolderAndALongOneIsLeftAlone) {
    const std::string link = tmp.path + "/home-link";
    std::filesystem::create_directory_symlink(user_home, link);
    const std::string long_home = tmp.path + "/" + std::string(100, 'l');
    std::filesystem::create_directories(long_home);
    ::chmod(long_home.c_str(), 0755);
    int port = test::free_port();
    port_daemons cleanup{port, tmp.path};
    const std::string p = std::to_string(port);
    auto ensure = [&](const std::string& home) {
        return run_tool({"serve", "--ensure", "--json", "--port", p},
                        {.home = deep, .env = {"HOME=" + home}});
    };

    tool_result r = ensure(link);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string socket = folder + "/serve-" + p + ".sock";
    EXPECT_EQ(info_socket(r.out), socket) << r.out << slurp(deep + "/serve.log");
    const int pid = std::stoi(slurp(deep + "/serve-" + p + ".pid"));
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(test::wait_until([&] { return !test::exists(socket) && !test::exists(folder); }, 10000));

    r = ensure(long_home);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(info_socket(r.out), "") << r.out;
    EXPECT_TRUE(test::wait_until([&] {
        return slurp(deep + "/serve.log").find("too long for a socket address") != std::string::npos;
    }, 10000)) << slurp(deep + "/serve.log");
    EXPECT_FALSE(test::exists(long_home + "/.tavrin-sock"));
}

// No socket is made in a folder that another user could have made or could
// reach: a home that others may write to, a socket folder that is a link or
// wider than 0700. The daemon serves on its port alone and says why.
TEST_F(DeepServe, NoSocketInAFolderThatIsNotPrivate) {
    struct Case {
        std::string name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"a home others may write to", [&] { ::chmod(user_home.c_str(), 0777); }},
        {"a link", [&] { std::filesystem::create_directory_symlink(tmp.path, folder); }},
        {"a wider folder", [&] { std::filesystem::create_directory(folder); ::chmod(folder.c_str(), 0755); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder);
        ::chmod(user_home.c_str(), 0755);
        c.spoil();
        int port = test::free_port();
        port_daemons cleanup{port, tmp.path};
        tool_result r = run({"serve", "--ensure", "--json", "--port", std::to_string(port)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(info_socket(r.out), "") << r.out;
        EXPECT_TRUE(test::wait_until([&] {
            return slurp(deep + "/serve.log").find("no socket for port " + std::to_string(port)) != std::string::npos;
        }, 10000)) << slurp(deep + "/serve.log");
        EXPECT_FALSE(test::exists(tmp.path + "/serve-" + std::to_string(port) + ".sock"));
    }
    ::chmod(user_home.c_str(), 0755);
}

// The named socket is trusted, and the token sent there, only in a private
// folder of this user's: not in a wider one, one of another user, or through
// a link.
TEST_F(DeepServe, ASocketOutsideAPrivateFolderOfOursIsNotGiven) {
    int port = test::free_port();
    port_daemons cleanup{port, tmp.path};
    const std::string p = std::to_string(port);
    const std::string record = deep + "/serve-" + p + ".sockpath";
    tool_result r = run({"serve", "--ensure", "--json", "--port", p});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string socket = info_socket(r.out);
    ASSERT_EQ(socket, folder + "/serve-" + p + ".sock") << r.out << slurp(deep + "/serve.log");
    const std::string link = tmp.path + "/l";
    std::filesystem::create_directory_symlink(folder, link);
    passwd* nobody = ::getpwnam("nobody");

    struct Case {
        std::string name;
        std::function<void()> spoil, mend;
    };
    std::vector<Case> cases = {
        {"wider", [&] { ::chmod(folder.c_str(), 0750); }, [&] { ::chmod(folder.c_str(), 0700); }},
        {"through a link", [&] { test::spit(record, link + "/serve-" + p + ".sock"); },
         [&] { test::spit(record, socket); }},
    };
    if (nobody && ::geteuid() == 0)
        cases.push_back({"another user's", [&] { (void)::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid); },
                         [&] { (void)::chown(folder.c_str(), 0, 0); }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        r = run({"serve", "--ensure", "--json", "--port", p});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(info_socket(r.out), "") << r.out;
        c.mend();
        r = run({"serve", "--ensure", "--json", "--port", p});
        EXPECT_EQ(info_socket(r.out), socket) << r.out;
    }
}

TEST_F(ServeModes, RestartFindsTheDaemonWithAndWithoutItsPidFile) {
    int port = test::free_port();
    port_daemons cleanup{port, tmp.path};
    const std::string p = std::to_string(port);
    const std::string pid_file = home + "/serve-" + p + ".pid";
    ASSERT_EQ(tavrin({"serve", "--ensure", "--port", p}).status, 0);

    // A live process that only looks like a daemon of another port.
    test::background decoy({"sh", "-c", "sleep 60; :", "serve", "--daemon", "--portal", p}, {}, tmp.path + "/decoy.log");
    // An exited process.
    int exited = 0;
    {
        test::background done({"true"}, {}, tmp.path + "/true.log");
        exited = done.pid();
        done.wait(30000);
    }
    struct Case {
        std::string name;
        std::optional<std::string> pid_file_text;  // none: no pid file
    };
    const std::vector<Case> cases = {
        {"pid file", std::nullopt},  // left as the last daemon wrote it
        {"no pid file", std::string()},
        {"exited pid", std::to_string(exited)},
        {"decoy pid", std::to_string(decoy.pid())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int old = recorded_pid(port);
        ASSERT_TRUE(alive(old));
        if (c.pid_file_text) {
            if (c.pid_file_text->empty())
                std::filesystem::remove(pid_file);
            else
                test::spit(pid_file, *c.pid_file_text);
        }
        tool_result r = tavrin({"serve", "--restart", "--port", p});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "restarted the tavrin daemon on 127.0.0.1:" + p + "\n");
        EXPECT_TRUE(test::wait_until([&] { return !alive(old); }, 30000));
        int now = recorded_pid(port);
        EXPECT_NE(now, old);
        EXPECT_TRUE(alive(now));
        EXPECT_TRUE(alive(decoy.pid()));
    }
}

TEST_F(ServeModes, RestartWithNothingRunningStartsADaemon) {
    int port = test::free_port();
    port_daemons cleanup{port, tmp.path};
    const std::string p = std::to_string(port);
    auto start = std::chrono::steady_clock::now();
    tool_result r = tavrin({"serve", "--restart", "--json", "--port", p});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(test::ms_since(start), 4000);
    EXPECT_EQ(r.out.rfind("{\"port\":" + p + ",", 0), 0u) << r.out;
    EXPECT_TRUE(test::port_answers(port));
}

// A listener of another user on the port, holding our very token, is never
// sent it: ensure and restart refuse it.
// A background daemon of this account but of another state folder is not
// this state folder's to stop, whether found by its command line or named by
// a stale pid file: it goes on serving (restart then reports what answers on
// the port, as it does over a foreground daemon).
TEST_F(ServeModes, RestartStopsOnlyTheDaemonOfItsOwnStateFolder) {
    int port = test::free_port();
    port_daemons cleanup{port, tmp.path};
    const std::string p = std::to_string(port), other = tmp.path + "/other";
    ASSERT_EQ(tavrin({"serve", "--ensure", "--port", p}, other).status, 0);
    const int theirs = std::stoi(slurp(other + "/serve-" + p + ".pid"));
    for (bool pid_file : {false, true}) {
        SCOPED_TRACE(pid_file);
        if (pid_file) test::spit(home + "/serve-" + p + ".pid", std::to_string(theirs));
        tavrin({"serve", "--restart", "--port", p});
        EXPECT_TRUE(alive(theirs));
    }
}

TEST_F(ServeModes, AListenerOfAnotherUserIsNotTrusted) {
    std::string token = chomped(tavrin({"serve", "--print-token"}).out);
    ::chmod(tmp.path.c_str(), 0755);
    int port = test::free_port();
    const std::string p = std::to_string(port);
    // Another account's background daemon, as `serve --ensure` there starts it.
    std::unique_ptr<background> listener = test::foreign_daemon(tmp.path + "/nobody", token, port, true);
    if (!listener) GTEST_SKIP() << "needs root, the user nobody and setpriv";
    // It does accept our token when asked directly.
    ASSERT_EQ(frame_exchange(port, test::token_line(token) + test::argv_line({"version"}, false)).lines.back(),
              "{\"exit\":0}");

    const std::string taken = "port 127.0.0.1:" + p +
                              " is held by the tavrin daemon of another account, which this one cannot stop; give "
                              "this account's daemon a port of its own (on the client: `tavrin host add NAME "
                              "USER@HOST --port <another port>`)";
    tool_result ensured = tavrin({"serve", "--ensure", "--port", p});
    EXPECT_EQ(ensured.status, 1);
    EXPECT_EQ(ensured.err, "tavrin: error error: " + taken + "\n");

    // Neither found by its command line nor named by a pid file of ours, it
    // is never signalled, even by root.
    port_daemons cleanup{port, tmp.path};
    for (bool pid_file : {false, true}) {
        SCOPED_TRACE(pid_file);
        if (pid_file) test::spit(home + "/serve-" + p + ".pid", std::to_string(listener->pid()));
        tool_result restarted = tavrin({"serve", "--restart", "--port", p});
        EXPECT_EQ(restarted.status, 1);
        EXPECT_EQ(restarted.err, "tavrin: error error: the tavrin daemon did not restart: " + taken + "\n");
        EXPECT_TRUE(alive(listener->pid()));
    }
}

}  // namespace
}  // namespace tavrin
