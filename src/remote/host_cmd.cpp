#include "remote/host_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "ports/probes.h"
#include "remote/client.h"
#include "remote/daemon_files.h"
#include "remote/tunnel.h"
#include "remote/wire.h"
#include "store/hosts.h"
#include "store/records.h"
#include "store/state_dir.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace tavrin {

namespace {

constexpr int kDefaultDaemonPort = 7373;
constexpr std::string_view kProbeCommand = "command -v tavrin || true";

// The script of the install command; $1 is the URL and $2 the digest. It
// runs the fetched file only once its digest matched.
constexpr std::string_view kInstallScript =
    "set -eu; f=$(mktemp); trap 'rm -f \"$f\"' EXIT; curl -LsSf \"$1\" -o \"$f\"; "
    "h=$(sha256sum \"$f\" 2>/dev/null || shasum -a 256 \"$f\"); h=${h%% *}; "
    "[ \"$h\" = \"$2\" ] || { echo \"install script digest mismatch\" >&2; exit 1; }; bash \"$f\"";

bool is_digest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string setting(const char* variable, const char* built_in) {
    std::optional<std::string> value = rt::get_env(variable);
    return value && !value->empty() ? *value : std::string(built_in);
}

std::string port_text(int port) { return std::to_string(port); }

// ssh ends with 255 when it fails itself (no connection, a refused login, a
// host key not accepted): that is no answer from the server, and must not
// read as a missing program or a daemon that would not start.
void refuse_unreachable(const CommandOutput& r, const std::string& target) {
    if (r.code != 255) return;
    std::string text = trim_space(r.stderr_trimmed());
    size_t nl = text.rfind('\n');
    std::string last = trim_space(nl == std::string::npos ? text : text.substr(nl + 1));
    if (last.empty()) last = "ssh ended with status 255";
    throw Failed(1, "cannot reach " + target + " over ssh: " + last);
}

// What the server's tool printed, without the "tavrin: error <kind>: " (or
// "tavrin: ") it puts in front of its failures: the message that quotes it
// says already where it comes from.
std::string server_said(const CommandOutput& r) {
    std::string text = trim_space(r.stderr_trimmed());
    std::string said;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = std::min(text.find('\n', at), text.size());
        std::string_view line = std::string_view(text).substr(at, nl - at);
        if (line.starts_with("tavrin: error ")) {
            size_t colon = line.find(": ", 14);
            if (colon != std::string_view::npos) line.remove_prefix(colon + 2);
        } else if (line.starts_with("tavrin: ")) {
            line.remove_prefix(8);
        }
        if (!said.empty()) said += '\n';
        said += line;
        at = nl + 1;
    }
    return said;
}

rt::task<std::string> probe(const std::string& target) {
    CommandOutput r = co_await ssh_capture(target, std::string(kProbeCommand));
    refuse_unreachable(r, target);
    co_return trim_space(r.stdout_text());
}

rt::task<void> install_over_ssh(const std::string& target) {
    const std::string digest = install_digest();
    if (!is_digest(digest)) throw Failed(1, "install failed: no install digest is configured");
    co_await line("installing tavrin on " + target);
    CommandOutput r = co_await ssh_capture(target, install_command(install_url(), digest));
    if (r.code != 0) throw Failed(1, "install failed: " + r.failure_reason());
    std::string found = co_await probe(target);
    if (found.empty()) throw Failed(1, "tavrin was installed but is not on PATH for non-interactive ssh");
}

// A version's numbers, "0.2.10" as {0, 2, 10}; none for anything else.
std::optional<std::vector<uint64_t>> version_numbers(std::string_view text) {
    std::vector<uint64_t> numbers;
    for (;;) {
        size_t dot = std::min(text.find('.'), text.size());
        std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        numbers.push_back(std::stoull(std::string(part)));
        if (dot == text.size()) return numbers;
        text.remove_prefix(dot + 1);
    }
}

// The side that is behind is the one to update: `tavrin update` run there.
std::string version_mismatch(const std::string& target, const std::string& theirs) {
    const std::string ours = TAVRIN_VERSION;
    if (theirs.empty())
        return "tavrin on " + target + " did not say its version (this CLI is " + ours +
               "); update the server with `tavrin update` there";
    std::optional<std::vector<uint64_t>> a = version_numbers(theirs), b = version_numbers(ours);
    std::string text = "tavrin on " + target + " is " + theirs + ", this CLI is " + ours;
    if (a && b && *a > *b) return text + "; update this machine with `tavrin update`";
    return text + "; update the server with `tavrin update` there";
}

