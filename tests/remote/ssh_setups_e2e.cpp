// The remote road under ssh set-ups that users have: lines of their own ssh
// config (ciphers, StdinNull, ControlMaster), a key with a forced command,
// and the daemon started through `ssh -t`. Each config is the test's own file,
// handed to the test environment's ssh wrapper by a wrapper in front of it;
// servers that must differ from the shared one are sshds of the test's own.
#include "remote/remote_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace tavrin {
namespace {

using test::alive;
using test::background;
using test::server_processes;
using test::cmdline_words;
using test::slurp;
using test::spit;
using test::tool_result;
using test::chomped;

std::string testenv() {
    const char* dir = std::getenv("TAVRIN_TESTENV");
    return dir && *dir ? dir : "/tmp/tavrin-testenv";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

bool has_word(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// An sshd of the test's own on a free port: the shared server's settings
// (host key, HOME and PATH of the session, accepted variables) with its own
// authorized keys and `server_lines` first, which win over the shared ones.
struct private_sshd {
    int port = test::free_port();
    std::unique_ptr<background> process;

    private_sshd(const std::string& dir, const std::string& server_lines, const std::string& authorized_keys) {
        std::filesystem::create_directories(dir);
        spit(dir + "/authorized_keys", authorized_keys);
        ::chmod((dir + "/authorized_keys").c_str(), 0600);
        std::string config = server_lines + "\nPort " + std::to_string(port) + "\nPidFile " + dir +
                             "/sshd.pid\nAuthorizedKeysFile " + dir + "/authorized_keys\n";
        std::istringstream shared(slurp(testenv() + "/ssh/sshd_config"));
        for (std::string line; std::getline(shared, line);) {
            const std::string key = line.substr(0, line.find(' '));
            if (key != "Port" && key != "PidFile" && key != "AuthorizedKeysFile") config += line + "\n";
        }
        spit(dir + "/sshd_config", config);
        process = std::make_unique<background>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-f", dir + "/sshd_config", "-E", dir + "/sshd.log"},
            std::vector<std::string>{}, dir + "/sshd.out");
        test::wait_until([&] { return test::port_answers(port); }, 20000);
    }
};

// One ssh set-up of a user: lines of their ssh config, and a server of its own
// when the shared one cannot show the case (`server_lines`, or a forced
// command for the key that logs in).
struct ssh_setup {
    const char* name;
    const char* client_lines;  // "{tmp}" is the test's folder
    bool own_server;
    const char* server_lines;
    const char* forced_command;  // a script's text; empty: none
    const char* tunnel_form;     // the first word of the tunnel that stays: "-T" (a session) or "-N"
};

// Named by its case in test output.
void PrintTo(const ssh_setup& setup, std::ostream* out) { *out << setup.name; }

// Runs whatever the tool asks of the server, so host add works, and anything
// else not: it says so and ends, as a key kept for one program does.
constexpr const char* kForcedRefuses = R"(#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
  *tavrin*) exec sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac
echo "this key runs tavrin only" >&2
exit 1
)";

// As above, but anything else is swallowed in silence for as long as the
// connection lives: the session stays up, and its command is not ours.
constexpr const char* kForcedSwallows = R"(#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
  *tavrin*) exec sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac
exec cat >/dev/null
)";

// The user's ssh config is a file of the test's own.
class UsersConfig : public test::RemoteHost {
protected:
    std::string wrappers = tmp.path + "/ssh-wrapper";
    std::string config = tmp.path + "/ssh_config";

    // The tool's ssh and scp find the test's config: a wrapper first on PATH
    // hands it to the environment's wrapper, whose own -F comes first and so
    // gives way to this one.
    void use_config(const std::string& text) {
        spit(config, text + "\nHost *\nInclude " + testenv() + "/ssh/ssh_config\n");
        for (const char* program : {"ssh", "scp"}) {
            const std::string path = wrappers + "/" + program;
            spit(path, "#!/bin/sh\nexec '" + testenv() + "/bin/" + program + "' -F '" + config + "' \"$@\"\n");
            ::chmod(path.c_str(), 0755);
        }
        const char* path = std::getenv("PATH");
        extra_env.push_back("PATH=" + wrappers + ":" + (path ? path : ""));
    }
};

class SshSetups : public UsersConfig, public ::testing::WithParamInterface<ssh_setup> {
protected:
    std::unique_ptr<private_sshd> own;

