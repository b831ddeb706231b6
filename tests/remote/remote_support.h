// Shared by the remote tests: processes found by their command lines, a
// state directory on "the server" (the test sshd on this machine) and one
// here, with the ssh wrapper's knobs set for each run of the tool.
#pragma once

#include "remote/frame_client.h"
#include "store/records.h"
#include "support/fixtures.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <filesystem>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace tavrin::test {

// Stops, at the end of a test, every daemon of the port that the test's
// commands started: with SIGTERM first, so that each removes its socket
// (and the folder of its own that a deep state directory gives it), then
// with SIGKILL whatever is left after a while. Only daemons whose state
// directory lies under the test's folder `under` are the test's: a port
// the test picked may be another test's by now, and so its daemon.
struct port_daemons {
    int port;
    std::string under;
    std::vector<int> ours() const {
        const std::string home = "TAVRIN_HOME=" + under + "/";
        std::vector<int> pids;
        for (int pid : pids_with_words({"serve", "--port", std::to_string(port)})) {
            const std::string environ = slurp("/proc/" + std::to_string(pid) + "/environ");
            if (environ.starts_with(home) || environ.find(std::string(1, '\0') + home) != std::string::npos)
                pids.push_back(pid);
        }
        return pids;
    }
    ~port_daemons() {
        for (int pid : ours()) ::kill(pid, SIGTERM);
        wait_until([&] { return ours().empty(); }, 10000);
        for (int pid : ours()) ::kill(pid, SIGKILL);
    }
};

// Alive and not a zombie.
inline bool alive(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return !stat.empty() && paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A daemon of the user nobody in the foreground on `port`, holding `token`
// (from a state directory and a copy of the tool under `dir`, which must be
// reachable for nobody). Null when this machine cannot run one: not root, no
// user nobody, no setpriv.
// With `in_background`, it runs as a background daemon does
// (`serve --daemon`).
inline std::unique_ptr<background> foreign_daemon(const std::string& dir, const std::string& token, int port,
                                                  bool in_background = false) {
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody || ::access("/usr/bin/setpriv", X_OK) != 0) return nullptr;
    std::filesystem::create_directories(dir + "/state");
    spit(dir + "/state/serve-token", token);
    std::filesystem::copy_file(TAVRIN_BIN, dir + "/tavrin");
    for (const std::string& path : {dir, dir + "/state", dir + "/state/serve-token", dir + "/tavrin"})
        if (::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return nullptr;
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                  "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", dir + "/tavrin",
                                  "serve"};
    if (in_background) argv.push_back("--daemon");
    argv.insert(argv.end(), {"--port", std::to_string(port)});
    auto daemon = std::make_unique<background>(std::move(argv), std::vector<std::string>{"TAVRIN_HOME=" + dir + "/state"},
                                               dir + "/daemon.log");
    if (!wait_until([&] { return port_answers(port); }, 10000)) return nullptr;
    return daemon;
}

// The text without its trailing line ends.
inline std::string chomped(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The live processes on the server whose environment carries this test's
// server directory and whose program is `name`.
inline std::vector<int> server_processes(const std::string& server, const std::string& name) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (chomped(slurp("/proc/" + pid + "/comm")) != name || !alive(std::stoi(pid))) continue;
        const std::string environ = slurp("/proc/" + pid + "/environ");
        if (environ.find(std::string("TAVRIN_HOME=") + server + '\0') != std::string::npos) out.push_back(std::stoi(pid));
    }
    return out;
}

// The server's engine behind a gate for one of its commands (`verb`: "cp",
// "commit"): that command waits for the file `go` in `dir` (after writing
// `started`), and writes `done` once the real engine's command has ended.
// Everything else passes straight through.
inline void gate_server_engine(const std::string& bin, const std::string& dir, const std::string& verb) {
    const std::string name = engine_name();
    spit(bin + "/" + name,
         "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = " + verb + " ] || continue\n"
         "  : > '" + dir + "/started'\n"
         "  while [ ! -e '" + dir + "/go' ]; do sleep 0.05; done\n"
         "  PATH=${PATH#*:} " + name + " \"$@\"; s=$?; : > '" + dir + "/done'; exit $s\ndone\n"
         "PATH=${PATH#*:} exec " + name + " \"$@\"\n");
    ::chmod((bin + "/" + name).c_str(), 0755);
}