// What the server's `serve --ensure --json` answered.
struct DaemonInfo {
    int port = 0;
    std::string token;
    std::string version;
    std::string socket;
    int started = 0;  // the daemon's pid when this very start made it
};

// A socket path the tunnel can name: absolute, and free of what would end or
// split ssh's forward spec. Anything else leaves the host on the daemon's
// port, as hosts were before daemons had a socket.
bool forwardable_socket(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (unsigned char c : path)
        if (c == ':' || c < 0x20 || c == 0x7f) return false;
    return true;
}

DaemonInfo read_daemon_info(const std::string& text, int asked_port, const std::string& target) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) throw Failed(1, "unexpected answer from " + target + ": " + text);
    DaemonInfo info;
    info.port = asked_port;
    const boost::json::object* o = v.if_object();
    if (!o) return info;
    if (const boost::json::value* p = o->if_contains("port"); p && p->is_number()) info.port = saturated_int32(*p);
    if (const boost::json::value* t = o->if_contains("token"); t && t->is_string())
        info.token = std::string(t->get_string().data(), t->get_string().size());
    if (const boost::json::value* s = o->if_contains("version"); s && s->is_string())
        info.version = std::string(s->get_string().data(), s->get_string().size());
    if (const boost::json::value* s = o->if_contains("socket"); s && s->is_string()) {
        std::string path(s->get_string().data(), s->get_string().size());
        if (forwardable_socket(path)) info.socket = std::move(path);
    }
    if (const boost::json::value* p = o->if_contains("started"); p && p->is_number())
        info.started = std::max(0, saturated_int32(*p));
    return info;
}

// How long `host add` waits for its request through the new tunnel to come
// back: the first use of a tunnel opens its channel and starts a command on
// the server, which a busy server may take seconds to do.
constexpr int kRoundTripMs = 20000;

