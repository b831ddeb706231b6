// Command lines sent to a host (-H) end to end: the test sshd is the server,
// its daemon runs the tool there, and a box of the real engine answers.
#include "remote/remote_support.h"
#include "store/store_env.h"
#include "support/terminal_session.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <cstdlib>
#include <thread>

namespace tavrin {
namespace {

using test::alive;
using test::background;
using test::slurp;
using test::spit;
using test::run_tool;
using test::tool_result;
using test::chomped;

// A host "srv" and, for the tests that need one, a box made through it.
class Road : public test::RemoteHost {
protected:
    std::string box;

    void SetUp() override {
        test::RemoteHost::SetUp();
        if (IsSkipped()) return;
        add_host();
    }
    void TearDown() override {
        if (!box.empty()) {
            // A run on the server whose client went away may still be relaying
            // into a connection that no one reads; its exec session would keep
            // the engine from removing the box. End such runs first.
            for (int pid : test::pids_with_words({"exec", box})) ::kill(pid, SIGTERM);
            test::wait_until([&] { return test::pids_with_words({"exec", box}).empty(); }, 20000);
            test::engine({"rm", "-f", "-v", "tavrin-" + box});
        }
        test::RemoteHost::TearDown();
    }
    void make_box() {
        box = test::unique_name("road");
        tool_result r = tavrin({"-H", "srv", "create", "--name", box});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(test::exists(server + "/boxes/" + box + ".json"));
    }
    tool_result in_box(const std::vector<std::string>& command, const std::string& input = "",
                       const std::vector<std::string>& flags = {}) {
        std::vector<std::string> args{"-H", "srv", "exec", box};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back("--");
        args.insert(args.end(), command.begin(), command.end());
        return tavrin(args, input);
    }
};

TEST_F(Road, StatusesAndFailuresComeFromTheServer) {
    make_box();
    struct Case {
        std::vector<std::string> command;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"sh", "-c", "echo hi; echo oops >&2; exit 3"}, 3, "hi\n"},
        {{"sh", "-c", "kill -9 $$"}, 137, ""},
        {{"true"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.back());
        tool_result r = in_box(c.command);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(in_box({"sh", "-c", "echo oops >&2"}).err, "oops\n");

    tool_result missing = tavrin({"-H", "srv", "get", "nosuch"});
    EXPECT_EQ(missing.status, 4);
    EXPECT_EQ(missing.err, "tavrin: error not_found: no such box 'nosuch'\n");
    tool_result json = tavrin({"--json", "-H", "srv", "get", "nosuch"});
    EXPECT_EQ(json.status, 4);
    EXPECT_EQ(json.out, "{\"error\":{\"code\":\"not_found\",\"message\":\"no such box 'nosuch'\"}}\n");
}

TEST_F(Road, AnUnknownHostFailsBeforeAnythingRuns) {
    size_t runs = ssh_runs().size();
    for (const std::string word : {"ls", "ssh", "cp", "push", "pull"}) {
        tool_result r = tavrin({"-H", "nohost", word, "x"});
        EXPECT_EQ(r.status, 4) << word;
        EXPECT_NE(r.err.find("no such host 'nohost'; add it with `tavrin host add nohost user@server`"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(ssh_runs().size(), runs);
}

TEST_F(Road, ARefusedTokenAndAVanishedDaemon) {
    ASSERT_EQ(run_tool({"serve", "--rotate-token"}, {.home = server}).status, 0);
    tool_result refused = tavrin({"-H", "srv", "secrets", "ls"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tavrin: error error: remote error: unauthorized\n");

    // A daemon that ends in the middle: no exit frame, and no daemon behind
    // the tunnel any more.
    ASSERT_EQ(run_tool({"serve", "--rotate-token"}, {.home = server}).status, 0);
    HostRecord h = *host("srv");
    h.token = slurp(server + "/serve-token");
    boost::json::array all{h.to_json()};
    spit(client + "/hosts.json", boost::json::serialize(all));
    int daemon = std::stoi(slurp(server + "/serve-" + std::to_string(daemon_port) + ".pid"));
    // Stopped once it runs the command, never before the client is in.
    std::thread stopper([&] {
        test::wait_until(
            [&] {
                for (int pid : test::pids_with_words({"secrets", "set", "K"})) {
                    std::string stat = test::slurp("/proc/" + std::to_string(pid) + "/stat");
                    size_t paren = stat.rfind(')');
                    if (paren != std::string::npos && std::atoi(stat.c_str() + paren + 4) == daemon) return true;
                }
                return false;
            },
            30000, 20);
        ::kill(daemon, SIGKILL);
    });
    // Reads standard input, which stays open, so it runs until the daemon goes.
    tool_result r = test::run_cmd({"bash", "-c", "exec '" TAVRIN_BIN "' -H srv secrets set K < <(exec sleep 60 2>/dev/null)"},
                                  {.home = client, .env = env(), .timeout_ms = 45000});
    stopper.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: the daemon on host 'srv' is not answering; start it with `tavrin serve "
                     "--ensure --port " + std::to_string(daemon_port) + "` on " + target + "\n");
    // A command sent while it is down says the same, with nothing internal.
    tool_result later = tavrin({"-H", "srv", "secrets", "set", "K"}, "value");
    EXPECT_EQ(later.status, 1);
    EXPECT_EQ(later.err, r.err);
}

TEST_F(Road, InputIsForwardedWhole) {
    make_box();
    std::string input;
    for (int i = 0; input.size() < 20000; ++i) input += std::to_string(i) + ",";
    input.resize(20000);
    tool_result big = in_box({"sh", "-c", "cat > /tmp/in; wc -c < /tmp/in; md5sum < /tmp/in"}, input, {"--stdin"});
    ASSERT_EQ(big.status, 0) << big.err;
    tool_result local = test::run_cmd({"md5sum"}, {.input = input});
    EXPECT_EQ(big.out, "20000\n" + local.out);
    tool_result empty = in_box({"wc", "-c"}, "", {"--stdin"});
    EXPECT_EQ(empty.out, "0\n");
}

TEST_F(Road, OutputOfEveryByteValueArrivesWhole) {
    make_box();
    // Megabytes of random bytes on each stream, a size that is no multiple of
    // a frame: many frames per write on the server, many per write here.
    ASSERT_EQ(in_box({"sh", "-c", "head -c 3000000 /dev/urandom > /tmp/o; head -c 2000001 /dev/urandom > /tmp/e"}).status,
              0);
    tool_result sums = in_box({"sh", "-c", "md5sum < /tmp/o; md5sum < /tmp/e"});
    ASSERT_EQ(sums.status, 0) << sums.err;
    tool_result r = in_box({"sh", "-c", "cat /tmp/o; cat /tmp/e >&2"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 3000000u);
    EXPECT_EQ(r.err.size(), 2000001u);
    auto md5 = [](const std::string& bytes) { return test::run_cmd({"md5sum"}, {.input = bytes}).out; };
    EXPECT_EQ(md5(r.out) + md5(r.err), sums.out);
}

TEST_F(Road, InputLeftOpenDoesNotHoldTheEnd) {
    make_box();
    // Standard input is a FIFO whose writer stays for 20 s.
    const std::string fifo = tmp.path + "/fifo";
    const std::string line = "mkfifo '" + fifo + "'; (exec 3>'" + fifo + "'; sleep 20) >/dev/null 2>&1 & exec '" TAVRIN_BIN
                             "' -H srv exec " + box + " --stdin -- true < '" + fifo + "'";
    auto start = std::chrono::steady_clock::now();
    tool_result r = test::run_cmd({"sh", "-c", line}, {.home = client, .env = env(), .timeout_ms = 30000});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(test::ms_since(start), 15000);  // the writer stays for 20 s
}

TEST_F(Road, AReaderThatStopsEndsTheRunQuietly) {
    make_box();
    const std::string line = "'" TAVRIN_BIN "' -H srv exec " + box +
                             " -- sh -c 'yes | head -c 100000000' | head -c 10 >/dev/null; echo \"${PIPESTATUS[0]}\"";
    auto start = std::chrono::steady_clock::now();
    tool_result r = test::run_cmd({"bash", "-c", line}, {.home = client, .env = env(), .timeout_ms = 90000});
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "");
    // It ends instead of waiting on the remote side; the bound leaves room
    // for a loaded machine.
    EXPECT_LT(test::ms_since(start), 40000);
}

TEST_F(Road, OutputArrivesWhileTheCommandStillRuns) {
    make_box();
    // The command prints a line on each stream, then waits until the test has
    // seen both here and lets it go on.
    const std::string go = "/tmp/" + test::unique_name("go");
    const std::string out_path = tmp.path + "/out", err_path = tmp.path + "/err";
    test::background_tool run({"-H", "srv", "exec", box, "--",
                               "echo first; echo first-err >&2; while [ ! -e " + go +
                                   " ]; do sleep 0.1; done; echo second"},
                              {.home = client, .env = env()}, out_path, err_path);
    ASSERT_GT(run.pid(), 0);
    EXPECT_TRUE(test::wait_until([&] { return slurp(out_path) == "first\n" && slurp(err_path) == "first-err\n"; },
                                 300000))
        << slurp(out_path) << slurp(err_path);
    EXPECT_FALSE(run.ended());
    ASSERT_EQ(test::engine({"exec", "tavrin-" + box, "touch", go}).status, 0);
    EXPECT_TRUE(test::wait_until([&] { return run.ended(); }, 300000));
    EXPECT_EQ(run.result().status, 0);
    EXPECT_EQ(slurp(out_path), "first\nsecond\n");
    EXPECT_EQ(slurp(err_path), "first-err\n");
}

// Any other failed write of the remote output is the command's failure.
TEST_F(Road, AFullDiskFailsTheRun) {
    const std::string line = "ulimit -f 0; trap '' XFSZ; exec '" TAVRIN_BIN "' -H srv templates > '" + tmp.path +
                             "/out.txt'";
    tool_result r = test::run_cmd({"sh", "-c", line}, {.home = client, .env = env(), .timeout_ms = 30000});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
}

TEST_F(Road, ShellsGetATerminalThroughSsh) {
    make_box();
    test::TerminalSession t("'" TAVRIN_BIN "' -H srv shell " + box + " -- 'tty; exit 3'", [&] {
        std::vector<std::string> e = env();
        e.push_back("TAVRIN_HOME=" + client);
        return e;
    }());
    ASSERT_TRUE(t.finish(60000));
    EXPECT_EQ(t.exit_status(), 3) << t.shown();
    EXPECT_NE(t.shown().find("/dev/pts/"), std::string::npos) << t.shown();
    std::vector<std::vector<std::string>> runs = ssh_runs();
    ASSERT_FALSE(runs.empty());
    const std::vector<std::string>& last = runs.back();
    ASSERT_EQ(last.size(), 9u);
    EXPECT_EQ(last[0], "-t");
    EXPECT_EQ(last[8], "'" + bin + "/tavrin' 'shell' '" + box + "' '--' 'tty; exit 3'");
}

TEST_F(Road, ASecretTypedAtATerminalIsNotShown) {
    std::vector<std::string> e = env();
    e.push_back("TAVRIN_HOME=" + client);
    test::TerminalSession t("'" TAVRIN_BIN "' -H srv secrets set API_KEY; echo \"rc=$?\"", e);
    ASSERT_TRUE(t.wait_for("value for API_KEY: "));
    t.type("s3cret-value\n");
    ASSERT_TRUE(t.finish(30000));
    EXPECT_NE(t.shown().find("rc=0"), std::string::npos) << t.shown();
    EXPECT_EQ(t.shown().find("s3cret-value"), std::string::npos) << t.shown();
    EXPECT_EQ(slurp(server + "/secrets.json"), "{\"API_KEY\":\"s3cret-value\"}");
}

TEST_F(Road, AKilledTunnelIsRevived) {
    HostRecord before = *host("srv");
    ::kill(before.tunnel_pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !test::port_answers(before.local_port); }, 30000));
    tool_result r = tavrin({"-H", "srv", "secrets", "ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    HostRecord after = *host("srv");
    EXPECT_NE(after.tunnel_pid, before.tunnel_pid);
    EXPECT_TRUE(alive(after.tunnel_pid));
    EXPECT_EQ(after.local_port, before.local_port);
}

TEST_F(Road, ATunnelPortHeldByAnotherUserGetsNoToken) {
    HostRecord h = *host("srv");
    ::kill(h.tunnel_pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !test::port_answers(h.local_port); }, 30000));
    // No tunnel recorded: whatever answers on the port is taken as it is.
    h.tunnel_pid = 0;
    boost::json::array all{h.to_json()};
    spit(client + "/hosts.json", boost::json::serialize(all));
    // Another user's daemon takes the port, holding the very token: sent to
    // it, the command would succeed there.
    std::filesystem::permissions(tmp.path, std::filesystem::perms::all);
    std::unique_ptr<background> thief = test::foreign_daemon(tmp.path + "/nobody", h.token, h.local_port);
    if (!thief) GTEST_SKIP() << "needs root, the user nobody and setpriv";
    tool_result r = tavrin({"-H", "srv", "secrets", "ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: cannot reach the tunnel for 'srv'\n");
    EXPECT_TRUE(alive(thief->pid()));
}

// After a reboot the tunnel may be back before the daemon. Another user who
// took the daemon's port meanwhile, even holding the very token, gets
// nothing: the tunnel goes to the daemon's socket in its private folder.
TEST_F(Road, AnotherUsersListenerOnTheDaemonsPortGetsNothing) {
    HostRecord h = *host("srv");
    ASSERT_EQ(h.remote_socket, server + "/serve-" + std::to_string(daemon_port) + ".sock");
    int daemon = std::stoi(slurp(server + "/serve-" + std::to_string(daemon_port) + ".pid"));
    ::kill(daemon, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !test::port_answers(daemon_port); }, 10000));
    std::filesystem::permissions(tmp.path, std::filesystem::perms::all);
    std::unique_ptr<background> thief = test::foreign_daemon(tmp.path + "/nobody", h.token, daemon_port);
    if (!thief) GTEST_SKIP() << "needs root, the user nobody and setpriv";

    tool_result r = tavrin({"-H", "srv", "secrets", "set", "API_KEY"}, "s3cret-value\n");
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(test::exists(tmp.path + "/nobody/state/secrets.json"));
    EXPECT_FALSE(test::exists(server + "/secrets.json"));
    EXPECT_TRUE(alive(thief->pid()));
}

// A host recorded before daemons had a socket keeps its tunnel to the port.
TEST_F(Road, AHostRecordWithoutASocketStillWorks) {
    HostRecord h = *host("srv");
    ::kill(h.tunnel_pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !test::port_answers(h.local_port); }, 5000));
    boost::json::object old = h.to_json();
    old.erase("remote_socket");
    boost::json::array all{old};
    spit(client + "/hosts.json", boost::json::serialize(all));
    tool_result r = tavrin({"-H", "srv", "secrets", "ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    HostRecord after = *host("srv");
    EXPECT_EQ(after.remote_socket, "");
    std::vector<std::string> words = test::cmdline_words(after.tunnel_pid);
    const std::string spec = "127.0.0.1:" + std::to_string(h.local_port) + ":127.0.0.1:" + std::to_string(daemon_port);
    EXPECT_NE(std::find(words.begin(), words.end(), spec), words.end());
}

// The server's processes running `exec BOX -- sh -c SCRIPT` for a request.
std::vector<int> server_commands(const std::string& box, const std::string& script) {
    return test::pids_with_words({"exec", box, "--", script});
}

// What a process's descriptors point at ("socket:[123]", "pipe:[45]", a
// path), one entry per descriptor.
std::multiset<std::string> descriptor_targets(int pid) {
    std::multiset<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code gone;
        out.insert(std::filesystem::read_symlink(e.path(), gone).string());
    }
    return out;
}

// True when the process holds nothing beyond what it held at `idle`. The
// idle picture may still hold the connection of the command just before it
// (the daemon lets go of it when the tunnel does, a moment after the client
// has its answer); that one closing later is fine, a new socket is not.
bool holds_no_more_than(int pid, const std::multiset<std::string>& idle) {
    std::multiset<std::string> now = descriptor_targets(pid);
    return std::includes(idle.begin(), idle.end(), now.begin(), now.end());
}

std::string listed(const std::multiset<std::string>& targets) {
    std::string out;
    for (const std::string& t : targets) out += (out.empty() ? "" : " ") + t;
    return out;
}

// A client that goes away in the middle of a long output: the daemon reads
// the rest and drops it, so the command runs to its end, and what it held
// for that client goes back.
TEST_F(Road, AClientThatLeavesMidOutputLetsTheCommandFinish) {
    make_box();
    const int daemon = std::stoi(slurp(server + "/serve-" + std::to_string(daemon_port) + ".pid"));
    ASSERT_EQ(tavrin({"-H", "srv", "secrets", "ls"}).status, 0);
    const std::multiset<std::string> idle_fds = descriptor_targets(daemon);
    const std::string script = "head -c 200000000 /dev/zero";

    // A raw client that reads about 10 MB of it and closes.
    int fd = test::frame_connect(daemon_port);
    ASSERT_GE(fd, 0);
    test::send_all(fd, test::token_line(slurp(server + "/serve-token")) +
                           test::argv_line({"exec", box, "--", "sh", "-c", script}, false));
    size_t got = 0;
    char chunk[65536];
    while (got < (10u << 20)) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    EXPECT_GE(got, 10u << 20);
    EXPECT_TRUE(test::wait_until([&] { return server_commands(box, script).empty(); }, 300000));
    EXPECT_TRUE(test::wait_until([&] { return holds_no_more_than(daemon, idle_fds); }, 10000))
        << "holds " << listed(descriptor_targets(daemon)) << "; idle " << listed(idle_fds);

    // The real client with a reader that wants ten bytes.
    const std::string line = "'" TAVRIN_BIN "' -H srv exec " + box + " -- sh -c '" + script + "' | head -c 10 | wc -c";
    tool_result r = test::run_cmd({"sh", "-c", line}, {.home = client, .env = env()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chomped(r.out), "10");
    EXPECT_TRUE(test::wait_until([&] { return server_commands(box, script).empty(); }, 300000));
    EXPECT_TRUE(test::wait_until([&] { return holds_no_more_than(daemon, idle_fds); }, 10000))
        << "holds " << listed(descriptor_targets(daemon)) << "; idle " << listed(idle_fds);
    EXPECT_TRUE(alive(daemon));
}

TEST_F(Road, HostAddLeavesTheCallersInputAlone) {
    const std::string line = "{ '" TAVRIN_BIN "' host add other " + target + " --port " + std::to_string(daemon_port) +
                             " >/dev/null; cat; }";
    tool_result r = test::run_cmd({"bash", "-c", line}, {.home = client, .input = "first\nsecond\n", .env = env()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "first\nsecond\n");
    EXPECT_TRUE(host("other"));
}

// The server side of `secrets set <name>` sent through the road (the
// client's own command line carries -H).
bool server_runs_set(const std::string& name) {
    for (int pid : test::pids_with_words({"secrets", "set", name})) {
        // Every word judged from one reading of the command line: a child
        // the client has forked shows the client's words until it runs its
        // own program (the tunnel's ssh, while it is revived), whose words
        // lack "-H" a moment later.
        std::vector<std::string> words = test::cmdline_words(pid);
        auto has = [&](const std::string& w) { return std::find(words.begin(), words.end(), w) != words.end(); };
        if (has("secrets") && has("set") && has(name) && !has("-H")) return true;
    }
    return false;
}

TEST_F(Road, ATunnelThatGoesDuringACommandSaysSo) {
    const std::string name = std::string("K").append(std::to_string(::getpid()));
    tool_result r;
    std::thread run([&] {
        // The input stays open (a process substitution the tool does not
        // wait for), so only the connection's end can end the command.
        r = test::run_cmd({"bash", "-c", "exec '" TAVRIN_BIN "' -H srv secrets set " + name + " < <(exec sleep 60)"},
                          {.home = client, .env = env(), .timeout_ms = 90000});
    });
    bool started = test::wait_until([&] { return server_runs_set(name); }, 30000);
    ::kill(host("srv")->tunnel_pid, SIGKILL);
    run.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: the connection to host 'srv' ended before the command finished\n");
}

// A daemon that is away for a moment is looked for again before it is
// called silent. Stopped, it is waited for and answers; its socket gone (as
// in a restart on the server) and back within moments, the command is told
// that its connection ended, and the next command is served.
TEST_F(Road, ADaemonAwayForAMomentIsNotCalledSilent) {
    const std::string p = std::to_string(daemon_port);
    const int daemon = std::stoi(slurp(server + "/serve-" + p + ".pid"));
    tool_result first = tavrin({"-H", "srv", "templates"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string out = tmp.path + "/out", err = tmp.path + "/err";
    {
        ::kill(daemon, SIGSTOP);
        struct resume {
            int pid;
            ~resume() { ::kill(pid, SIGCONT); }
        } go_on{daemon};
        test::background_tool run({"-H", "srv", "templates"}, {.home = client, .env = env()}, out, err);
        EXPECT_FALSE(test::wait_until([&] { return run.ended(); }, 2000));
        ::kill(daemon, SIGCONT);
        ASSERT_TRUE(test::wait_until([&] { return run.ended(); }, 300000));
        EXPECT_EQ(run.result().status, 0) << slurp(err);
        EXPECT_EQ(slurp(out), first.out);
    }

    // The socket is moved aside and a listener that closes every connection
    // at once takes its place: the command's own connection, then the first
    // look for the daemon. The socket is back before the second look.
    const std::string sock = host("srv")->remote_socket;
    ASSERT_FALSE(sock.empty());
    ASSERT_EQ(::rename(sock.c_str(), (sock + ".away").c_str()), 0);
    struct put_back {
        std::string sock;
        ~put_back() {
            if (::access((sock + ".away").c_str(), F_OK) != 0) return;
            ::unlink(sock.c_str());
            ::rename((sock + ".away").c_str(), sock.c_str());
        }
    } restore{sock};
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listening, 16), 0);
    test::background_tool run({"-H", "srv", "templates"}, {.home = client, .env = env()}, out, err);
    int taken = 0;
    while (taken < 2) {
        pollfd pf{listening, POLLIN, 0};
        if (::poll(&pf, 1, 60000) != 1) break;
        int conn = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
            ::close(conn);
            ++taken;
        }
    }
    ::close(listening);
    ::unlink(sock.c_str());
    ASSERT_EQ(::rename((sock + ".away").c_str(), sock.c_str()), 0);
    EXPECT_EQ(taken, 2);
    ASSERT_TRUE(test::wait_until([&] { return run.ended(); }, 300000));
    EXPECT_EQ(run.result().status, 1);
    EXPECT_EQ(slurp(err), "tavrin: error error: the connection to host 'srv' ended before the command finished\n");
    tool_result next = tavrin({"-H", "srv", "templates"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, first.out);
}

// A signal for the command that revived the tunnel (its whole process group,
// as a Ctrl-C or a closed terminal sends it) leaves the tunnel running.
TEST_F(Road, ARevivedTunnelOutlivesTheCommandsSignals) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        HostRecord before = *host("srv");
        ::kill(before.tunnel_pid, SIGKILL);
        ASSERT_TRUE(test::wait_until([&] { return !test::port_answers(before.local_port); }, 5000));
        const std::string name =
            std::string("K").append(std::to_string(::getpid())).append("_").append(std::to_string(sig));
        std::vector<std::string> e = env();
        e.push_back("TAVRIN_HOME=" + client);
        background run({"setsid", "sh", "-c", "sleep 60 | '" TAVRIN_BIN "' -H srv secrets set " + name}, e,
                       tmp.path + "/run.log");
        ASSERT_TRUE(test::wait_until([&] { return server_runs_set(name); }, 30000)) << slurp(tmp.path + "/run.log");
        int revived = host("srv")->tunnel_pid;
        ASSERT_NE(revived, before.tunnel_pid);
        ::kill(-run.pid(), sig);
        ASSERT_TRUE(run.wait(10000).has_value());
        // Long enough for a signal to have ended it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(alive(revived));
        EXPECT_NE(tavrin({"--json", "host", "ls"}).out.find("\"state\":\"connected\""), std::string::npos);
    }
}

// The tunnel holds none of the caller's input: a pipeline into the command
// that revived it ends when the command does.
TEST_F(Road, APipeIntoTheCommandThatRevivedTheTunnelIsLetGo) {
    HostRecord before = *host("srv");
    ::kill(before.tunnel_pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !test::port_answers(before.local_port); }, 5000));
    tool_result r = test::run_cmd({"bash", "-c", "yes | '" TAVRIN_BIN "' -H srv secrets ls --stdin; echo done"},
                                  {.home = client, .env = env()});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.substr(r.out.size() >= 5 ? r.out.size() - 5 : 0), "done\n") << r.err;
    EXPECT_NE(host("srv")->tunnel_pid, before.tunnel_pid);
}

