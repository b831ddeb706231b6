#include "remote/transfer.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/engine.h"
#include "files/copies.h"
#include "remote/client.h"
#include "remote/host_cmd.h"
#include "remote/tunnel.h"
#include "runtime/utf8.h"
#include "store/state_dir.h"

#include <exception>
#include <system_error>
#include <utility>

namespace tavrin {

namespace {

bool starts_with_dash(std::string_view w) { return !w.empty() && w[0] == '-'; }

// A transfer line taken apart: the words in front of the command word
// ("--json" in JSON mode), the words after it that are not flags, and the
// flag words, which go on to the daemon.
struct TransferWords {
    std::vector<std::string> prefix;
    std::string command;
    std::vector<std::string> paths;
    std::vector<std::string> flags;
};

std::optional<TransferWords> split_words(const std::vector<std::string>& argv) {
    TransferWords w;
    size_t i = 0;
    while (i < argv.size() && (argv[i].empty() || starts_with_dash(argv[i]))) w.prefix.push_back(argv[i++]);
    if (i == argv.size()) return std::nullopt;
    w.command = argv[i++];
    for (; i < argv.size(); ++i) (starts_with_dash(argv[i]) ? w.flags : w.paths).push_back(argv[i]);
    return w;
}

std::vector<std::string> daemon_line(const TransferWords& w, std::vector<std::string> paths) {
    std::vector<std::string> out = w.prefix;
    out.push_back(w.command);
    out.insert(out.end(), paths.begin(), paths.end());
    out.insert(out.end(), w.flags.begin(), w.flags.end());
    return out;
}

std::vector<std::string> scp_args(std::string source, std::string destination) {
    return {"-q", "-r", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=accept-new",
            std::move(source), std::move(destination)};
}

// scp reads no input in batch mode; /dev/null keeps the caller's anyway.
rt::task<CommandOutput> run_scp(std::string source, std::string destination) {
    co_return co_await capture_command("scp", scp_args(std::move(source), std::move(destination)), true);
}

// The transfer's private folder, made by one ssh run so that nobody else on
// the server can read the data or plant a link in its place.
rt::task<void> make_folder(const std::string& target, const std::string& folder) {
    CommandOutput r = co_await ssh_capture(target, "mkdir -m 700 " + shell_quote(folder));
    if (r.code != 0)
        throw Failed(1, "cannot make the folder " + folder + " on " + target + ": " + r.stderr_trimmed());
}

rt::task<int> pull(const HostRecord& host, const TransferWords& w, std::string tag) {
    const std::string& box = w.paths[0];
    const std::string& remote = w.paths[1];
    std::string local;
    if (w.paths.size() >= 3) {
        local = w.paths[2];
    } else {
        // The box item's own name in the current directory; a REMOTE of "/",
        // "." or ".." has none, so the item lands in the current directory.
        local = path_basename(remote);
        if (local == "/" || local == "." || local == "..") local = ".";
    }
    const std::string folder = transfer_folder("pull", tag);
    const std::string temp = folder + "/" + server_name(remote);

    co_await make_folder(host.target, folder);
    // The folder exists by now: it goes on every road but cancellation.
    std::exception_ptr failure;
    int status = 1;
    try {
        std::vector<std::string> paths{box, remote, temp};
        status = co_await remote_exec(host, daemon_line(w, std::move(paths)));
    } catch (...) {
        rt::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) {
        co_await cleanup_remote(host.target, folder);
        std::rethrow_exception(failure);
    }
    if (status != 0) {
        co_await cleanup_remote(host.target, folder);
        co_return status;
    }
    CommandOutput r = co_await run_scp(host.target + ":" + temp, scp_local_word(local));
    co_await cleanup_remote(host.target, folder);
    if (r.code != 0) throw Failed(1, "scp from " + host.target + " failed: " + r.stderr_trimmed());
    co_return 0;
}

rt::task<std::optional<int>> push(const HostRecord& host, TransferWords w, std::string tag) {
    const std::string local = w.paths[1];
    if (!co_await host_path_exists(local)) co_return std::nullopt;
    const std::string folder = transfer_folder("push", tag);
    const std::string temp = folder + "/" + server_name(local);

    co_await make_folder(host.target, folder);
    CommandOutput r = co_await run_scp(scp_local_word(local), host.target + ":" + temp);
    if (r.code != 0) {
        // The folder exists, and a partial copy may sit in it.
        co_await cleanup_remote(host.target, folder);
        throw Failed(1, "scp to " + host.target + " failed: " + r.stderr_trimmed());
    }

    // A LOCAL that asks for a directory's contents ("src/", ".") keeps asking
    // for them on the server.
    std::vector<std::string> paths = w.paths;
    paths[1] = copies_contents(local) ? temp + "/" : temp;
    std::exception_ptr failure;
    int status = 1;
    try {
        status = co_await remote_exec(host, daemon_line(w, std::move(paths)));
    } catch (const CliError&) {
        failure = std::current_exception();
    } catch (const StreamClosed&) {
        // Our reader went away: the frame ends quietly, as on the rest of the
        // remote road.
        failure = std::current_exception();
    } catch (...) {
        rt::rethrow_if_cancelled();
        failure = std::make_exception_ptr(Failed(1, "the remote push failed"));
    }
    co_await cleanup_remote(host.target, folder);
    if (failure) std::rethrow_exception(failure);
    co_return status;
}

// push and pull from the target check on.
rt::task<std::optional<int>> push_or_pull(const HostRecord& host, TransferWords w) {
    if (trim_space(host.target).empty())
        throw Failed(4, "host '" + host.name +
                            "' was added with --address, so push/pull cannot see its files; add it with ssh instead");
    refuse_option_target(host.target);
    std::string tag = transfer_tag();
    if (w.paths.size() < 2) co_return std::nullopt;
    if (w.command == "pull") co_return co_await pull(host, w, std::move(tag));
    co_return co_await push(host, std::move(w), std::move(tag));
}

// cp SRC DST: one side BOX:PATH, by form alone. "-p"/"--parents" are kept for
// a push; "-r"/"--recursive" mean nothing here (scp always copies folders).
rt::task<std::optional<int>> copy(const HostRecord& host, const TransferWords& w) {
    const std::string& src = w.paths[0];
    const std::string& dst = w.paths[1];
    std::optional<RemoteRef> from = parse_remote_ref(src);
    std::optional<RemoteRef> to = parse_remote_ref(dst);
    if (from && to) throw Failed(2, "cp copies between the host and one box");
    if (!from && !to) throw Failed(2, "cp needs one side as BOX:/path");

    TransferWords moved;
    moved.prefix = w.prefix;
    moved.command = to ? "push" : "pull";
    for (const std::string& flag : w.flags) {
        if (flag == "-r" || flag == "--recursive") continue;
        if (from && (flag == "-p" || flag == "--parents")) continue;
        moved.flags.push_back(flag);
    }
    if (to) {
        moved.paths.push_back(to->box);
        moved.paths.push_back(src);
        moved.paths.push_back(to->path);
    } else {
        moved.paths.push_back(from->box);
        moved.paths.push_back(from->path);
        moved.paths.push_back(dst);
    }
    co_return co_await push_or_pull(host, std::move(moved));
}

}  // namespace

std::string transfer_tag() { return random_hex(8); }

std::string server_name(std::string_view path) {
    std::string base = path_basename(path);
    std::string name;
    for (size_t pos = 0; pos < base.size();) {
        rt::utf8::unit u = rt::utf8::next(base, pos);
        std::string_view piece = std::string_view(base).substr(pos, u.len);
        pos += u.len;
        char c = piece[0];
        bool keep = u.len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '.' || c == '_' || c == '-');
        if (keep)
            name += c;
        else
            name.append(u.ok ? rt::utf8::utf16_len(piece) : 1, '_');
    }
    if (name.empty() || name == "." || name == "..") return "file";
    return name;
}

std::string transfer_folder(std::string_view direction, std::string_view tag) {
    return "/tmp/tavrin-" + std::string(direction) + "-" + std::string(tag);
}

std::string scp_local_word(const std::string& path) {
    size_t colon = path.find(':');
    bool host_form = colon != std::string::npos && colon < path.find('/');
    if (starts_with_dash(path) || host_form) return "./" + path;
    return path;
}

rt::task<void> cleanup_remote(std::string target, std::string path) {
    try {
        refuse_option_target(target);
        std::vector<std::string> argv{"ssh", "-o", "BatchMode=yes", target, "rm -rf " + shell_quote(path)};
        rt::child_process ssh = rt::spawn(argv, {.in = rt::stdio_mode::null});
        co_await ssh.wait();
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<std::optional<int>> remote_files(const HostRecord& host, const std::vector<std::string>& argv) {
    std::optional<TransferWords> w = split_words(argv);
    if (!w) co_return std::nullopt;
    if (w->command == "cp") {
        if (w->paths.size() < 2) co_return std::nullopt;
        co_return co_await copy(host, *w);
    }
    if (w->command != "push" && w->command != "pull") co_return std::nullopt;
    co_return co_await push_or_pull(host, std::move(*w));
}

}  // namespace tavrin