// Whether the daemon answers through the host's tunnel: the token and a
// harmless `version --json` go through it, to a listener of ours, and an
// exit frame comes back in time.
rt::task<bool> answers_through_tunnel(const HostRecord& host) {
    bool ok = false;
    rt::task_group group;
    group.spawn([&]() -> rt::task<void> {
        try {
            bool ours = co_await loopback_listener_is_ours(host.local_port);
            if (ours) ok = co_await serve_auth_ok(host.local_port, host.token);
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        group.cancel();
    });
    group.spawn([&]() -> rt::task<void> {
        co_await rt::sleep_ms(kRoundTripMs);
        group.cancel();
    });
    co_await group.join();
    co_return ok;
}

// Stops the background daemon `pid` of `port` on the server, only while that
// pid is still such a daemon (its command line says so).
std::string stop_daemon_command(int pid, int port) {
    const std::string script =
        "c=/proc/$1/cmdline; grep -qsxz -e serve \"$c\" && grep -qsxz -e --daemon \"$c\" && "
        "grep -qsxz -e \"$2\" \"$c\" && kill -TERM \"$1\"";
    return "sh -c " + shell_quote(script) + " sh " + std::to_string(pid) + " " + std::to_string(port);
}

// What `serve --ensure --json` answers on the server, checked as step by
// step `host add` requires.
rt::task<DaemonInfo> ensure_daemon(const std::string& target, const std::string& bin, int asked_port) {
    CommandOutput ensured =
        co_await ssh_capture(target, shell_quote(bin) + " serve --ensure --json --port " + port_text(asked_port));
    refuse_unreachable(ensured, target);
    if (ensured.code != 0)
        throw Failed(1, "could not start the daemon on " + target + ": " + server_said(ensured));
    DaemonInfo info = read_daemon_info(trim_space(ensured.stdout_text()), asked_port, target);
    std::string refusal;
    if (info.token.empty())
        refusal = "the daemon on " + target + " returned no token";
    else if (info.version != TAVRIN_VERSION)
        refusal = version_mismatch(target, info.version);
    if (refusal.empty()) co_return info;
    // A daemon this add started and cannot use goes again; one that was
    // there before is not ours to stop.
    if (info.started > 0) co_await ssh_capture(target, stop_daemon_command(info.started, info.port));
    throw Failed(1, refusal);
}

// Opens the host's tunnel and makes sure its daemon answers through it. When
// the socket end does not answer and the daemon still reports that very
// socket (it answered the server's own check there just now), what failed is
// the forward itself: the server's sshd refuses socket forwarding. The host
// then gets the daemon's TCP port, and `tcp_reason` says why. Any other
// failure stops the tunnel and raises.
rt::task<void> open_checked_tunnel(HostRecord& record, const std::string& bin, int asked_port,
                                   std::string& tcp_reason) {
    const std::string& target = record.target;
    co_await start_tunnel(record);
    bool ok = co_await answers_through_tunnel(record);
    if (!ok && !record.remote_socket.empty()) {
        co_await stop_tunnel(record);
        DaemonInfo again = co_await ensure_daemon(target, bin, asked_port);
        if (again.socket == record.remote_socket && again.token == record.token && again.port == record.remote_port) {
            record.remote_socket.clear();
            tcp_reason = "the sshd there refuses socket forwarding";
            co_await start_tunnel(record);
            ok = co_await answers_through_tunnel(record);
        }
    }
    if (!ok) {
        co_await stop_tunnel(record);
        std::string hint;
        std::optional<std::string> logged = co_await read_text(tunnel_log(record.name));
        if (logged && !logged->empty()) hint = "; see " + tunnel_log(record.name);
        throw Failed(1, "the daemon on " + target + " did not answer through the tunnel" + hint);
    }
}

int ssh_port_option(const Args& args) {
    std::optional<std::string> text = args.value("port");
    if (!text) return kDefaultDaemonPort;
    std::optional<int32_t> port = parse_int32(*text);
    if (!port || *port < 1 || *port > 65535) throw Usage("bad --port '" + *text + "' (1-65535)");
    return *port;
}

// Whether `token` is the one of this state directory's own daemon.
rt::task<bool> own_daemon_token(const std::string& token) {
    std::string own;
    try {
        own = co_await serve_token(false);
    } catch (...) {
        rt::rethrow_if_cancelled();  // no token here: no daemon of ours
    }
    co_return !own.empty() && tokens_equal(trim_space(token), own);
}

CliError own_daemon(const std::string& name) {
    return Failed(1, "host '" + name + "' is this machine's own daemon; commands run here without a host");
}

rt::task<HostRecord> add_by_address(std::string name, std::string address, const Args& args) {
    auto [host, port] = parse_address(address);
    if (host != "127.0.0.1" && host != "localhost") throw Usage("--address must be 127.0.0.1:PORT");
    std::optional<std::string> token = args.value("token");
    if (!token) throw Usage("--address needs --token");
    HostRecord record;
    record.name = name;
    record.remote_port = port;
    record.local_port = port;
    record.token = *token;
    record.created_at = rt::now_millis() / 1000;
    // This machine's own daemon runs its commands right here: as a host it
    // would only send them the long way round to the same place.
    bool own = co_await own_daemon_token(*token);
    if (own) throw own_daemon(name);
    bool accepted = false;
    try {
        accepted = co_await serve_auth_ok(port, *token);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (!accepted) {
        bool open = co_await rt::local_port_open(port);
        if (!open) throw Failed(1, "nothing answers at 127.0.0.1:" + port_text(port));
        throw Failed(1, "the daemon at 127.0.0.1:" + port_text(port) + " rejected this token");
    }
    co_await upsert_host(record);
    co_return record;
}

// The record as added, and for a host reached by the daemon's TCP port
// alone, why.
struct Added {
    HostRecord record;
    std::string tcp_reason;
};

rt::task<Added> add_over_ssh(std::string name, const Args& args) {
    const std::string target = args.arg(1, "user@host");
    if (!trim_space(target).empty() && trim_space(target).front() == '-')
        throw Usage("bad ssh target '" + target + "'");
    const int asked_port = ssh_port_option(args);

    std::string found = co_await probe(target);
    if (found.empty()) {
        if (!args.has("install"))
            throw Failed(4, "tavrin is not installed on " + target +
                                "; rerun with --install, or install it there first");
        co_await install_over_ssh(target);
    }
    const std::string bin = co_await probe(target);
    DaemonInfo info = co_await ensure_daemon(target, bin, asked_port);

    Added added;
    HostRecord& record = added.record;
    record.name = name;
    record.target = target;
    record.remote_bin = bin;
    record.remote_port = info.port;
    record.remote_socket = info.socket;
    record.local_port = co_await free_local_port();
    record.token = info.token;
    record.created_at = rt::now_millis() / 1000;
    if (record.remote_socket.empty()) added.tcp_reason = "the daemon there offers no socket; see its serve.log";
    co_await upsert_host(record);

    // A host is registered with a tunnel through which its daemon answered,
    // or not at all.
    std::exception_ptr failure;
    try {
        co_await open_checked_tunnel(record, bin, asked_port, added.tcp_reason);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
        co_await delete_host(name);
        try {
            std::rethrow_exception(failure);
        } catch (const CliError&) {
            throw;
        } catch (...) {
            throw Failed(1, "could not open the tunnel");
        }
    }
    co_return added;
}

// The one line for a host whose tunnel leads to the daemon's TCP port: that
// port is open to every account of the server, and one that holds it while
// the daemon is down receives the token and the commands.
std::string tcp_end_warning(const HostRecord& host) {
    return "tavrin: warning: host '" + host.name + "' reaches its daemon by TCP port 127.0.0.1:" +
           port_text(host.remote_port) + " on " + host.target + ", which other users of that server can reach too";
}

bool has_tcp_end_only(const HostRecord& host) {
    return !trim_space(host.target).empty() && host.remote_socket.empty();
}

rt::task<void> print_added(const HostRecord& host, const std::string& tcp_reason) {
    boost::json::object doc = host.to_json();
    doc.stable_erase("token");
    bool printed = co_await json_only(doc);
    if (!printed) {
        const std::string local = "127.0.0.1:" + port_text(host.local_port);
        if (!trim_space(host.target).empty()) {
            co_await line("host " + host.name + " added (" + host.target + ")");
            co_await line("  daemon   " + local + " -> " + host.target + ":127.0.0.1:" + port_text(host.remote_port));
            if (host.remote_socket.empty())
                co_await line("  end      its TCP port only (" + tcp_reason + ")");
            else
                co_await line("  end      its private socket " + host.remote_socket + " (your account there only)");
        } else {
            co_await line("host " + host.name + " added (existing daemon at " + local + ")");
        }
        co_await line("next: tavrin -H " + host.name + " ls");
    }
    if (has_tcp_end_only(host)) co_await warn_line(tcp_end_warning(host));
}

rt::task<void> warn_of_forwards(const HostRecord& host) {
    if (trim_space(host.target).empty()) co_return;
    std::vector<std::string> forwards = co_await config_forwards(host.target);
    if (forwards.empty()) co_return;
    co_await warn_line("tavrin: warning: the tunnel of host '" + host.name + "' also opens what your ssh config forwards for " +
                       host.target + " (" + forwards_text(forwards) +
                       ") and holds it while it runs: ssh cannot leave those lines out and keep the tunnel's own forward");
}

rt::task<HostRecord> require_host(std::string name) {
    std::optional<HostRecord> host = co_await load_host(name);
    if (!host) throw Failed(4, "no such host '" + name + "'");
    co_return std::move(*host);
}

}  // namespace

std::string install_url() { return setting("TAVRIN_INSTALL_URL", TAVRIN_INSTALL_URL_DEFAULT); }
std::string install_digest() { return setting("TAVRIN_INSTALL_SHA256", TAVRIN_INSTALL_SHA256_DEFAULT); }

std::string install_command(const std::string& url, const std::string& digest) {
    return "sh -c " + shell_quote(kInstallScript) + " sh " + shell_quote(url) + " " + shell_quote(ascii_lower(digest));
}

rt::task<CommandOutput> ssh_capture(std::string target, std::string command) {
    std::vector<std::string> args = ssh_run_argv(target, std::move(command));
    args.erase(args.begin());
    co_return co_await capture_command("ssh", std::move(args), true);
}

std::pair<std::string, int> parse_address(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
        throw Usage("--address expects HOST:PORT");
    std::optional<int32_t> port = parse_int32(std::string_view(text).substr(colon + 1));
    if (!port) throw Usage("bad port in --address '" + text + "'");
    if (*port < 1 || *port > 65535) throw Usage("bad port in --address '" + text + "' (1-65535)");
    if (colon == 0) throw Usage("--address expects HOST:PORT");
    return {text.substr(0, colon), *port};
}

rt::task<void> cmd_host_add(Args args) {
    const std::string name = args.arg(0, "host name");
    if (name == "local") throw Usage("'local' is reserved for this machine; pick another host name");
    if (!valid_box_name(name)) throw Usage("bad host name '" + name + "' (lowercase letters, digits, _ and -)");
    // From the look-up to the tunnel's start: two adds of one name must not
    // both pass the check and leave two tunnels behind one record.
    rt::file_lock lock = co_await lock_host(name);
    std::optional<HostRecord> old = co_await load_host(name);
    if (old && !args.has("force")) throw Failed(1, "host '" + name + "' already exists; pass --force to replace it");
    if (old) co_await stop_tunnel(*old);

    Added added;
    std::exception_ptr failure;
    try {
        if (std::optional<std::string> address = args.value("address"))
            added.record = co_await add_by_address(name, *address, args);
        else
            added = co_await add_over_ssh(name, args);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The log of a host that is not there and that no tunnel wrote to
        // tells nothing: a failed add leaves none behind.
        if (!rt::is_cancellation(failure) && !co_await load_host(name)) {
            std::optional<std::string> logged = co_await read_text(tunnel_log(name));
            if (logged && logged->empty()) co_await rt::remove_path(tunnel_log(name));
        }
        std::rethrow_exception(failure);
    }
    std::optional<HostRecord> saved = co_await load_host(name);
    const HostRecord& shown = saved ? *saved : added.record;
    co_await print_added(shown, added.tcp_reason);
    co_await warn_of_forwards(shown);
}

rt::task<void> cmd_host_ls() {
    std::vector<HostRecord> hosts = co_await all_hosts();
    boost::json::array docs;
    std::vector<std::vector<std::string>> rows;
    for (const HostRecord& h : hosts) {
        const bool has_target = !trim_space(h.target).empty();
        // A port that answers may be held by anybody once the tunnel died:
        // only the recorded tunnel holding it makes a host connected.
        bool open = false;
        if (has_target)
            open = co_await tunnel_is_running(h);
        else
            open = co_await rt::local_port_open(h.local_port);
        std::string state = open ? "connected" : has_target ? "down" : "external";
        std::string current = co_await current_host();
        const bool is_current = !current.empty() && current == h.name;
        std::string tunnel = "127.0.0.1:" + port_text(h.local_port);
        rows.push_back({(is_current ? "*" : " ") + h.name, has_target ? h.target : "-", state, tunnel});
        boost::json::object doc;
        doc["name"] = h.name;
        doc["target"] = h.target;
        doc["state"] = state;
        doc["port"] = h.local_port;
        doc["current"] = is_current;
        doc["end"] = !has_target ? "address" : h.remote_socket.empty() ? "tcp" : "socket";
        docs.push_back(std::move(doc));
    }
    bool printed = co_await json_only(docs);
    if (!printed) {
        if (hosts.empty()) {
            co_await line("no remote hosts; add one with `tavrin host add prod user@server`");
            co_return;
        }
        std::vector<std::string> headers{"NAME", "TARGET", "STATE", "TUNNEL"};
        co_await out(render_table(headers, rows));
    }
    for (const HostRecord& h : hosts)
        if (has_tcp_end_only(h)) co_await warn_line(tcp_end_warning(h));
}

rt::task<void> cmd_host_rm(Args args) {
    const std::string name = args.arg(0, "host name");
    co_await require_host(name);
    // Not while a revival or an add of this host is starting its tunnel: the
    // tunnel it records would outlive the host.
    rt::file_lock lock = co_await lock_host(name);
    HostRecord host = co_await require_host(name);
    co_await stop_tunnel(host);
    std::string current = co_await current_host();
    co_await delete_host(name);
    if (current == name) co_await set_current_host("local");
    boost::json::object doc;
    doc["removed"] = name;
    bool printed = co_await json_only(doc);
    if (!printed) co_await line("removed host " + name);
}

rt::task<void> cmd_host_use(Args args) {
    const std::string name = args.arg(0, "host name or 'local'");
    if (name != "local") {
        HostRecord host = co_await require_host(name);
        bool own = co_await own_daemon_token(host.token);
        if (own) throw own_daemon(name);
    }
    co_await set_current_host(name);
    boost::json::object doc;
    doc["current"] = name;
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    std::string text = "now using this machine";
    if (name != "local") text = "now using host " + name + "; `tavrin host use local` goes back";
    co_await line(text);
}

rt::task<void> cmd_host_current(std::string current) {
    const std::string name = current.empty() ? std::string("local") : current;
    boost::json::object doc;
    doc["current"] = name;
    doc["local"] = current.empty();
    bool printed = co_await json_only(doc);
    if (!printed) co_await line(name);
}

}  // namespace tavrin