TEST_F(Road, CommandsRevivingOneTunnelAtOnceLeaveOneTheRecordedOne) {
    HostRecord before = *host("srv");
    ::kill(before.tunnel_pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return tunnels().empty(); }, 5000));
    const std::vector<std::string> ls{"-H", "srv", "secrets", "ls"};
    std::vector<tool_result> results =
        test::run_tools_at_once({ls, ls, ls}, {.home = client, .env = env(), .timeout_ms = 120000});
    for (const tool_result& r : results) EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int> now = tunnels();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0], host("srv")->tunnel_pid);
}

// Frames are UTF-8: such a word is refused here, and nothing reaches the
// server (not even a revival of its tunnel).
TEST_F(Road, AWordThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
    HostRecord before = *host("srv");
    ::kill(before.tunnel_pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return tunnels().empty(); }, 5000));
    size_t runs = ssh_runs().size();
    tool_result r = tavrin({"-H", "srv", "exec", "dev", "--", "ls", "caf\xe9"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("tavrin: the word 'caf\\xe9' is not valid UTF-8; commands for host 'srv' must be UTF-8 "
                          "text\n", 0),
              0u)
        << r.err;
    EXPECT_EQ(ssh_runs().size(), runs);
    EXPECT_TRUE(tunnels().empty());
}

}  // namespace
}  // namespace tavrin
