#include "remote/tunnel.h"

#include "cli/error.h"
#include "cli/text.h"
#include "engine/engine.h"
#include "remote/daemon_files.h"
#include "store/hosts.h"
#include "store/state_dir.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <string_view>
#include <system_error>

namespace tavrin {

namespace {

constexpr int kPortFreeWaitSleeps = 50;
constexpr int kPortFreeWaitMs = 100;
// The tunnel's ssh logs in and starts its session before the tunnel counts
// as up: under a heavy load of the client or the server that alone can take
// over ten seconds. An ssh that ends stops the wait at once, so the bound
// costs time only when ssh hangs.
constexpr int kUpWaitRounds = 300;
constexpr int kUpWaitMs = 100;

// `host add` holds the lock through its ssh runs (each may take its connect
// time-out) and the tunnel's start; a revival waits for all of that.
constexpr int64_t kHostLockTimeoutMs = 120000;

bool cmdline_has_word(std::string_view cmdline, std::string_view word) {
    for (;;) {
        size_t end = cmdline.find('\0');
        if (cmdline.substr(0, end) == word) return true;
        if (end == std::string_view::npos) return false;
        cmdline.remove_prefix(end + 1);
    }
}

// Up to about 30 s for the new ssh to hold the listener of the port; an ssh
// that has ended (a refused login, a forward that failed) cannot bring it up,
// so the wait stops there. Another program answering on the port is not our
// tunnel.
rt::task<bool> wait_until_listening(int pid, int port) {
    for (int round = 0; round < kUpWaitRounds; ++round) {
        bool alive = co_await rt::pid_alive(pid);
        if (!alive) co_return false;
        if (rt::process_holds_socket(pid, rt::listening_socket_inodes(port))) {
            alive = co_await rt::pid_alive(pid);
            co_return alive;
        }
        co_await rt::sleep_ms(kUpWaitMs);
    }
    co_return false;
}

// An old forward may still hold the port for a moment. Its listener is
// looked up rather than connected to, which would push a connection through
// a dying tunnel to the daemon.
rt::task<void> wait_for_port_release(int port) {
    for (int sleeps = 0; !rt::listening_socket_inodes(port).empty() && sleeps < kPortFreeWaitSleeps; ++sleeps)
        co_await rt::sleep_ms(kPortFreeWaitMs);
}

// Eight bytes no earlier start wrote into the log: seven random letters and
// digits and a line end, so the echo is a line of the log of its own.
rt::input_opening fresh_opening() {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string bytes = rt::random_bytes(7);
    rt::input_opening opening{};
    for (size_t i = 0; i < bytes.size(); ++i)
        opening[i] = kAlphabet[static_cast<unsigned char>(bytes[i]) % kAlphabet.size()];
    opening[7] = '\n';
    return opening;
}

// Whether the log, from `offset` on, holds the opening: the session's `cat`
// ran and got the tunnel's input. What a forced command prints instead is
// bounded by what is read.
bool log_holds(const std::string& log, uint64_t offset, const rt::input_opening& opening) {
    constexpr size_t kMostRead = 65536;
    try {
        const std::string tail = rt::read_file_range(log, offset, kMostRead);
        return tail.find(std::string_view(opening.data(), opening.size())) != std::string::npos;
    } catch (const std::system_error&) {
        return false;
    }
}

enum class session_outcome { up, unfit, down };

// The wait of the session form, as long as the forward-only one's: `up` once
// the ssh holds the port's listener and its session echoed the opening;
// `unfit` when the ssh ended (its session was refused or ended at once, for
// example because the user's config gives ssh no input), or held the
// listener without the echo for 10 s (a forced command runs instead of
// `cat`): the forward-only form may still work. `down` when it neither ended
// nor listened: still connecting, which the other form would do no better.
rt::task<session_outcome> wait_for_session(int pid, int port, std::string log, uint64_t offset,
                                           rt::input_opening opening) {
    constexpr int kRoundMs = 25;
    constexpr int kRounds = kUpWaitRounds * kUpWaitMs / kRoundMs;
    // ssh listens once it has logged in; from then on the session's echo
    // gets this long (a forced command that holds the session in silence
    // costs this much before the plain forward is tried).
    constexpr int kEchoRounds = 10000 / kRoundMs;
    bool listening = false;
    int listening_rounds = 0;
    for (int round = 0; round < kRounds && listening_rounds < kEchoRounds; ++round) {
        bool alive = co_await rt::pid_alive(pid);
        if (!alive) co_return session_outcome::unfit;
        listening = rt::process_holds_socket(pid, rt::listening_socket_inodes(port));
        if (listening && log_holds(log, offset, opening)) {
            alive = co_await rt::pid_alive(pid);
            co_return alive ? session_outcome::up : session_outcome::unfit;
        }
        if (listening) ++listening_rounds;
        co_await rt::sleep_ms(kRoundMs);
    }
    co_return listening ? session_outcome::unfit : session_outcome::down;
}

}  // namespace

std::string tunnel_log(const std::string& name) { return path_join(tavrin_home(), "tunnel-" + name + ".log"); }

std::string forward_spec(const HostRecord& host) {
    const std::string local = "127.0.0.1:" + std::to_string(host.local_port) + ":";
    // The daemon's socket is reachable for its own account only; its TCP port
    // is for whoever holds it, which another user can do while it is down.
    if (!host.remote_socket.empty()) return local + host.remote_socket;
    return local + "127.0.0.1:" + std::to_string(host.remote_port);
}

// What the tunnel's session runs on the server. It reads the session's
// input, which never ends while the tunnel lives (the tunnel's own input is
// an endless one), so it ends, leaving nothing behind, as soon as the
// connection does. It also echoes that input's opening bytes into the
// tunnel's log, which shows that it runs and that the input reaches it.
constexpr const char* kTunnelSessionCommand = "RemoteCommand=cat";

namespace {

// What the tool's own connections never carry, whatever the user's config
// says for the host: the agent, X11, delegated Kerberos credentials, a tun
// device. Each would let the server's account (root, or anyone who becomes
// it) use the user's credentials or open channels back here for as long as
// the connection lives. The interactive shell keeps the user's settings.
void add_no_credentials(std::vector<std::string>& args) {
    for (const char* option : {"ForwardAgent=no", "ForwardX11=no", "ForwardX11Trusted=no",
                               "GSSAPIDelegateCredentials=no", "Tunnel=no"}) {
        args.push_back("-o");
        args.push_back(option);
    }
}

}  // namespace

std::vector<std::string> tunnel_args(const HostRecord& host, tunnel_form form) {
    // The session form rather than a bare forward ("-N"): OpenSSH turns
    // Nagle's algorithm off at both ends only once a session starts. Without
    // it the daemon's last frame, which follows the output by a moment, waits
    // for the other side's delayed acknowledgement: 40 ms or more on every
    // remote command. The command goes as an option so that a RemoteCommand
    // of the user's configuration neither clashes with it nor replaces it; -T
    // asks for no terminal whatever the configuration says.
    const bool session = form == tunnel_form::session;
    std::vector<std::string> args{session ? "-T" : "-N",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "ExitOnForwardFailure=yes",
                                  "-o",
                                  "ServerAliveInterval=30",
                                  "-o",
                                  "StrictHostKeyChecking=accept-new",
                                  // A connection of its own: through a
                                  // ControlMaster the forward would be the
                                  // master's, outliving this ssh or never
                                  // seen as its own.
                                  "-o",
                                  "ControlPath=none"};
    add_no_credentials(args);
    // A LocalCommand's output would be the only thing in the log.
    args.insert(args.end(), {"-o", "PermitLocalCommand=no", "-o",
                             session ? kTunnelSessionCommand : "RemoteCommand=none", "-L", forward_spec(host),
                             host.target});
    return args;
}

void refuse_option_target(const std::string& target) {
    std::string trimmed = trim_space(target);
    if (!trimmed.empty() && trimmed.front() == '-') throw Failed(1, "bad ssh target '" + target + "'");
}

std::vector<std::string> own_run_options() {
    // Options given on the command line win over every config file line.
    // RequestTTY=force would give the run a terminal: its input would never
    // end and its output would come back with carriage returns.
    // RemoteCommand would clash with the command given; a LocalCommand's
    // output would be taken for the server's; a LocalForward would hold the
    // user's port, or fail the run when that port is taken.
    std::vector<std::string> args{"-T",      "-o", "BatchMode=yes", "-o", "RemoteCommand=none", "-o",
                                  "PermitLocalCommand=no", "-o", "ClearAllForwardings=yes"};
    add_no_credentials(args);
    return args;
}

std::vector<std::string> ssh_run_argv(const std::string& target, std::string command) {
    refuse_option_target(target);
    std::vector<std::string> argv{"ssh"};
    std::vector<std::string> options = own_run_options();
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", "ConnectTimeout=10", target, std::move(command)});
    return argv;
}

namespace {

// The forwarding keys as `ssh -G` prints them, and as a config names them.
struct ForwardKey {
    std::string_view printed;
    std::string_view named;
};
constexpr ForwardKey kForwardKeys[] = {
    {"localforward ", "LocalForward "}, {"remoteforward ", "RemoteForward "}, {"dynamicforward ", "DynamicForward "}};

}  // namespace

rt::task<std::vector<std::string>> config_forwards(std::string target) {
    std::vector<std::string> lines;
    refuse_option_target(target);
    // "-G" prints the configuration ssh would use, without connecting.
    std::vector<std::string> args;
    args.push_back("-G");
    args.push_back(target);
    CommandOutput r = co_await capture_command("ssh", std::move(args), true);
    if (r.code != 0) co_return lines;
    const std::string text = r.stdout_text();
    for (size_t at = 0; at < text.size();) {
        size_t nl = std::min(text.find('\n', at), text.size());
        std::string_view line = std::string_view(text).substr(at, nl - at);
        at = nl + 1;
        for (const ForwardKey& k : kForwardKeys)
            if (line.starts_with(k.printed))
                lines.push_back(std::string(k.named) + std::string(line.substr(k.printed.size())));
    }
    co_return lines;
}

std::string forwards_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += (text.empty() ? "" : ", ") + l;
    return text;
}

