/*
 * Keeps the daemon's token and pid files in the state directory and recognises daemons from what
 * the system shows about running processes. Recognition goes in steps of growing strictness: a
 * command line that fits the port, then a live pid with the stricter background form, then the
 * process owner and the state folder its environment names. A pid read from a file is thus only a
 * hint until is_serve_pid or is_own_daemon has confirmed it. The listener checks at the end answer
 * a separate question, which user holds a local port, from socket addresses and uids alone.
 */
#include "remote/daemon_files.h"

#include "cli/args.h"
#include "cli/error.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "store/state_dir.h"

#include <boost/json/object.hpp>

#include <cstring>
#include <vector>

namespace tavrin {

namespace {

constexpr std::string_view kTokenFile = "serve-token";
constexpr size_t kTokenBytes = 16;

// Cuts at each NUL, and what follows the last one is a word too: "serve\0--daemon\0" gives
// "serve", "--daemon" and an empty word. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> split_nul(std::string_view text) {
    std::vector<std::string_view> words;
    for (;;) {
        size_t end = text.find('\0');
        words.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return words;
}

bool has_word(const std::vector<std::string_view>& words, std::string_view w) {
    for (std::string_view x : words)
        if (x == w) return true;
    return false;
}

bool has_port_pair(const std::vector<std::string_view>& words, int32_t port) {
    std::string text = std::to_string(port);
    // Written as i + 1 < size because size() - 1 would wrap around on an empty list. The port must
    // be the whole next argument, so "--port=7373" does not count as a pair.
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--port" && words[i + 1] == text) return true;
    return false;
}

std::string cmdline_path(int32_t pid) { return "/proc/" + std::to_string(pid) + "/cmdline"; }

// Whether a connection to 127.0.0.1 can land on a listener bound here: the
// IPv4 wildcard or loopback address, or their IPv6 forms (the IPv6 wildcard
// takes IPv4 connections unless the socket is IPv6-only, which the table does
// not show; it counts, so that we err on the side of refusing).
bool reachable_from_loopback(const rt::listening_socket& row) {
    const unsigned char* a = row.address.data();
    static constexpr unsigned char loop4[4] = {127, 0, 0, 1};
    static constexpr unsigned char zero[16] = {};
    if (row.address_len == 4) return std::memcmp(a, zero, 4) == 0 || std::memcmp(a, loop4, 4) == 0;
    if (std::memcmp(a, zero, 16) == 0) return true;
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, mapped, 12) != 0) return false;
    return std::memcmp(a + 12, zero, 4) == 0 || std::memcmp(a + 12, loop4, 4) == 0;
}

}  // namespace

std::string serve_token_path() { return path_join(tavrin_home(), kTokenFile); }

rt::task<std::string> serve_token(bool create) {
    std::string path = serve_token_path();
    std::optional<std::string> text = co_await read_text(path);
    if (text) {
        std::string token = trim_space(*text);
        // A blank file falls through and is treated like a missing one, so an empty token is never
        // handed out.
        if (!token.empty()) co_return token;
    }
    if (!create) throw Failed(4, "this server has no tavrin token yet");
    std::string bytes;
    try {
        bytes = rt::random_bytes(kTokenBytes);
    } catch (const std::system_error&) {
        throw Failed(1, "cannot read random bytes for the token");
    }
    // Two hex digits a byte: 16 random bytes become a token of 32 characters.
    std::string token = hex_encode(bytes);
    co_await make_state_folder(tavrin_home());
    co_await write_secret(path, token);
    co_return token;
}

// The installing client looks these keys up by name and turns down an answer without a token or
// with a version other than its own, so renaming a key breaks `host add`.
boost::json::value serve_info(int32_t port, const std::string& token, const std::string& socket) {
    boost::json::object o;
    o["port"] = port;
    o["token"] = token;
    o["version"] = TAVRIN_VERSION;
    if (!socket.empty()) o["socket"] = socket;
    return o;
}