    // A key pair of the test's own, a server that takes only it (with the
    // forced command when there is one), and a config entry that reaches
    // that server with it.
    std::string own_server_lines(const ssh_setup& setup) {
        const std::string key = tmp.path + "/key";
        tool_result made = test::run_cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tavrin-test", "-f", key});
        EXPECT_EQ(made.status, 0) << made.err;
        std::string authorized = chomped(slurp(key + ".pub")) + "\n";
        if (*setup.forced_command) {
            const std::string script = tmp.path + "/forced";
            spit(script, setup.forced_command);
            ::chmod(script.c_str(), 0755);
            authorized = "command=\"" + script + "\" " + authorized;
        }
        own = std::make_unique<private_sshd>(tmp.path + "/sshd", setup.server_lines, authorized);
        const std::string host_key = chomped(slurp(testenv() + "/ssh/host_ed25519_key.pub"));
        spit(tmp.path + "/known_hosts", "[127.0.0.1]:" + std::to_string(own->port) + " " +
                                             host_key.substr(0, host_key.rfind(' ')) + "\n");
        target = "tavrin-own";
        return "Host tavrin-own\n  HostName 127.0.0.1\n  Port " + std::to_string(own->port) +
               "\n  User root\n  IdentityFile " + key + "\n  UserKnownHostsFile " + tmp.path + "/known_hosts\n";
    }
};