rt::task<bool> tunnel_is_running(HostRecord host) {
    if (host.tunnel_pid < 1) co_return false;
    bool alive = co_await rt::pid_alive(host.tunnel_pid);
    if (!alive) co_return false;
    std::optional<std::string> cmdline = co_await read_text("/proc/" + std::to_string(host.tunnel_pid) + "/cmdline");
    if (!cmdline || !cmdline_has_word(*cmdline, forward_spec(host))) co_return false;
    // A pid reused by another of our own ssh runs to the same server carries
    // the same words; the listener is what the tunnel alone holds.
    co_return rt::process_holds_socket(host.tunnel_pid, rt::listening_socket_inodes(host.local_port));
}

namespace {

// A recorded tunnel works when it passes the identity test; a host without
// one (a daemon reached by other means) when its port answers.
rt::task<bool> tunnel_works(const HostRecord& host) {
    if (host.tunnel_pid < 1) co_return co_await rt::local_port_open(host.local_port);
    co_return co_await tunnel_is_running(host);
}

}  // namespace

rt::task<rt::file_lock> lock_host(std::string name) {
    // The tunnel's log stands for the host: it is there for every host that
    // ever had a tunnel and stays when the host goes. Only a failed add
    // removes it, while it holds the lock, when nothing was written to it:
    // a command that locked the removed file then locks the new one.
    const std::string log = tunnel_log(name);
    const int64_t until = rt::now_millis() + kHostLockTimeoutMs;
    for (;;) {
        try {
            co_await make_state_folder(tavrin_home());
            co_await rt::append_file(log, "", 0644);
        } catch (...) {
            rt::rethrow_if_cancelled();
            throw Failed(1, "could not open " + log);
        }
        std::optional<rt::file_lock> lock = co_await rt::lock_path(log, std::max<int64_t>(0, until - rt::now_millis()));
        if (!lock) throw Failed(75, "host '" + name + "' is busy: another command is opening or removing its tunnel");
        if (lock->still_at(log)) co_return std::move(*lock);
    }
}

