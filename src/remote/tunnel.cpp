#include "remote/tunnel.h"

#include "cli/error.h"
#include "cli/text.h"
#include "engine/state.h"
#include "ports/probes.h"
#include "remote/daemon_files.h"
#include "store/hosts.h"
#include "store/state_dir.h"

namespace tavrin {

namespace {

constexpr int kCloseWaitSleeps = 50;
constexpr int kCloseWaitMs = 100;
constexpr int kUpWaitRounds = 100;
constexpr int kUpWaitMs = 100;

std::string tunnel_log(const std::string& name) { return path_join(tavrin_home(), "tunnel-" + name + ".log"); }

bool cmdline_has_word(std::string_view cmdline, std::string_view word) {
    for (;;) {
        size_t end = cmdline.find('\0');
        if (cmdline.substr(0, end) == word) return true;
        if (end == std::string_view::npos) return false;
        cmdline.remove_prefix(end + 1);
    }
}

}  // namespace

std::string forward_spec(const HostRecord& host) {
    const std::string local = "127.0.0.1:" + std::to_string(host.local_port) + ":";
    // The daemon's socket is reachable for its own account only; its TCP port
    // is for whoever holds it, which another user can do while it is down.
    if (!host.remote_socket.empty()) return local + host.remote_socket;
    return local + "127.0.0.1:" + std::to_string(host.remote_port);
}

std::vector<std::string> tunnel_args(const HostRecord& host) {
    return {"-N", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=30",
            "-o", "StrictHostKeyChecking=accept-new", "-L", forward_spec(host), host.target};
}

void refuse_option_target(const std::string& target) {
    std::string trimmed = trim_space(target);
    if (!trimmed.empty() && trimmed.front() == '-') throw Failed(1, "bad ssh target '" + target + "'");
}

rt::task<bool> tunnel_is_running(HostRecord host) {
    if (host.tunnel_pid < 1) co_return false;
    bool alive = co_await pid_alive(host.tunnel_pid);
    if (!alive) co_return false;
    std::optional<std::string> cmdline = co_await read_text("/proc/" + std::to_string(host.tunnel_pid) + "/cmdline");
    co_return cmdline && cmdline_has_word(*cmdline, forward_spec(host));
}

rt::task<void> stop_tunnel(HostRecord host) {
    bool running = co_await tunnel_is_running(host);
    if (running) co_await send_sigterm(host.tunnel_pid);
}

rt::task<void> ensure_tunnel(HostRecord host) {
    bool open = co_await local_port_open(host.local_port);
    if (open) {
        if (host.tunnel_pid < 1) co_return;
        bool alive = co_await pid_alive(host.tunnel_pid);
        if (alive) co_return;
    }
    co_await start_tunnel(std::move(host));
}

rt::task<void> start_tunnel(HostRecord host) {
    if (trim_space(host.target).empty())
        throw Failed(4, "host '" + host.name + "' has no ssh target; add it again with `tavrin host add`");
    refuse_option_target(host.target);
    co_await stop_tunnel(host);

    const std::string log = tunnel_log(host.name);
    try {
        co_await make_state_folder(tavrin_home());
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    bool log_open = false;
    try {
        co_await rt::append_file(log, "", 0644);
        log_open = true;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (!log_open) throw Failed(1, "could not open " + log);

    std::vector<std::string> argv = tunnel_args(host);
    argv.insert(argv.begin(), "ssh");
    // An old forward may still hold the port for a moment.
    for (int sleeps = 0;; ++sleeps) {
        bool open = co_await local_port_open(host.local_port);
        if (!open || sleeps >= kCloseWaitSleeps) break;
        co_await rt::sleep_ms(kCloseWaitMs);
    }
    int pid = 0;
    try {
        pid = rt::spawn_detached(argv, log, rt::detach_mode::same_group);
    } catch (...) {
        rt::rethrow_if_cancelled();
        throw Failed(1, "could not start ssh to " + host.target);
    }
    // Up to about 10 s for the forward to answer; an ssh that has already
    // ended (a refused login, a forward that failed) cannot bring it up, so
    // the wait stops there.
    bool up = false;
    for (int round = 0; round < kUpWaitRounds; ++round) {
        up = co_await local_port_open(host.local_port);
        if (up) break;
        bool running = false;
        if (pid >= 1) running = co_await pid_alive(pid);
        if (!running) break;
        co_await rt::sleep_ms(kUpWaitMs);
    }
    // Judged at this one moment: the port answers and our ssh still lives.
    bool alive = false;
    if (pid >= 1) alive = co_await pid_alive(pid);
    if (!up || !alive) throw Failed(1, "ssh tunnel to " + host.target + " did not come up; see " + log);
    host.tunnel_pid = pid;
    co_await upsert_host(std::move(host));
}

}  // namespace tavrin
