#include "remote/serve_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "ports/probes.h"
#include "remote/client.h"
#include "remote/daemon_files.h"
#include "remote/daemon_socket.h"
#include "remote/serve.h"
#include "store/state_dir.h"

#include <system_error>

namespace tavrin {

namespace {

constexpr int32_t kDefaultPort = 7373;
constexpr int kCloseWaitSleeps = 50;
constexpr int kCloseWaitMs = 100;

std::string log_path() { return path_join(tavrin_home(), "serve.log"); }

std::string where(const std::string& bind, int32_t port) { return bind + ":" + std::to_string(port); }

int32_t port_option(const Args& args) {
    std::optional<std::string> text = args.value("port");
    if (!text) return kDefaultPort;
    std::optional<int32_t> port = parse_int32(*text);
    if (!port) throw Usage("bad --port '" + *text + "'");
    if (*port < 1 || *port > 65535) throw Usage("bad --port '" + *text + "' (1-65535)");
    return *port;
}

// The daemon's socket when it is there and takes the token; a file left by
// one that ended answers nothing. Empty then: a client reaches the daemon by
// its port.
rt::task<std::string> answering_socket(int32_t port, std::string token) {
    const std::string path = co_await daemon_socket_path(port);
    if (path.empty()) co_return path;
    bool ok = false;
    try {
        ok = co_await serve_socket_auth_ok(path, std::move(token));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return ok ? path : std::string();
}

// A daemon makes its socket a moment after it took the port: one just
// started is given this long to have it.
constexpr int kSocketWaitSleeps = 50;

rt::task<void> print_info_or(int32_t port, const std::string& token, std::string text, bool started = false) {
    if (json_mode) {
        std::string socket = co_await answering_socket(port, token);
        for (int sleeps = 0; started && socket.empty() && sleeps < kSocketWaitSleeps; ++sleeps) {
            co_await rt::sleep_ms(kCloseWaitMs);
            socket = co_await answering_socket(port, token);
        }
        boost::json::value info = serve_info(port, token, socket);
        // The daemon this very run started, which a caller that cannot use
        // it (`host add` of another version) stops again.
        if (started) {
            int32_t pid = co_await read_serve_pid(port);
            if (pid > 0 && co_await is_own_daemon(pid, port)) info.as_object()["started"] = pid;
        }
        co_await json_only(info);
        co_return;
    }
    co_await line(text);
}

// Who holds a port that answers: a daemon of ours with our token, one of
// ours with another token, another account's daemon, or a program that is
// no daemon. Our token goes only to a listener of ours; another account's
// gets a random one, which a tavrin daemon refuses as it refuses any other,
// and anything else answers with something else or nothing.
enum class holder { ours, other_token, other_account, no_daemon };

rt::task<holder> port_holder(int32_t port, std::string token) {
    token_answer answer = token_answer::no_daemon;
    bool ours = false;
    try {
        ours = co_await loopback_listener_is_ours(port);
        if (!ours) token = hex_encode(rt::random_bytes(16));
        answer = co_await serve_token_answer(port, token);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (answer == token_answer::no_daemon) co_return holder::no_daemon;
    if (!ours) co_return holder::other_account;
    co_return answer == token_answer::accepted ? holder::ours : holder::other_token;
}

// Why a port whose listener did not take our token is not ours to serve on.
std::string port_taken_text(const std::string& bind, int32_t port, holder who) {
    if (who == holder::no_daemon)
        return "port " + where(bind, port) + " is used by a program that is not a tavrin daemon; stop it or " +
               "give the daemon another --port";
    if (who == holder::other_account)
        return "port " + where(bind, port) + " is held by the tavrin daemon of another account, which this one " +
               "cannot stop; give this account's daemon a port of its own (on the client: `tavrin host add NAME " +
               "USER@HOST --port <another port>`)";
    return "port " + where(bind, port) + " is already used by a tavrin daemon with another token; stop it or run " +
           "`tavrin serve --restart --port " + std::to_string(port) + "`";
}

// After a start: something answers on the port and it is a listener of ours.
rt::task<bool> came_up(int32_t port) {
    bool up = co_await wait_for_port(port);
    if (!up) co_return false;
    co_return co_await loopback_listener_is_ours(port);
}

rt::task<void> rotate_token(int32_t port) {
    std::string bytes;
    try {
        bytes = rt::random_bytes(16);
    } catch (const std::system_error&) {
        throw Failed(1, "cannot read random bytes");
    }
    std::string token = hex_encode(bytes);
    co_await make_state_folder(tavrin_home());
    co_await write_secret(serve_token_path(), token);
    co_await print_info_or(port, token, token);
}

rt::task<void> restart(const std::string& bind, int32_t port, const std::string& token) {
    // Only the background daemon of this state folder, started by this
    // account, is ever stopped: a port held by another account's daemon is
    // said to be so, and nothing of theirs is signalled.
    if (co_await rt::local_port_open(port)) {
        holder who = co_await port_holder(port, token);
        if (who == holder::other_account || who == holder::no_daemon)
            throw Failed(1, "the tavrin daemon did not restart: " + port_taken_text(bind, port, who));
    }
    int32_t pid = co_await read_serve_pid(port);
    bool own = co_await is_own_daemon(pid, port);
    // A stale pid file: our daemon may still be found by its command line.
    if (!own && co_await rt::local_port_open(port)) pid = co_await find_own_daemon_pid(port);
    if (!own && pid >= 1) own = co_await is_own_daemon(pid, port);
    if (own) co_await send_sigterm(pid);
    for (int sleeps = 0;; ++sleeps) {
        bool open = co_await rt::local_port_open(port);
        if (!open || sleeps >= kCloseWaitSleeps) break;
        co_await rt::sleep_ms(kCloseWaitMs);
    }
    co_await start_daemon(bind, port);
    bool up = co_await came_up(port);
    if (!up) {
        // Something that is not ours holds the port: that is why.
        bool held = co_await rt::local_port_open(port);
        holder who = holder::ours;
        if (held) who = co_await port_holder(port, token);
        if (who != holder::ours)
            throw Failed(1, "the tavrin daemon did not restart: " + port_taken_text(bind, port, who));
        throw Failed(1, "the tavrin daemon did not restart on " + where(bind, port) + "; see " + log_path());
    }
    co_await print_info_or(port, token, "restarted the tavrin daemon on " + where(bind, port), true);
}

rt::task<void> ensure(const std::string& bind, int32_t port, const std::string& token) {
    bool open = co_await rt::local_port_open(port);
    if (open) {
        holder who = co_await port_holder(port, token);
        if (who != holder::ours) throw Failed(1, port_taken_text(bind, port, who));
    }
    open = co_await rt::local_port_open(port);
    if (!open) {
        co_await start_daemon(bind, port);
        bool up = co_await came_up(port);
        if (!up)
            throw Failed(1, "the tavrin daemon did not start on " + where(bind, port) + "; see " + log_path());
    }
    co_await print_info_or(port, token, "serving on " + where(bind, port), !open);
}

}  // namespace

rt::task<void> start_daemon(std::string bind, int32_t port) {
    std::string exe = co_await self_exe();
    try {
        co_await make_state_folder(tavrin_home());
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    std::vector<std::string> argv{exe, "serve", "--daemon", "--port", std::to_string(port), "--bind", bind};
    try {
        // A session of its own, with no terminal and /dev/null as input, from
        // its first instruction on: started through `ssh -t`, the daemon would
        // otherwise be in the terminal's group when the terminal goes, and the
        // hang-up would end it a moment after "serving on" was printed.
        rt::spawn_detached(argv, log_path(), rt::detach_mode::new_session);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<void> cmd_serve(Args args) {
    const int32_t port = port_option(args);
    const std::string bind = args.value("bind").value_or("127.0.0.1");
    if (args.has("rotate-token")) {
        co_await rotate_token(port);
        co_return;
    }
    const bool serving = !args.has("print-token") && !args.has("restart") && !args.has("ensure");
    if (serving) rt::restart_without_thread_cache();
    const std::string token = co_await serve_token(true);
    if (args.has("print-token")) {
        co_await line(token);
    } else if (args.has("restart")) {
        co_await restart(bind, port, token);
    } else if (args.has("ensure")) {
        co_await ensure(bind, port, token);
    } else if (args.has("daemon")) {
        co_await write_serve_pid(port);
        co_await serve_loop(bind, port, true);
    } else {
        co_await line("tavrin daemon on " + where(bind, port) + " (token in " + serve_token_path() + ")");
        co_await serve_loop(bind, port, true);
    }
}

}  // namespace tavrin