rt::task<void> stop_tunnel(HostRecord host) {
    bool running = co_await tunnel_is_running(host);
    if (running) co_await send_sigterm(host.tunnel_pid);
}

rt::task<void> ensure_tunnel(HostRecord& host) {
    bool working = co_await tunnel_works(host);
    if (working) co_return;
    rt::file_lock lock = co_await lock_host(host.name);
    std::optional<HostRecord> stored = co_await load_host(host.name);
    if (!stored)
        throw Failed(4, "no such host '" + host.name + "'; add it with `tavrin host add " + host.name +
                            " user@server`");
    host = std::move(*stored);
    // Another command may have revived it while we waited for the lock.
    working = co_await tunnel_works(host);
    if (working) co_return;
    co_await start_tunnel(host);
}

rt::task<void> start_tunnel(HostRecord& host) {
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

    co_await wait_for_port_release(host.local_port);
    const rt::input_opening opening = fresh_opening();
    int pid = 0;
    auto launch = [&](tunnel_form form) {
        std::vector<std::string> argv = tunnel_args(host, form);
        argv.insert(argv.begin(), "ssh");
        try {
            // A session of its own whose input never ends: a Ctrl-C of the
            // command that revived it must not end it, it must not hold open
            // a pipe that feeds that command, and the server's end of its
            // session must live exactly as long as the tunnel.
            pid = rt::spawn_detached(argv, log, rt::detach_mode::new_session_endless_input, {},
                                     form == tunnel_form::session ? std::optional(opening) : std::nullopt);
        } catch (...) {
            rt::rethrow_if_cancelled();
            throw Failed(1, "could not start ssh to " + host.target);
        }
        if (pid < 1) throw Failed(1, "could not start ssh to " + host.target);
    };
    uint64_t offset = 0;
    try {
        offset = rt::file_size(log);
    } catch (const std::system_error&) {
    }
    launch(tunnel_form::session);
    // From here the new ssh is recorded or stopped: an unrecorded tunnel
    // would hold the port for good with nobody to end it.
    std::exception_ptr failure;
    try {
        session_outcome outcome = co_await wait_for_session(pid, host.local_port, log, offset, opening);
        bool up = outcome == session_outcome::up;
        if (outcome == session_outcome::unfit) {
            rt::signal_detached(pid, SIGTERM);
            pid = 0;
            co_await wait_for_port_release(host.local_port);
            launch(tunnel_form::forward_only);
            up = co_await wait_until_listening(pid, host.local_port);
        }
        if (!up) {
            std::string text = "ssh tunnel to " + host.target + " did not come up; see " + log;
            // ssh cannot drop the config's forwards and keep its own.
            std::vector<std::string> forwards = co_await config_forwards(host.target);
            if (!forwards.empty())
                text += "; its ssh also opens what your ssh config forwards for " + host.target + " (" +
                        forwards_text(forwards) + "), and fails when one of those ports is taken";
            throw Failed(1, text);
        }
        HostRecord saved = host;
        saved.tunnel_pid = pid;
        co_await upsert_host(saved);
    } catch (...) {
        failure = std::current_exception();
        if (pid > 0) rt::signal_detached(pid, SIGTERM);
    }
    if (failure) std::rethrow_exception(failure);
    host.tunnel_pid = pid;
}

}  // namespace tavrin