// Host add works, the tunnel takes the form the set-up allows and keeps it
// (one ssh for several commands), nothing in its words overrides the user's
// config, and after host rm nothing of it is left: no ssh of the tunnel, no
// listener on its port (a ControlMaster of the user's holding the forward
// would be one), no session command on the server.
TEST_P(SshSetups, TheRoadWorksAndLeavesNothing) {
    const ssh_setup& setup = GetParam();
    std::string lines = replaced(setup.client_lines, "{tmp}", tmp.path) + "\n";
    if (setup.own_server) lines += own_server_lines(setup);
    use_config(lines);
    if (setup.own_server) { ASSERT_TRUE(own && test::port_answers(own->port)); }

    tool_result added = tavrin({"host", "add", "h", target, "--port", std::to_string(daemon_port)}, "", 120000);
    ASSERT_EQ(added.status, 0) << added.err << slurp(client + "/tunnel-h.log");
    std::optional<HostRecord> h = host("h");
    ASSERT_TRUE(h);
    ASSERT_GT(h->tunnel_pid, 0);
    const int tunnel = h->tunnel_pid;
    const std::vector<std::string> words = cmdline_words(tunnel);
    EXPECT_TRUE(has_word(words, setup.tunnel_form)) << setup.name;
    EXPECT_TRUE(has_word(words, "ControlPath=none"));
    for (const auto& run : ssh_runs())
        for (const std::string& word : run) EXPECT_EQ(word.find("Ciphers"), std::string::npos) << word;

    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        tool_result r = tavrin({"-H", "h", "secrets", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "no secrets\n");
        // The same tunnel served every command: it did not end and come back.
        EXPECT_EQ(host("h")->tunnel_pid, tunnel);
        EXPECT_TRUE(alive(tunnel));
    }
    tool_result ls = tavrin({"-H", "h", "ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(host("h")->tunnel_pid, tunnel);

    ASSERT_EQ(tavrin({"host", "rm", "h"}).status, 0);
    EXPECT_TRUE(test::wait_until([&] { return !alive(tunnel) && tunnels().empty(); }, 30000));
    EXPECT_TRUE(test::wait_until([&] { return !test::port_answers(h->local_port); }, 30000));
    EXPECT_TRUE(test::wait_until([&] { return server_processes(server, "cat").empty(); }, 30000));
}

INSTANTIATE_TEST_SUITE_P(
    UsersSshConfigs, SshSetups,
    ::testing::Values(
        // A server that speaks only a cipher ssh leaves out by default, reached
        // through the user's line that adds it.
        ssh_setup{"ciphers", "Ciphers +aes256-cbc", true, "Ciphers aes256-cbc", "", "-T"},
        // ssh gives the session no input: it would end at once.
        ssh_setup{"stdin_null", "StdinNull yes", false, "", "", "-N"},
        ssh_setup{"control_master",
                  "ControlMaster auto\nControlPath {tmp}/cm-%C\nControlPersist 60", false, "", "", "-T"},
        ssh_setup{"forced_command_refuses", "", true, "", kForcedRefuses, "-N"},
        ssh_setup{"forced_command_swallows", "", true, "", kForcedSwallows, "-N"}),
    [](const ::testing::TestParamInfo<ssh_setup>& info) { return std::string(info.param.name); });

// Lines of a user's config that would change what an ssh run does: a
// terminal forced on every session, a command of its own for the server, a
// local command whose output shows up among ours. The tool's own runs (the
// probe, the daemon's start, the transfers, their clean-up) say on their
// command line what they need, so host add, exec, push and pull work as
// without these lines, print nothing of them, end, and leave nothing on the
// server.
TEST_F(UsersConfig, LinesThatWouldChangeTheToolsOwnRunsDoNot) {
    use_config("Host *\n  RequestTTY force\n  RemoteCommand echo from-remote-command\n"
               "  PermitLocalCommand yes\n  LocalCommand echo from-local-command\n");
    tool_result added = tavrin({"host", "add", "h", target, "--port", std::to_string(daemon_port)}, "", 120000);
    ASSERT_EQ(added.status, 0) << added.err << slurp(client + "/tunnel-h.log");
    EXPECT_EQ(added.out.find("from-"), std::string::npos) << added.out;
    EXPECT_EQ(host("h")->remote_bin, bin + "/tavrin");

    const std::string box = test::unique_name("cfg");
    struct remove_box {
        std::string name;
        ~remove_box() { test::engine({"rm", "-f", "-v", "tavrin-" + name}); }
    } made{box};
    tool_result r = tavrin({"-H", "h", "create", "--name", box});
    ASSERT_EQ(r.status, 0) << r.err;
    spit(tmp.path + "/small.txt", "small\n");
    r = tavrin({"--json", "-H", "h", "push", box, tmp.path + "/small.txt", "/data/home/small.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"pushed\":\"" + tmp.path + "/small.txt\"}\n");
    r = tavrin({"-H", "h", "pull", box, "/data/home/small.txt", tmp.path + "/back.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pulled " + box + ":/data/home/small.txt\n");
    EXPECT_EQ(slurp(tmp.path + "/back.txt"), "small\n");
    r = tavrin({"-H", "h", "exec", box, "--", "cat", "/data/home/small.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "small\n");
    EXPECT_EQ(r.err, "");
    // The transfers' folders on the server are gone.
    for (const auto& run : ssh_runs())
        for (const std::string& word : run) {
            size_t at = word.find("'/tmp/tavrin-pu");
            if (at == std::string::npos) continue;
            const std::string folder = word.substr(at + 1, word.find('\'', at + 1) - at - 1);
            EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
        }
}

// The server's processes of this test (its state directory in their
// environment) that hold an agent's socket.
std::vector<int> server_agent_holders(const std::string& server) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environ = std::string(1, '\0') + slurp("/proc/" + pid + "/environ");
        if (environ.find(std::string(1, '\0') + "TAVRIN_HOME=" + server + '\0') == std::string::npos) continue;
        if (environ.find(std::string(1, '\0') + "SSH_AUTH_SOCK=") != std::string::npos) out.push_back(std::stoi(pid));
    }
    return out;
}

// A user whose config forwards the agent (and X11) to every host, with an
// agent that holds a key: the tool's tunnel and its own ssh runs carry
// neither, so no process of the server account ever holds the agent, for
// as long as the tunnel lives and while commands and transfers run.
TEST_F(UsersConfig, AForwardedAgentOfTheUsersConfigNeverReachesTheServer) {
    const std::string key = tmp.path + "/agent-key", sock = tmp.path + "/agent.sock";
    ASSERT_EQ(test::run_cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
    background agent({"ssh-agent", "-D", "-a", sock}, {}, tmp.path + "/agent.log");
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(sock); }, 20000));
    tool_result added_key = test::run_cmd({"ssh-add", key}, {.env = {"SSH_AUTH_SOCK=" + sock}});
    ASSERT_EQ(added_key.status, 0) << added_key.err;
    extra_env.push_back("SSH_AUTH_SOCK=" + sock);
    use_config("Host *\n  ForwardAgent yes\n  ForwardX11 yes\n");

    tool_result added = tavrin({"host", "add", "h", target, "--port", std::to_string(daemon_port)}, "", 120000);
    ASSERT_EQ(added.status, 0) << added.err << slurp(client + "/tunnel-h.log");
    const std::string box = test::unique_name("agent");
    struct remove_box {
        std::string name;
        ~remove_box() { test::engine({"rm", "-f", "-v", "tavrin-" + name}); }
    } made{box};
    ASSERT_EQ(tavrin({"-H", "h", "create", "--name", box}).status, 0);
    // Looked at all along while the tool works through the host.
    std::atomic<bool> stop{false};
    std::set<int> holders;
    std::mutex seen;
    std::thread watch([&] {
        while (!stop) {
            for (int pid : server_agent_holders(server)) {
                std::lock_guard<std::mutex> lock(seen);
                holders.insert(pid);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    spit(tmp.path + "/small.txt", "small\n");
    EXPECT_EQ(tavrin({"-H", "h", "push", box, tmp.path + "/small.txt", "/data/home/small.txt"}).status, 0);
    EXPECT_EQ(tavrin({"-H", "h", "pull", box, "/data/home/small.txt", tmp.path + "/back.txt"}).status, 0);
    tool_result r = tavrin({"-H", "h", "exec", box, "--", "sh", "-c", "echo ${SSH_AUTH_SOCK:-none}"});
    EXPECT_EQ(r.status, 0) << r.err;
    stop = true;
    watch.join();
    EXPECT_TRUE(holders.empty()) << holders.size() << " server processes held the agent";
    EXPECT_TRUE(server_agent_holders(server).empty());
    EXPECT_TRUE(alive(host("h")->tunnel_pid));
}

// A forward of the user's config cannot be left out of the tunnel's ssh
// without its own: host add names the line, when the tunnel cannot come up
// because of it and when it comes up holding it.
TEST_F(UsersConfig, AForwardTheTunnelCannotAvoidIsNamed) {
    const int port = test::free_port();
    use_config("Host *\n  LocalForward 127.0.0.1:" + std::to_string(port) + " 127.0.0.1:9\n");
    const std::string line = "LocalForward [127.0.0.1]:" + std::to_string(port) + " [127.0.0.1]:9";
    {
        test::held_port taken(port);
        ASSERT_GE(taken.fd, 0);
        tool_result r = tavrin({"host", "add", "h", target, "--port", std::to_string(daemon_port)}, "", 120000);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("did not come up"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_FALSE(host("h"));
    }
    tool_result r = tavrin({"host", "add", "h", target, "--port", std::to_string(daemon_port)}, "", 120000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tavrin: warning: the tunnel of host 'h' also opens what your ssh config forwards for " +
                         target + " (" + line + ")"),
              std::string::npos)
        << r.err;
    r = tavrin({"-H", "h", "secrets", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Where the process's descriptor points; empty when it cannot be read.
std::string descriptor_target(int pid, int fd) {
    std::error_code ec;
    std::filesystem::path p =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : p.string();
}

// /proc/PID/stat: the session id and the controlling terminal (0: none).
std::pair<long, long> session_and_terminal(int pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, group = 0, session = 0, terminal = 0;
    rest >> state >> ppid >> group >> session >> terminal;
    return {session, terminal};
}

class ServeOverTerminal : public test::RemoteHost, public ::testing::WithParamInterface<const char*> {
protected:
    std::string pid_file() const { return server + "/serve-" + std::to_string(daemon_port) + ".pid"; }
    int daemon_pid() const {
        std::string text = chomped(slurp(pid_file()));
        return text.empty() ? 0 : std::stoi(text);
    }
    tool_result over_ssh(const std::vector<std::string>& ssh_words, const std::string& serve_words) {
        std::vector<std::string> argv{"ssh"};
        argv.insert(argv.end(), ssh_words.begin(), ssh_words.end());
        argv.push_back(target);
        argv.push_back("'" + bin + "/tavrin' serve " + serve_words + " --port " + std::to_string(daemon_port));
        return test::run_cmd(argv, {.env = env()});
    }
};

// `serve --ensure` or `--restart` typed through `ssh -tt` (a terminal on the
// server that goes when ssh ends) leaves a daemon that outlives the terminal:
// in a session of its own, with no terminal and none of its descriptors.
TEST_P(ServeOverTerminal, LeavesADaemonWhenTheTerminalGoes) {
    const std::string mode = GetParam();
    int old_daemon = 0;
    if (mode == "--restart") {
        ASSERT_EQ(over_ssh({"-o", "BatchMode=yes"}, "--ensure").status, 0);
        old_daemon = daemon_pid();
        ASSERT_GT(old_daemon, 0);
    }
    tool_result r = over_ssh({"-tt", "-o", "BatchMode=yes"}, mode);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(mode == "--ensure" ? "serving on 127.0.0.1:" : "restarted the tavrin daemon on"),
              std::string::npos)
        << r.out;
    const int daemon = daemon_pid();
    ASSERT_GT(daemon, 0);
    EXPECT_NE(daemon, old_daemon);
    // Nothing ties it to the terminal that was there: the hang-up of that
    // terminal cannot reach it.
    auto [session, terminal] = session_and_terminal(daemon);
    EXPECT_EQ(session, daemon);
    EXPECT_EQ(terminal, 0);
    EXPECT_EQ(descriptor_target(daemon, 0), "/dev/null");
    EXPECT_EQ(descriptor_target(daemon, 1), server + "/serve.log");
    EXPECT_EQ(descriptor_target(daemon, 2), server + "/serve.log");
    // Well after ssh and its terminal are gone the same daemon answers: a
    // second ensure finds it and starts nothing.
    ::usleep(1500 * 1000);
    EXPECT_TRUE(alive(daemon));
    tool_result again = over_ssh({"-o", "BatchMode=yes"}, "--ensure");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(daemon_pid(), daemon);
    EXPECT_TRUE(alive(daemon));
}

INSTANTIATE_TEST_SUITE_P(EnsureAndRestart, ServeOverTerminal, ::testing::Values("--ensure", "--restart"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param + 2);
                         });

}  // namespace
}  // namespace tavrin