rt::task<void> write_serve_pid(int32_t port) {
    try {
        co_await make_state_folder(tavrin_home());
    } catch (...) {
        // A folder that cannot be made is passed over and the write below is still tried;
        // cancellation alone goes on to the caller.
        rt::rethrow_if_cancelled();
    }
    try {
        co_await write_text(serve_pid_path(port), std::to_string(tavrin_getpid()));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<int32_t> read_serve_pid(int32_t port) {
    std::optional<std::string> text = co_await read_text(serve_pid_path(port));
    if (!text) co_return 0;
    std::string trimmed = trim_space(*text);
    // An optional sign and decimal digits only.
    std::string_view digits = trimmed;
    // The sign is taken off the view only; parse_int32 gets the whole trimmed text. "-5" therefore
    // comes back as -5, which is_serve_pid turns away as below 1.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) co_return 0;
    std::optional<int32_t> pid = parse_int32(trimmed);
    co_return pid ? *pid : 0;
}

bool daemon_cmdline_of_port(std::string_view cmdline, int32_t port) {
    std::vector<std::string_view> words = split_nul(cmdline);
    return (has_word(words, "serve") || has_word(words, "--daemon")) && has_port_pair(words, port);
}

bool serve_cmdline_of_port(std::string_view cmdline, int32_t port) {
    std::vector<std::string_view> words = split_nul(cmdline);
    return has_word(words, "serve") && has_word(words, "--daemon") && has_port_pair(words, port);
}

namespace {

// The other processes in /proc, in listing order.
rt::task<std::vector<int32_t>> other_processes() {
    std::vector<std::string> entries = co_await list_dir("/proc");
    const int32_t self = tavrin_getpid();
    std::vector<int32_t> pids;
    for (const std::string& name : entries) {
        // Process folders are named by digits alone; this leaves out entries such as "self" and
        // "meminfo".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::optional<int32_t> pid = parse_int32(name);
        if (pid && *pid != self) pids.push_back(*pid);
    }
    co_return pids;
}

}  // namespace

rt::task<int32_t> find_daemon_pid(int32_t port) {
    for (int32_t pid : co_await other_processes()) {
        std::optional<std::string> cmdline = co_await read_text(cmdline_path(pid));
        // A process may end between the listing and this read; one whose command line cannot be
        // read is passed over.
        if (cmdline && daemon_cmdline_of_port(*cmdline, port)) co_return pid;
    }
    co_return 0;
}

rt::task<bool> is_serve_pid(int32_t pid, int32_t port) {
    if (pid < 1) co_return false;
    bool alive = co_await rt::pid_alive(pid);
    if (!alive) co_return false;
    // Being alive is not enough, since the system reuses pids: a recorded number may by now belong
    // to some other program.
    std::optional<std::string> cmdline = co_await read_text(cmdline_path(pid));
    co_return cmdline && serve_cmdline_of_port(*cmdline, port);
}

namespace {

// The state folder a process of the tool uses, from its environment as the
// tool reads its own; empty when the environment cannot be read.
std::string state_folder_of(const std::string& environ) {
    std::string home, tavrin_home_var;
    // Entries are NAME=value texts, each ended by NUL; the last may lack it. If a name occurs
    // twice, the later entry wins.
    for (size_t at = 0; at < environ.size();) {
        size_t end = environ.find('\0', at);
        if (end == std::string::npos) end = environ.size();
        std::string_view entry(environ.data() + at, end - at);
        if (entry.starts_with("TAVRIN_HOME=")) tavrin_home_var = entry.substr(12);
        if (entry.starts_with("HOME=")) home = entry.substr(5);
        at = end + 1;
    }
    // An empty TAVRIN_HOME counts as unset: with HOME=/home/u the result is then /home/u/.tavrin.
    if (!tavrin_home_var.empty()) return tavrin_home_var;
    return path_join(home.empty() ? std::string("/root") : home, ".tavrin");
}

}  // namespace

rt::task<bool> is_own_daemon(int32_t pid, int32_t port) {
    bool daemon = co_await is_serve_pid(pid, port);
    if (!daemon) co_return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::optional<rt::entry_status> st = co_await rt::entry_status_of(proc);
    // The owner of /proc/PID stands for the user the process runs as.
    if (!st || st->uid != rt::user_id()) co_return false;
    std::optional<std::string> environ = co_await read_text(proc + "/environ");
    // The emptiness test must stay: state_folder_of answers /root/.tavrin for an empty text, which
    // could equal our own folder when HOME is /root.
    co_return environ && !environ->empty() && state_folder_of(*environ) == tavrin_home();
}

rt::task<int32_t> find_own_daemon_pid(int32_t port) {
    for (int32_t pid : co_await other_processes())
        if (co_await is_own_daemon(pid, port)) co_return pid;
    co_return 0;
}

rt::task<void> send_sigterm(int32_t pid) {
    std::vector<std::string> argv{"kill", "-TERM", std::to_string(pid)};
    try {
        co_await rt::run_inherit(std::move(argv));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

bool loopback_listener_owned(const std::vector<rt::listening_socket>& listeners, unsigned uid) {
    bool found = false;
    for (const rt::listening_socket& s : listeners) {
        if (!reachable_from_loopback(s)) continue;
        // One reachable listener of another user decides against the port, even beside one of
        // ours, because a connection might land on either.
        if (s.uid != uid) return false;
        found = true;
    }
    return found;
}

bool loopback_listener_owned(std::string_view tcp, std::string_view tcp6, int32_t port, unsigned uid) {
    std::vector<rt::listening_socket> all = rt::tcp_table_listeners(tcp, port);
    // Both tables are joined before judging, so that a foreign listener in one is not hidden by
    // ours in the other.
    for (const rt::listening_socket& s : rt::tcp_table_listeners(tcp6, port)) all.push_back(s);
    return loopback_listener_owned(all, uid);
}

rt::task<bool> loopback_listener_is_ours(int32_t port) {
    co_return loopback_listener_owned(rt::listening_sockets(port), tavrin_getuid());
}

}  // namespace tavrin