// A client state directory here and a server one reached over the test sshd
// (its TAVRIN_HOME sent by the ssh wrapper), the server's PATH holding a link
// to the tool under test, and every ssh argument vector logged.
class RemoteHost : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string client = tmp.path + "/client";
    std::string server = tmp.path + "/server";
    std::string bin = tmp.path + "/bin";
    std::string ssh_log = tmp.path + "/ssh.log";
    std::string target = get_env_or("TAVRIN_TEST_SSH_TARGET", "testenv-root");
    int daemon_port = free_port();
    port_daemons daemons{daemon_port, tmp.path};
    std::vector<std::string> extra_env;

    static std::string get_env_or(const char* name, const char* fallback) {
        const char* v = std::getenv(name);
        return v && *v ? v : fallback;
    }

    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        std::filesystem::create_directories(bin);
        std::filesystem::create_symlink(TAVRIN_BIN, bin + "/tavrin");
    }

    void TearDown() override {
        // Every ssh of this test carries the server directory in its SetEnv.
        for (int pid : pids_with_words({"SetEnv=TAVRIN_HOME=" + server + " TAVRIN_TEST_PATH=" + bin}))
            ::kill(pid, SIGKILL);
    }

    // The ssh tunnels of this test's hosts (its ssh runs carry its own server
    // directory), whatever started them.
    std::vector<int> tunnels() const {
        return pids_with_words({"-L", "SetEnv=TAVRIN_HOME=" + server + " TAVRIN_TEST_PATH=" + bin});
    }

    std::vector<std::string> env() const {
        std::vector<std::string> e{"TAVRIN_TEST_SSH_LOG=" + ssh_log, "TAVRIN_TEST_SERVER_HOME=" + server,
                                   "TAVRIN_TEST_SERVER_PATH=" + bin};
        e.insert(e.end(), extra_env.begin(), extra_env.end());
        return e;
    }

    tool_result tavrin(const std::vector<std::string>& args, const std::string& input = "", int timeout_ms = 300000) {
        return run_tool(args, {.home = client, .input = input, .env = env(), .timeout_ms = timeout_ms});
    }

    // `host add NAME TARGET --port <the test's daemon port>`, which must work.
    void add_host(const std::string& name = "srv") {
        tool_result r = tavrin({"host", "add", name, target, "--port", std::to_string(daemon_port)});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Each logged ssh run, its words after the program name.
    std::vector<std::vector<std::string>> ssh_runs() const {
        std::vector<std::vector<std::string>> runs;
        std::string text = slurp(ssh_log);
        for (size_t start = 0, nl; start < text.size(); start = nl + 1) {
            nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            std::vector<std::string> words;
            std::string line = text.substr(start, nl - start);
            for (size_t s = 0, e; s < line.size(); s = e + 1) {
                e = line.find('\x1f', s);
                if (e == std::string::npos) e = line.size();
                words.push_back(line.substr(s, e - s));
            }
            runs.push_back(words);
        }
        return runs;
    }

    std::vector<HostRecord> hosts() const {
        std::vector<HostRecord> out;
        std::string text = slurp(client + "/hosts.json");
        if (text.empty()) return out;
        boost::json::value all = boost::json::parse(text);
        for (const auto& v : all.as_array()) out.push_back(HostRecord::from_json(v));
        return out;
    }

    std::optional<HostRecord> host(const std::string& name) const {
        for (const HostRecord& h : hosts())
            if (h.name == name) return h;
        return std::nullopt;
    }
};

}  // namespace tavrin::test
