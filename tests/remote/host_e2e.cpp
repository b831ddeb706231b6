// The host commands end to end against the test sshd: add (over ssh, by
// address, with an install), ls, rm, use and current.
#include "remote/remote_support.h"
#include "remote/tunnel.h"
#include "store/store_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace tavrin {
namespace {

using test::alive;
using test::background;
using test::cmdline_words;
using test::slurp;
using test::spit;
using test::run_tool;
using test::server_processes;
using test::tool_result;
using test::chomped;

class HostAdd : public test::RemoteHost {};

// What the other tests stand on: the ssh wrapper sends each test's own server
// state directory, and a PATH addition that the server's login shell applies
// (sshd takes no PATH from a client).
TEST_F(HostAdd, TheTestServerTakesItsHomeAndPathFromTheWrapper) {
    tool_result r = test::run_cmd({"ssh", "-o", "BatchMode=yes", target, "echo \"$TAVRIN_HOME\"; command -v tavrin"},
                                  {.env = env()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, server + "\n" + bin + "/tavrin\n");
    ASSERT_EQ(ssh_runs().size(), 1u);
    EXPECT_EQ(ssh_runs()[0].back(), "echo \"$TAVRIN_HOME\"; command -v tavrin");
}

TEST_F(HostAdd, RecordsTheHostAndOpensItsTunnel) {
    tool_result r = tavrin({"host", "add", "srv", target, "--port", std::to_string(daemon_port)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<HostRecord> h = host("srv");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->target, target);
    EXPECT_EQ(h->remote_bin, bin + "/tavrin");
    EXPECT_EQ(h->remote_port, daemon_port);
    EXPECT_EQ(h->token, slurp(server + "/serve-token"));
    EXPECT_GT(h->local_port, 0);
    EXPECT_NE(h->local_port, daemon_port);
    const std::string p = std::to_string(daemon_port), l = std::to_string(h->local_port);
    const std::string socket = server + "/serve-" + p + ".sock";
    EXPECT_EQ(r.out, "host srv added (" + target + ")\n  daemon   127.0.0.1:" + l + " -> " + target +
                         ":127.0.0.1:" + p + "\n  end      its private socket " + socket +
                         " (your account there only)\nnext: tavrin -H srv ls\n");
    EXPECT_EQ(r.err, "");

    // Probe, probe, ensure, then the tunnel with its words, then the look at
    // the forwards of the user's config (no connection).
    std::vector<std::vector<std::string>> runs = ssh_runs();
    ASSERT_EQ(runs.size(), 5u);
    const std::vector<std::string> probe{"-T", "-o", "BatchMode=yes", "-o", "RemoteCommand=none", "-o",
                                         "PermitLocalCommand=no", "-o", "ClearAllForwardings=yes", "-o",
                                         "ForwardAgent=no", "-o", "ForwardX11=no", "-o", "ForwardX11Trusted=no", "-o",
                                         "GSSAPIDelegateCredentials=no", "-o", "Tunnel=no", "-o",
                                         "ConnectTimeout=10", target, "command -v tavrin || true"};
    EXPECT_EQ(runs[0], probe);
    EXPECT_EQ(runs[1], probe);
    EXPECT_EQ(runs[2].back(), "'" + bin + "/tavrin' serve --ensure --json --port " + p);
    // The tunnel goes to the daemon's own socket, which only this account
    // can reach, not to its port.
    EXPECT_EQ(h->remote_socket, socket);
    const std::string spec = "127.0.0.1:" + l + ":" + socket;
    EXPECT_EQ(runs[3], (std::vector<std::string>{"-T", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                                                 "ServerAliveInterval=30", "-o", "StrictHostKeyChecking=accept-new",
                                                 "-o", "ControlPath=none", "-o", "ForwardAgent=no", "-o",
                                                 "ForwardX11=no", "-o", "ForwardX11Trusted=no", "-o",
                                                 "GSSAPIDelegateCredentials=no", "-o", "Tunnel=no", "-o",
                                                 "PermitLocalCommand=no", "-o", "RemoteCommand=cat", "-L", spec,
                                                 target}));
    EXPECT_EQ(runs[4], (std::vector<std::string>{"-G", target}));
    ASSERT_GT(h->tunnel_pid, 0);
    EXPECT_TRUE(alive(h->tunnel_pid));
    std::vector<std::string> words = cmdline_words(h->tunnel_pid);
    EXPECT_NE(std::find(words.begin(), words.end(), spec), words.end());
    EXPECT_EQ(test::mode_of(client + "/tunnel-srv.log"), 0644u);
    EXPECT_TRUE(test::port_answers(h->local_port));
}

// The tunnel runs a session (so that neither ssh holds small frames back),
// whose server side lives as long as the tunnel and no longer.
TEST_F(HostAdd, TheTunnelsServerSideEndsWithIt) {
    ASSERT_EQ(tavrin({"host", "add", "srv", target, "--port", std::to_string(daemon_port)}).status, 0);
    std::optional<HostRecord> h = host("srv");
    ASSERT_TRUE(h);
    EXPECT_TRUE(test::wait_until([&] { return server_processes(server, "cat").size() == 1; }, 10000));
    // Its input never ends: the session and the tunnel stay.
    ::usleep(1500 * 1000);
    EXPECT_TRUE(alive(h->tunnel_pid));
    EXPECT_EQ(server_processes(server, "cat").size(), 1u);
    tool_result r = tavrin({"-H", "srv", "secrets", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no secrets\n");
    ASSERT_EQ(tavrin({"host", "rm", "srv"}).status, 0);
    EXPECT_TRUE(test::wait_until([&] { return server_processes(server, "cat").empty(); }, 30000));
}

TEST_F(HostAdd, JsonLeavesTheTokenOut) {
    tool_result r = tavrin({"--json", "host", "add", "srv", target, "--port", std::to_string(daemon_port)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<HostRecord> h = host("srv");
    ASSERT_TRUE(h);
    boost::json::object expected = h->to_json();
    expected.stable_erase("token");
    EXPECT_EQ(r.out, boost::json::serialize(expected) + "\n");
    EXPECT_EQ(r.out.find("token"), std::string::npos);
}

TEST_F(HostAdd, ASecondAddNeedsForceWhichReplacesTheTunnel) {
    add_host();
    const HostRecord first = *host("srv");
    size_t runs = ssh_runs().size();
    tool_result again = tavrin({"host", "add", "srv", target, "--port", std::to_string(daemon_port)});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("host 'srv' already exists; pass --force to replace it"), std::string::npos);
    EXPECT_EQ(ssh_runs().size(), runs);

    tool_result forced = tavrin({"host", "add", "srv", target, "--port", std::to_string(daemon_port), "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    ASSERT_EQ(hosts().size(), 1u);
    EXPECT_NE(host("srv")->tunnel_pid, first.tunnel_pid);
    EXPECT_TRUE(test::wait_until([&] { return !alive(first.tunnel_pid); }, 30000));
}

TEST_F(HostAdd, BadCommandLinesRunNothing) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"local", "x@y"}, "'local' is reserved for this machine; pick another host name"},
        {{"Prod", "x@y"}, "bad host name 'Prod' (lowercase letters, digits, _ and -)"},
        {{std::string(41, 'a'), "x@y"}, "bad host name '" + std::string(41, 'a') + "' (lowercase letters, digits, _ and -)"},
        {{}, "missing host name"},
        {{"srv"}, "missing user@host"},
        {{"srv", "x@y", "--port", "0"}, "bad --port '0' (1-65535)"},
        {{"srv", "x@y", "--port", "web"}, "bad --port 'web' (1-65535)"},
        {{"srv", "--address", "10.0.0.5:7373", "--token", "t"}, "--address must be 127.0.0.1:PORT"},
        {{"srv", "--address", "[::1]:7373", "--token", "t"}, "--address expects HOST:PORT"},
        {{"srv", "--address", "127.0.0.1:x", "--token", "t"}, "bad port in --address '127.0.0.1:x'"},
        {{"srv", "--address", "127.0.0.1:7373"}, "--address needs --token"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"host", "add"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        tool_result r = tavrin(args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(ssh_runs().empty());
    EXPECT_TRUE(hosts().empty());
}

TEST_F(HostAdd, TheAddressFormAsksTheDaemonItself) {
    // A daemon of the server directory, in the foreground, on a port of its own.
    tool_result made = run_tool({"serve", "--print-token"}, {.home = server});
    ASSERT_EQ(made.status, 0);
    const std::string token = chomped(made.out);
    const std::string p = std::to_string(daemon_port);
    // Before it listens: nothing there to reject anything.
    tool_result none = tavrin({"host", "add", "ext", "--address", "127.0.0.1:" + p, "--token", token});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "tavrin: error error: nothing answers at 127.0.0.1:" + p + "\n");
    background daemon({TAVRIN_BIN, "serve", "--port", p}, {"TAVRIN_HOME=" + server}, tmp.path + "/daemon.log");
    ASSERT_TRUE(test::wait_until([&] { return test::port_answers(daemon_port); }, 10000));

    tool_result wrong = tavrin({"host", "add", "ext", "--address", "127.0.0.1:" + p, "--token", "nope"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("the daemon at 127.0.0.1:" + p + " rejected this token"), std::string::npos);
    EXPECT_TRUE(hosts().empty());

    tool_result r = tavrin({"host", "add", "ext", "--address", "localhost:" + p, "--token", token});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "host ext added (existing daemon at 127.0.0.1:" + p + ")\nnext: tavrin -H ext ls\n");
    std::optional<HostRecord> h = host("ext");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->target, "");
    EXPECT_EQ(h->remote_bin, "");
    EXPECT_EQ(h->remote_port, daemon_port);
    EXPECT_EQ(h->local_port, daemon_port);
    EXPECT_EQ(h->tunnel_pid, 0);
    EXPECT_TRUE(ssh_runs().empty());
    // Commands go straight to that daemon.
    tool_result listed = tavrin({"-H", "ext", "secrets", "ls"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "no secrets\n");
}

// A daemon's own state directory naming that daemon as its host: it is
// refused as a host there, and its commands still run on this machine, never
// sent back round to the daemon itself.
TEST_F(HostAdd, ThisMachinesOwnDaemonIsNoHostAndNeverLoops) {
    const std::string token = chomped(run_tool({"serve", "--print-token"}, {.home = server}).out);
    const std::string p = std::to_string(daemon_port);
    background daemon({TAVRIN_BIN, "serve", "--port", p}, {"TAVRIN_HOME=" + server}, tmp.path + "/daemon.log");
    ASSERT_TRUE(test::wait_until([&] { return test::port_answers(daemon_port); }, 10000));
    const std::string refused = "tavrin: error error: host 'loc' is this machine's own daemon; "
                                "commands run here without a host\n";

    tool_result own = run_tool({"host", "add", "loc", "--address", "127.0.0.1:" + p, "--token", token},
                               {.home = server});
    EXPECT_EQ(own.status, 1);
    EXPECT_EQ(own.err, refused);
    // From another state directory it is a host like any other.
    ASSERT_EQ(tavrin({"host", "add", "loc", "--address", "127.0.0.1:" + p, "--token", token}).status, 0);

    // The same record in the daemon's own directory, as an older tool could
    // have left it, made current behind the tool's back.
    spit(server + "/hosts.json", slurp(client + "/hosts.json"));
    tool_result use = run_tool({"host", "use", "loc"}, {.home = server});
    EXPECT_EQ(use.status, 1);
    EXPECT_EQ(use.err, refused);
    spit(server + "/current-host", "loc");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-H", "loc", "secrets", "ls"},
                                                 {"secrets", "ls"}}) {
        tool_result r = run_tool(args, {.home = server, .timeout_ms = 30000});
        EXPECT_FALSE(r.timed_out) << args[0];
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        EXPECT_EQ(r.out, "no secrets\n") << args[0];
    }
}

// ssh's own failure is no answer from the server: it is not read as a
// missing program, and its last line says why.
TEST_F(HostAdd, AnSshThatCannotGetThereSaysWhy) {
    spit(tmp.path + "/known_hosts", "");
    struct Case {
        std::string target;
        bool unknown_key;
        std::string why;
    };
    const std::vector<Case> cases = {
        {target, true, "Host key verification failed."},
        {"nosuchuser@" + target, false, "Permission denied (publickey)."},
        {"ssh://root@127.0.0.1:" + std::to_string(test::free_port()), false, "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        extra_env.clear();
        if (c.unknown_key) extra_env.push_back("TAVRIN_TEST_SSH_KNOWN_HOSTS=" + tmp.path + "/known_hosts");
        std::filesystem::remove(ssh_log);
        tool_result r = tavrin({"host", "add", "srv", c.target, "--port", std::to_string(daemon_port)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("tavrin: error error: cannot reach " + c.target + " over ssh: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.why + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(ssh_runs().size(), 1u);
        EXPECT_TRUE(hosts().empty());
    }
}

// The server's tool says why it could not start its daemon; its own
// "tavrin: error ..." is not repeated inside our message.
TEST_F(HostAdd, AServerThatCannotStartItsDaemonSaysWhyOnce) {
    const std::string p = std::to_string(daemon_port);
    // The server's port is held by a daemon of another state directory.
    test::temp_dir other;
    background holder({TAVRIN_BIN, "serve", "--port", p}, {"TAVRIN_HOME=" + other.path}, other.path + "/log");
    ASSERT_TRUE(test::wait_until([&] { return test::port_answers(daemon_port); }, 10000));
    tool_result r = tavrin({"host", "add", "srv", target, "--port", p});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not start the daemon on " + target + ": port 127.0.0.1:" + p +
                         " is already used by a tavrin daemon with another token; stop it or run `tavrin serve "
                         "--restart --port " + p + "`\n");
    EXPECT_TRUE(hosts().empty());
}

// A server whose tavrin is another version: the words say which side is
// behind, the one to update, and a server that gives no version is told as
// such. Nothing is recorded.
TEST_F(HostAdd, AVersionMismatchNamesTheSideToUpdate) {
    struct Case {
        std::string version_field;  // the answer's "version" member, if any
        std::string told;
    };
    const std::string ours = TAVRIN_VERSION;
    const std::vector<Case> cases = {
        {",\"version\":\"999.0.0\"", "tavrin on " + target + " is 999.0.0, this CLI is " + ours +
                                           "; update this machine with `tavrin update`"},
        {",\"version\":\"0.0.1\"", "tavrin on " + target + " is 0.0.1, this CLI is " + ours +
                                         "; update the server with `tavrin update` there"},
        {"", "tavrin on " + target + " did not say its version (this CLI is " + ours +
                 "); update the server with `tavrin update` there"},
    };
    std::filesystem::remove(bin + "/tavrin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.told);
        // The server's tavrin answers the daemon's start alone.
        spit(bin + "/tavrin", "#!/bin/sh\necho '{\"port\":" + std::to_string(daemon_port) +
                                  ",\"token\":\"t\"" + c.version_field + "}'\n");
        ::chmod((bin + "/tavrin").c_str(), 0755);
        tool_result r = tavrin({"host", "add", "srv", target, "--port", std::to_string(daemon_port)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: " + c.told + "\n");
        EXPECT_TRUE(hosts().empty());
    }
}

// The daemon a refused add started on the server is stopped again; one that
// was there before it stays. Nothing of the failed add is left here either:
// no record, no tunnel, no log.
TEST_F(HostAdd, AVersionMismatchStopsTheDaemonItStarted) {
    // The server's tavrin is the real one, saying another version.
    std::filesystem::remove(bin + "/tavrin");
    spit(bin + "/tavrin", "#!/bin/sh\nout=$('" TAVRIN_BIN "' \"$@\"); s=$?\n"
                          "printf '%s\\n' \"$out\" | sed 's/\"version\":\"[^\"]*\"/\"version\":\"999.0.0\"/'\nexit $s\n");
    ::chmod((bin + "/tavrin").c_str(), 0755);
    const std::string p = std::to_string(daemon_port);
    for (bool running_before : {false, true}) {
        SCOPED_TRACE(running_before);
        int before = 0;
        if (running_before) {
            tool_result ensured = test::run_tool({"serve", "--ensure", "--port", p}, {.home = server});
            ASSERT_EQ(ensured.status, 0) << ensured.err;
            before = std::stoi(slurp(server + "/serve-" + p + ".pid"));
        }
        tool_result r = tavrin({"host", "add", "srv", target, "--port", p});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is 999.0.0, this CLI is"), std::string::npos) << r.err;
        if (running_before) {
            EXPECT_TRUE(alive(before));
        } else {
            EXPECT_TRUE(test::wait_until([&] { return daemons.ours().empty(); }, 30000));
        }
        EXPECT_TRUE(hosts().empty());
        EXPECT_FALSE(std::filesystem::exists(client + "/tunnel-srv.log"));
    }
}

TEST_F(HostAdd, AddsOfOneNameAtOnceLeaveOneTunnelTheRecordedOne) {
    const std::vector<std::string> add{"host", "add", "dup", target, "--port", std::to_string(daemon_port)};
    std::vector<tool_result> results =
        test::run_tools_at_once({add, add, add}, {.home = client, .env = env(), .timeout_ms = 120000});
    int added = 0;
    for (const tool_result& r : results) {
        if (r.status == 0) {
            ++added;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("host 'dup' already exists; pass --force to replace it"), std::string::npos) << r.err;
    }
    EXPECT_EQ(added, 1);
    ASSERT_TRUE(host("dup"));
    std::vector<int> running = tunnels();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0], host("dup")->tunnel_pid);

    EXPECT_EQ(tavrin({"host", "rm", "dup"}).status, 0);
    EXPECT_TRUE(test::wait_until([&] { return tunnels().empty(); }, 10000));
}

TEST_F(HostAdd, ATunnelThatFailsLeavesNoRecord) {
    add_host();
    extra_env.push_back("TAVRIN_TEST_SSH_FAIL_TUNNEL=1");
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        std::vector<std::string> args{"host", "add", force ? "srv" : "other", target, "--port",
                                      std::to_string(daemon_port)};
        if (force) args.push_back("--force");
        tool_result r = tavrin(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ssh tunnel to " + target + " did not come up; see " + client + "/tunnel-" +
                             (force ? "srv" : "other") + ".log"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(hosts().empty());
}

// Whether the host record's tunnel carries `spec` on its command line.
bool tunnel_carries(const HostRecord& h, const std::string& spec) {
    std::vector<std::string> words = cmdline_words(h.tunnel_pid);
    return std::find(words.begin(), words.end(), spec) != words.end();
}

// The daemon's private end is what a host gets, whatever the server's state
// folder and whether its daemon serves in the background or in the
// foreground.
TEST_F(HostAdd, ThePrivateEndIsReachedForEveryStateFolderAndForAForegroundDaemon) {
    struct Case {
        std::string name;
        bool deep;
        bool foreground;
    };
    const std::vector<Case> cases = {
        {"deep", true, false},
        {"fg", false, true},
        {"deep-fg", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server = tmp.path + "/server-" + c.name;
        if (c.deep) server += "/" + std::string(60, 'd') + "/" + std::string(40, 'e');
        int port = test::free_port();
        // Stopped before the foreground daemon goes, with SIGTERM, so it
        // removes what it made.
        std::unique_ptr<background> fg;
        test::port_daemons stop{port, tmp.path};
        const std::string p = std::to_string(port);
        if (c.foreground) {
            // A home of its own: its socket folder must not land in ours.
            const std::string user_home = tmp.path + "/home-" + c.name;
            std::filesystem::create_directories(user_home);
            fg = std::make_unique<background>(std::vector<std::string>{TAVRIN_BIN, "serve", "--port", p},
                                              std::vector<std::string>{"TAVRIN_HOME=" + server, "HOME=" + user_home},
                                              tmp.path + "/fg-" + c.name + ".log");
            const std::string made = c.deep ? server + "/serve-" + p + ".sockpath" : server + "/serve-" + p + ".sock";
            ASSERT_TRUE(test::wait_until([&] { return test::exists(made); }, 10000));
        }
        tool_result r = tavrin({"host", "add", c.name, target, "--port", p});
        ASSERT_EQ(r.status, 0) << r.err;
        std::optional<HostRecord> h = host(c.name);
        ASSERT_TRUE(h);
        ASSERT_FALSE(h->remote_socket.empty());
        EXPECT_LT(h->remote_socket.size(), 108u);
        EXPECT_NE(r.out.find("\n  end      its private socket " + h->remote_socket + " (your account there only)\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(tunnel_carries(*h, "127.0.0.1:" + std::to_string(h->local_port) + ":" + h->remote_socket));
        tool_result cmd = tavrin({"-H", c.name, "secrets", "list"});
        EXPECT_EQ(cmd.status, 0) << cmd.err;
        EXPECT_EQ(cmd.out, "no secrets\n");
        tool_result ls = tavrin({"--json", "host", "ls"});
        EXPECT_NE(ls.out.find("\"end\":\"socket\""), std::string::npos) << ls.out;
        EXPECT_EQ(ls.err, "");
        ASSERT_EQ(tavrin({"host", "rm", c.name}).status, 0);
        EXPECT_TRUE(test::wait_until([&] { return tunnels().empty(); }, 10000));
    }
}

// A second sshd of our own on a free port: the test environment's settings
// and keys with some lines of the test's, reached as ssh://root@127.0.0.1:PORT
// with a known hosts file of its own.
class private_sshd {
public:
    explicit private_sshd(const std::string& dir, const std::string& extra_lines) : dir_(dir) {
        const std::string env = getenv_or("TAVRIN_TESTENV", "/tmp/tavrin-testenv") + "/ssh";
        port_ = test::free_port();
        std::string config;
        std::string base = slurp(env + "/sshd_config");
        for (size_t start = 0, nl; start < base.size(); start = nl + 1) {
            nl = base.find('\n', start);
            if (nl == std::string::npos) nl = base.size();
            std::string line = base.substr(start, nl - start);
            if (line.rfind("Port ", 0) == 0) line = "Port " + std::to_string(port_);
            if (line.rfind("PidFile ", 0) == 0) line = "PidFile " + dir + "/sshd.pid";
            config += line + "\n";
        }
        config += extra_lines;
        std::filesystem::create_directories(dir);
        spit(dir + "/sshd_config", config);
        std::string key = slurp(env + "/host_ed25519_key.pub");
        key = key.substr(0, key.find(' ', key.find(' ') + 1));
        spit(known_hosts(), "[127.0.0.1]:" + std::to_string(port_) + " " + key + "\n");
        tool_result r = test::run_cmd({"/usr/sbin/sshd", "-f", dir + "/sshd_config", "-E", log()});
        started_ = r.status == 0 && test::wait_until([&] { return pid() > 0 && test::port_answers(port_); }, 10000);
    }
    ~private_sshd() {
        if (pid() > 0) ::kill(pid(), SIGTERM);
    }
    bool started() const { return started_; }
    std::string target() const { return "ssh://root@127.0.0.1:" + std::to_string(port_); }
    std::string known_hosts() const { return dir_ + "/known_hosts"; }
    std::string log() const { return dir_ + "/sshd.log"; }

private:
    static std::string getenv_or(const char* name, const char* fallback) {
        const char* v = std::getenv(name);
        return v && *v ? v : fallback;
    }
    int pid() const {
        std::string text = chomped(slurp(dir_ + "/sshd.pid"));
        return text.empty() ? 0 : std::stoi(text);
    }
    std::string dir_;
    int port_ = 0;
    bool started_ = false;
};

// An sshd that refuses socket forwarding: the host gets the daemon's TCP
// port, works, and says so in `host add` and `host ls`.
TEST_F(HostAdd, AServerThatRefusesSocketForwardingGetsTheTcpEndAndSaysSo) {
    private_sshd sshd(tmp.path + "/sshd", "AllowStreamLocalForwarding no\n");
    ASSERT_TRUE(sshd.started()) << slurp(sshd.log());
    extra_env.push_back("TAVRIN_TEST_SSH_KNOWN_HOSTS=" + sshd.known_hosts());
    const std::string t = sshd.target(), p = std::to_string(daemon_port);
    const std::string warning = "tavrin: warning: host 'srv' reaches its daemon by TCP port 127.0.0.1:" + p + " on " +
                                t + ", which other users of that server can reach too\n";

    tool_result r = tavrin({"host", "add", "srv", t, "--port", p});
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<HostRecord> h = host("srv");
    ASSERT_TRUE(h);
    const std::string l = std::to_string(h->local_port);
    EXPECT_EQ(r.out, "host srv added (" + t + ")\n  daemon   127.0.0.1:" + l + " -> " + t + ":127.0.0.1:" + p +
                         "\n  end      its TCP port only (the sshd there refuses socket forwarding)\n"
                         "next: tavrin -H srv ls\n");
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(h->remote_socket, "");
    EXPECT_TRUE(tunnel_carries(*h, "127.0.0.1:" + l + ":127.0.0.1:" + p));
    // The socket was tried first and refused by that sshd.
    EXPECT_NE(slurp(sshd.log()).find("refused streamlocal port forward"), std::string::npos) << slurp(sshd.log());

    for (int i = 0; i < 3; ++i) {
        tool_result cmd = tavrin({"-H", "srv", "secrets", "list"});
        EXPECT_EQ(cmd.status, 0) << cmd.err;
        EXPECT_EQ(cmd.out, "no secrets\n");
    }
    tool_result ls = tavrin({"host", "ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.err, warning);
    EXPECT_NE(tavrin({"--json", "host", "ls"}).out.find("\"end\":\"tcp\""), std::string::npos);
    ASSERT_EQ(tavrin({"host", "rm", "srv"}).status, 0);
}

// A listener on 127.0.0.1 that takes connections into its backlog and never
// answers; closed at the end.
struct silent_listener {
    int fd = -1;
    int port = 0;
    silent_listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~silent_listener() {
        if (fd >= 0) ::close(fd);
    }
};

// A server whose daemon does not answer through the tunnel (its socket or
// port lead nowhere, or to something that never replies): `host add` fails
// and leaves no record and no tunnel.
TEST_F(HostAdd, ADaemonThatDoesNotAnswerThroughTheTunnelLeavesNothing) {
    silent_listener silent;
    ASSERT_GT(silent.port, 0);
    const std::string nowhere = tmp.path + "/nowhere";
    std::filesystem::create_directory(nowhere);
    std::filesystem::permissions(nowhere, std::filesystem::perms::owner_all);
    struct Case {
        std::string name;
        int port;
        std::string socket;
    };
    const std::vector<Case> cases = {
        {"a socket nothing serves", test::free_port(), nowhere + "/serve.sock"},
        {"a port nothing serves", test::free_port(), ""},
        {"a port that never answers", silent.port, ""},
    };
    std::filesystem::remove(bin + "/tavrin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string info = "{\"port\":" + std::to_string(c.port) + ",\"token\":\"" + std::string(32, 'a') +
                           "\",\"version\":\"" TAVRIN_VERSION "\"";
        if (!c.socket.empty()) info += ",\"socket\":\"" + c.socket + "\"";
        info += "}";
        spit(bin + "/tavrin", "#!/bin/sh\necho '" + info + "'\n");
        std::filesystem::permissions(bin + "/tavrin", std::filesystem::perms::owner_all);
        tool_result r = tavrin({"host", "add", "srv", target}, "", 120000);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("the daemon on " + target + " did not answer through the tunnel; see " + client +
                             "/tunnel-srv.log"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(hosts().empty());
        // A stopped ssh may first take its leave of a server that is slow to answer.
        EXPECT_TRUE(test::wait_until([&] { return tunnels().empty(); }, 30000));
    }
}

// --install runs a script of our own, served from a file, that puts the tool
// on the server's PATH and leaves a marker.
class HostInstall : public test::RemoteHost {
protected:
    std::string script = tmp.path + "/install.sh";
    std::string marker = tmp.path + "/installed";

    void SetUp() override {
        test::RemoteHost::SetUp();
        if (IsSkipped()) return;
        // The server's PATH starts without the tool; the script puts it there.
        std::filesystem::remove(bin + "/tavrin");
        spit(script, "ln -s '" TAVRIN_BIN "' '" + bin + "/tavrin' && touch '" + marker + "'\n");
        extra_env = {"TAVRIN_INSTALL_URL=file://" + script};
    }
    std::string digest_of_script() {
        tool_result r = test::run_cmd({"sha256sum", script});
        return r.out.substr(0, 64);
    }
    tool_result add(bool json = false) {
        std::vector<std::string> args{"host", "add", "srv", target, "--port", std::to_string(daemon_port), "--install"};
        if (json) args.insert(args.begin(), "--json");
        return tavrin(args);
    }
};

TEST_F(HostInstall, RunsTheScriptOnlyWhenItsDigestMatches) {
    if (test::run_cmd({"sh", "-c", "command -v curl"}).status != 0) GTEST_SKIP() << "needs curl";
    extra_env.push_back("TAVRIN_INSTALL_SHA256=" + std::string(64, '0'));
    tool_result wrong = add();
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("install failed: install script digest mismatch"), std::string::npos) << wrong.err;
    EXPECT_FALSE(test::exists(marker));
    EXPECT_EQ(ssh_runs().size(), 2u);  // the probe and the install

    extra_env.back() = "TAVRIN_INSTALL_SHA256=" + digest_of_script();
    std::filesystem::remove(ssh_log);
    tool_result r = add(true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::exists(marker));
    EXPECT_EQ(r.out.rfind("installing tavrin on " + target + "\n{\"name\":\"srv\",", 0), 0u) << r.out;
    EXPECT_EQ(ssh_runs().size(), 7u);  // probe, install, probe, probe, ensure, tunnel, the config's forwards
    EXPECT_EQ(host("srv")->remote_bin, bin + "/tavrin");
}

TEST_F(HostInstall, WithoutADigestNothingIsFetched) {
    extra_env.push_back("TAVRIN_INSTALL_SHA256=");
    tool_result r = add();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("install failed: no install digest is configured"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ssh_runs().size(), 1u);
    EXPECT_FALSE(test::exists(marker));
}

// A listener on 127.0.0.1 at `port` that a process started next inherits;
// connections of a tunnel that held the port before may still linger.
int inheritable_listener(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

class Hosts : public test::RemoteHost {};

TEST_F(Hosts, ListShowsStatesAndTheCurrentMark) {
    tool_result none = tavrin({"host", "ls"});
    EXPECT_EQ(none.out, "no remote hosts; add one with `tavrin host add prod user@server`\n");
    EXPECT_EQ(tavrin({"--json", "host", "ls"}).out, "[]\n");

    add_host();
    HostRecord srv = *host("srv");
    // A host by address whose daemon is not running.
    HostRecord ext;
    ext.name = "ext";
    ext.local_port = test::free_port();
    ext.remote_port = ext.local_port;
    ext.token = "t";
    boost::json::array all{srv.to_json(), ext.to_json()};
    spit(client + "/hosts.json", boost::json::serialize(all));
    ASSERT_EQ(tavrin({"host", "use", "srv"}).status, 0);

    const std::string l = std::to_string(srv.local_port), e = std::to_string(ext.local_port);
    EXPECT_EQ(tavrin({"--json", "host"}).out,
              "[{\"name\":\"srv\",\"target\":\"" + target + "\",\"state\":\"connected\",\"port\":" + l +
                  ",\"current\":true,\"end\":\"socket\"},{\"name\":\"ext\",\"target\":\"\",\"state\":"
                  "\"external\",\"port\":" + e + ",\"current\":false,\"end\":\"address\"}]\n");
    tool_result table = tavrin({"host", "list"});
    EXPECT_NE(table.out.find("*srv"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(" ext  -"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.rfind("NAME", 0), 0u);

    ::kill(srv.tunnel_pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !test::port_answers(srv.local_port); }, 30000));
    EXPECT_NE(tavrin({"--json", "host", "ls"}).out.find("\"state\":\"down\""), std::string::npos);
    // Another program that took the dead tunnel's port is no tunnel.
    int other = inheritable_listener(srv.local_port);
    ASSERT_GE(other, 0);
    EXPECT_NE(tavrin({"--json", "host", "ls"}).out.find("\"state\":\"down\""), std::string::npos);
    ::close(other);
}

TEST_F(Hosts, RemoveSignalsOnlyTheTunnelThatHoldsItsForward) {
    // Three records whose pids are decoys: one carries the record's forward
    // on its command line and holds the listener of its port, one carries
    // the forward without the listener, one holds the listener without the
    // forward. Only the first is the host's tunnel.
    struct Decoy {
        std::string name;
        bool spec, listener;
        bool signalled;
    };
    const std::vector<Decoy> decoys = {
        {"a", true, true, true}, {"b", true, false, false}, {"c", false, true, false}};
    boost::json::array all;
    std::vector<std::unique_ptr<background>> running;
    for (const Decoy& d : decoys) {
        HostRecord h;
        h.name = d.name;
        h.target = target;
        h.local_port = test::free_port();
        h.remote_port = 7373;
        std::string words = d.spec ? "127.0.0.1:" + std::to_string(h.local_port) + ":127.0.0.1:7373" : "-";
        int fd = d.listener ? inheritable_listener(h.local_port) : -1;
        ASSERT_EQ(d.listener, fd >= 0);
        running.push_back(std::make_unique<background>(
            std::vector<std::string>{"sh", "-c", "sleep 60; :", "-L", words}, std::vector<std::string>{},
            tmp.path + "/" + d.name + ".log"));
        if (fd >= 0) ::close(fd);
        h.tunnel_pid = running.back()->pid();
        all.push_back(h.to_json());
    }
    ASSERT_TRUE(test::wait_until([&] {
        return std::all_of(running.begin(), running.end(), [](auto& b) { return alive(b->pid()); });
    }, 30000));
    spit(client + "/hosts.json", boost::json::serialize(all));
    spit(client + "/current-host", "a");

    tool_result r = tavrin({"host", "rm", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed host a\n");
    EXPECT_EQ(slurp(client + "/current-host"), "local");
    EXPECT_EQ(tavrin({"--json", "host", "rm", "b"}).out, "{\"removed\":\"b\"}\n");
    EXPECT_EQ(tavrin({"host", "rm", "c"}).status, 0);
    for (size_t k = 0; k < decoys.size(); ++k) {
        SCOPED_TRACE(decoys[k].name);
        if (decoys[k].signalled)
            EXPECT_TRUE(running[k]->wait(30000).has_value());
        else
            EXPECT_TRUE(alive(running[k]->pid()));
    }
    EXPECT_TRUE(hosts().empty());

    tool_result missing = tavrin({"host", "rm", "a"});
    EXPECT_EQ(missing.status, 4);
    EXPECT_NE(missing.err.find("no such host 'a'"), std::string::npos);
}

TEST_F(Hosts, UseAndCurrentWithLocal) {
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::vector<Step> steps = {
        {{"host", "current"}, 0, "local\n"},
        {{"--json", "host", "current"}, 0, "{\"current\":\"local\",\"local\":true}\n"},
        {{"host", "use", "local"}, 0, "now using this machine\n"},
        {{"host", "use", "nowhere"}, 4, ""},
        {{"host", "current"}, 0, "local\n"},
        {{"--json", "host", "use", "local"}, 0, "{\"current\":\"local\"}\n"},
        {{"host", "use"}, 2, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::PrintToString(s.args));
        tool_result r = tavrin(s.args);
        EXPECT_EQ(r.status, s.status) << r.err;
        EXPECT_EQ(r.out, s.out);
    }
    EXPECT_EQ(slurp(client + "/current-host"), "local");

    add_host();
    EXPECT_EQ(tavrin({"host", "switch", "srv"}).out, "now using host srv; `tavrin host use local` goes back\n");
    EXPECT_EQ(tavrin({"--json", "host", "current"}).out, "{\"current\":\"srv\",\"local\":false}\n");
}

}  // namespace
}  // namespace tavrin
