#include "remote/transfer.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/engine.h"
#include "files/copies.h"
#include "files/copy_cmds.h"
#include "files/landing.h"
#include "remote/client.h"
#include "engine/tar_gate.h"
#include "remote/tunnel.h"
#include "runtime/utf8.h"
#include "store/state_dir.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <system_error>
#include <utility>

namespace tavrin {

namespace {

// A transfer line taken apart: the words in front of the command word
// ("--json" in JSON mode), the words after it that are not flags, and the
// flag words, which go on to the daemon.
struct TransferWords {
    std::vector<std::string> prefix;
    std::string command;
    std::vector<std::string> paths;
    std::vector<std::string> flags;
    // For a cp: its SRC and DST, which its confirmation names.
    std::optional<std::pair<std::string, std::string>> copied;
};

std::optional<TransferWords> split_words(const std::vector<std::string>& argv) {
    TransferWords w;
    size_t i = 0;
    while (i < argv.size() && (argv[i].empty() || starts_with_dash(argv[i]))) w.prefix.push_back(argv[i++]);
    if (i == argv.size()) return std::nullopt;
    w.command = argv[i++];
    // "-" alone is a path, as the command line here reads it: a file of that
    // name.
    for (; i < argv.size(); ++i) (starts_with_dash(argv[i]) && argv[i] != "-" ? w.flags : w.paths).push_back(argv[i]);
    return w;
}

std::vector<std::string> daemon_line(const TransferWords& w, std::vector<std::string> paths) {
    std::vector<std::string> out = w.prefix;
    out.push_back(w.command);
    out.insert(out.end(), paths.begin(), paths.end());
    out.insert(out.end(), w.flags.begin(), w.flags.end());
    return out;
}

// The first bytes of a child's standard error are enough for a message.
constexpr size_t kErrorKept = 65536;
// One read of the stream on its way through, and the pipes on either side
// sized to match.
constexpr size_t kChunk = 1 << 20;
constexpr int kPipeBytes = 1 << 20;

void keep(std::string& kept, std::string_view bytes) {
    kept.append(bytes.substr(0, kErrorKept - std::min(kErrorKept, kept.size())));
}

rt::task<void> read_errors(rt::stream& from, std::string& kept) {
    for (;;) {
        std::string chunk;
        try {
            chunk = co_await from.read_some();
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        if (chunk.empty()) co_return;
        keep(kept, chunk);
    }
}

// How a producer and a consumer joined by a pipe through us ended.
struct Piped {
    int from = 0;
    int to = 0;
    std::string from_err;
    std::string to_err;
    std::string refused;  // why the gate stopped the stream; empty when it did not
    bool consumer_gone = false;  // `to` stopped reading before the stream ended
};

// Runs `to` with the output of `from` (already started, its output and
// error piped) fed to its input, through `gate` when one is given. A refused
// stream ends both programs before the refused header reaches `to`. A
// consumer that stops reading ends the producer's output.
rt::task<Piped> pipe_through(rt::child_process& from, std::vector<std::string> to_argv, TarGate* gate) {
    rt::child_process to = rt::spawn(to_argv, {.in = rt::stdio_mode::pipe,
                                               .out = rt::stdio_mode::null,
                                               .err = rt::stdio_mode::pipe,
                                               .pipe_bytes = kPipeBytes});
    Piped r;
    rt::task_group group;
    group.spawn([&]() -> rt::task<void> {
        std::string passed;
        for (;;) {
            std::string chunk;
            try {
                chunk = co_await from.out().read_some(kChunk);
            } catch (...) {
                rt::rethrow_if_cancelled();
            }
            if (chunk.empty()) break;
            if (gate) {
                passed.clear();
                try {
                    gate->feed(chunk, passed);
                } catch (const TarRefused& e) {
                    r.refused = e.what();
                }
                if (!r.refused.empty()) {
                    from.signal(SIGTERM);
                    to.signal(SIGTERM);
                    break;
                }
                chunk.swap(passed);
                if (chunk.empty()) continue;
            }
            bool written = false;
            try {
                co_await to.in().write_all(chunk);
                written = true;
            } catch (...) {
                rt::rethrow_if_cancelled();
            }
            if (!written) {
                r.consumer_gone = true;
                break;
            }
        }
        // End of input for the consumer; a producer still writing learns
        // that nobody reads any more.
        to.in().close();
        from.out().close();
    });
    group.spawn([&]() -> rt::task<void> { co_await read_errors(from.err(), r.from_err); });
    group.spawn([&]() -> rt::task<void> { co_await read_errors(to.err(), r.to_err); });
    group.spawn([&]() -> rt::task<void> { r.from = co_await from.wait(); });
    group.spawn([&]() -> rt::task<void> { r.to = co_await to.wait(); });
    co_await group.join();
    co_return r;
}

std::string trimmed(const std::string& text) {
    CommandOutput o;
    o.err = text;
    return o.stderr_trimmed();
}

std::string ssh_text(const std::string& err) { return trimmed(err).empty() ? "ssh ended early" : trimmed(err); }

// The daemon's confirmation waits for the copy to land; on a failure its
// output (the JSON error document in JSON mode) goes out as it came.
rt::task<int> daemon_step(const HostRecord& host, std::vector<std::string> line, std::string& held) {
    int status = co_await remote_exec(host, std::move(line), &held);
    if (status != 0 && !held.empty()) co_await out(held);
    co_return status;
}

// A script for the server's sh, whatever the login shell there, with its
// words as arguments.
std::string sh_command(std::string_view script, const std::vector<std::string>& words) {
    std::string command = "sh -c " + shell_quote(script) + " sh";
    for (const std::string& w : words) {
        command += ' ';
        command += shell_quote(w);
    }
    return command;
}

// Removes the folder "$1" and everything in it. The tree may hold folders
// without write permission (a Go module cache does), whose entries not even
// their owner can remove: they are opened up only when a first try failed.
// A failure stays on standard error and in the status.
constexpr std::string_view kRemoveFolder =
    "{ rm -rf -- \"$1\" 2>/dev/null || { chmod -R u+rwx -- \"$1\"; rm -rf -- \"$1\"; }; }";

// Says "No space left on device" on standard error when the file system of
// the folder "$1" has no room left.
constexpr std::string_view kFullDiskNote =
    "{ [ \"$(df -Pk -- \"$1\" 2>/dev/null | awk 'NR==2 {print $4}')\" = 0 ] && "
    "echo \"tar: $1: No space left on device\" >&2; }";

}  // namespace

std::string folder_removal_command(const std::string& path) { return sh_command(kRemoveFolder, {path}); }

namespace {

// Waits while a push or pull of the server still uses the folder "$1" (its
// command line carries the folder in its "--staging" word; the pattern's
// bracket keeps grep from finding its own).
constexpr std::string_view kAwaitStagingUser =
    "while grep -qsxz -e \"--stagin[g]=$1\" /proc/[0-9]*/cmdline; do sleep 1; done";

// Waits while a push of the server still copies from the folder "$1", then
// removes the folder.
std::string await_push_then_remove() { return std::string(kAwaitStagingUser).append("; ").append(kRemoveFolder); }

// Runs `script` (with the folder as $1) over ssh; a failure, the server's
// words with it, is told on standard error: what stays behind on the server
// is the user's to know, though the transfer's outcome was told already.
rt::task<void> run_removal(const std::string& target, const std::string& path, std::string_view script) {
    std::string failure;
    try {
        std::vector<std::string> argv = ssh_run_argv(target, sh_command(script, {path}));
        rt::child_process ssh = rt::spawn(argv, {.in = rt::stdio_mode::null,
                                                 .out = rt::stdio_mode::null,
                                                 .err = rt::stdio_mode::pipe});
        std::string err;
        co_await read_errors(ssh.err(), err);
        int status = co_await ssh.wait();
        // ssh's own failure (255: the server out of reach) is what the
        // transfer's message told already.
        if (status != 0 && status != 255) failure = ssh_text(err);
    } catch (const std::system_error& e) {
        failure = e.what();
    } catch (...) {
        rt::rethrow_if_cancelled();
        failure = "ssh did not run";
    }
    if (!failure.empty()) co_await warn_line("tavrin: warning: could not remove " + path + " on " + target + ": " + failure);
}

// An interrupted push must end at once, yet its folder on the server may
// hold a part of the copy: a removal of its own, in a session of its own so
// the interrupt does not reach it, waits for a server push still copying
// from the folder and then removes it. Nothing here may wait.
void leave_removal_behind(const std::string& target, const std::string& path) {
    try {
        rt::spawn_detached(ssh_run_argv(target, sh_command(await_push_then_remove(), {path})), "/dev/null",
                           rt::detach_mode::new_session);
    } catch (...) {
        // Best effort on a road that is ending anyway.
    }
}

// ---------------------------------------------------------------- landing a pull

// The pull run's status when tar packed the whole item but the folder could
// not be removed afterwards: the pull stands, the clean-up failure is told.
constexpr int kPackedButLeft = 97;

// The pull's one ssh run: it makes the private folder and says "ready", waits
// for the word that the daemon has filled it, then packs the item; the
// folder is removed at the end whatever came, unless it could not be made.
// With the word "stop" (the client has the daemon's answer, or could not ask
// it) the server's pull may still be copying into the folder: it is removed
// once that pull has ended (its command line carries the folder in its
// "--staging" word), never from under it. Without any word the run lost its
// client (gone, or its ssh or connection cut) while the daemon may not even
// have started the server's pull yet: the folder then also waits a while for
// a pull to begin, so that one never finds it gone. A removal without a word
// says why on standard error: the client, when it is still there, tells it.
constexpr int kPullStartWaitSecs = 60;

std::string pull_run_command(const std::string& folder, const std::string& item) {
    std::string script("mkdir -m 700 \"$1\" || exit 1; echo ready; read go; s=1; if [ \"$go\" = go ]; then "
                       "tar -c -f - --format=gnu -C \"$1\" -- \"$2\"; s=$?; else "
                       "if [ \"$go\" != stop ]; then n=0; while [ $n -lt ");
    script.append(std::to_string(kPullStartWaitSecs))
        .append(" ] && ! grep -qsxz -e \"--stagin[g]=$1\" /proc/[0-9]*/cmdline; do sleep 1; n=$((n+1)); done; "
                "echo \"tavrin: $1 removed: the client's word to pack never came (its connection ended)\" >&2; fi; ")
        .append(kAwaitStagingUser)
        .append("; fi; ")
        .append(kRemoveFolder)
        .append(" || { [ $s = 0 ] && s=")
        .append(std::to_string(kPackedButLeft))
        .append("; }; exit $s");
    return sh_command(script, {folder, item});
}

// Waits for the run's "ready" line; false when its output ended first.
rt::task<bool> pull_run_ready(rt::child_process& run) {
    std::string got;
    while (got.size() < 6) {
        std::string chunk;
        try {
            chunk = co_await run.out().read_some(6 - got.size());
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        if (chunk.empty()) break;
        got += chunk;
    }
    co_return got == "ready\n";
}

// Ends the run with the word "stop": the folder goes, nothing is packed. Its
// standard error is the text of a failure to make the folder, or why the
// run removed the folder before the word came.
rt::task<std::string> stop_pull_run(rt::child_process& run) {
    try {
        co_await run.in().write_all("stop\n");
    } catch (...) {
        // A run that went away took its folder along or never made one.
        rt::rethrow_if_cancelled();
    }
    run.in().close();
    std::string err;
    co_await read_errors(run.err(), err);
    co_await run.wait();
    co_return err;
}

// Packs the server folder's item (removing the folder in the same run), checks
// the stream and unpacks it into a fresh private folder beside DEST, then
// moves the item into place. The fresh folder goes on every road.
rt::task<void> fetch(rt::child_process& run, const std::string& target, const std::string& folder,
                     const std::string& item, const std::string& tag, const std::string& remote,
                     const std::string& dest) {
    std::exception_ptr failure;
    UnpackFolder unpacked;
    try {
        unpacked = co_await make_unpack_folder_beside(dest, tag);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!rt::is_cancellation(failure)) co_await stop_pull_run(run);
        std::rethrow_exception(failure);
    }
    const std::string& base = unpacked.base;
    const std::string& fresh = unpacked.path;

    // The word to pack; a run that went away shows in its status below.
    try {
        co_await run.in().write_all("go\n");
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    run.in().close();
    TarGate gate(item);
    Piped r;
    bool packed = false;
    try {
        // Modes as the box has them, as the engine's copy keeps them: not
        // narrowed by our umask.
        std::vector<std::string> unpack{"tar", "-x", "-f", "-", "-C", fresh, "--no-same-owner",
                                        "--same-permissions"};
        r = co_await pipe_through(run, std::move(unpack), &gate);
        if (!r.refused.empty())
            throw Failed(1, "the stream from " + target + " was refused: " + r.refused);
        // The side that gave up first is the one to blame.
        const bool left = r.from == kPackedButLeft;
        if (left) r.from = 0;
        bool unpack_failed = r.to != 0 && (r.consumer_gone || r.from == 0);
        if (!unpack_failed && r.from != 0)
            throw Failed(1, "transfer from " + target + " failed: " + ssh_text(r.from_err));
        packed = r.from == 0;
        if (left) co_await warn_line("tavrin: warning: could not remove " + folder + " on " + target + ": " +
                                     trimmed(r.from_err));
        if (unpack_failed) throw Failed(1, "pull failed: cannot unpack into " + base + ": " + trimmed(r.to_err));
        if (!gate.ended()) throw Failed(1, "transfer from " + target + " failed: the stream ended early");
        co_await refuse_special_files(path_join(fresh, item), "the stream from " + target + " was refused");
        co_await land(path_join(fresh, item), remote, dest);
    } catch (const CliError& e) {
        // Named as the user knows it, never as the private folder.
        CliError worded = e;
        worded.message = in_user_words(e.message, unpacked, item, dest);
        failure = std::make_exception_ptr(std::move(worded));
    } catch (const std::system_error& e) {
        failure = std::make_exception_ptr(Failed(1, "pull failed: " + in_user_words(e.what(), unpacked, item, dest)));
    } catch (...) {
        failure = std::current_exception();
    }
    rt::remove_tree_now(fresh);
    if (!failure) co_return;
    if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
    if (!packed) co_await cleanup_remote(target, folder);
    std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- the two directions

rt::task<int> pull(const HostRecord& host, const TransferWords& w, std::string tag) {
    const std::string& box = w.paths[0];
    const std::string& remote = w.paths[1];
    // As on this machine: no LOCAL is the current folder.
    const std::string dest = w.paths.size() >= 3 ? w.paths[2] : std::string(".");
    const std::string folder = transfer_folder("pull", tag);
    const std::string item = server_name(remote);

    std::exception_ptr failure;
    std::optional<rt::child_process> run;
    try {
        run.emplace(rt::spawn(ssh_run_argv(host.target, pull_run_command(folder, item)),
                              {.in = rt::stdio_mode::pipe,
                               .out = rt::stdio_mode::pipe,
                               .err = rt::stdio_mode::pipe,
                               .pipe_bytes = kPipeBytes}));
    } catch (const std::system_error& e) {
        failure = std::make_exception_ptr(
            Failed(1, "cannot make the folder " + folder + " on " + host.target + ": " + e.what()));
    }
    if (failure) std::rethrow_exception(failure);
    bool ready = co_await pull_run_ready(*run);
    if (!ready) {
        std::string err = co_await stop_pull_run(*run);
        throw Failed(1, "cannot make the folder " + folder + " on " + host.target + ": " + ssh_text(err));
    }
    // The folder exists by now: it goes on every road but cancellation.
    int status = 1;
    std::string held;
    try {
        // Words after LOCAL, flags included, are not the daemon's business.
        // The server's pull copies into the folder and nowhere else, and
        // removes it when it fails or is interrupted.
        std::vector<std::string> line = w.prefix;
        line.insert(line.end(), {"pull", box, remote, folder + "/" + item, "--staging=" + folder});
        status = co_await daemon_step(host, std::move(line), held);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
        co_await stop_pull_run(*run);
        std::rethrow_exception(failure);
    }
    if (status != 0) {
        // The server's pull failed, perhaps because the run removed the
        // folder on a road of its own: it said why.
        std::string err = co_await stop_pull_run(*run);
        if (!trimmed(err).empty()) co_await warn_line("tavrin: warning: " + host.target + ": " + trimmed(err));
        co_return status;
    }
    co_await fetch(*run, host.target, folder, item, tag, remote, dest);
    // Printed once the data is in place: a reader that went away by now
    // changes nothing about the copy.
    if (w.copied)
        co_await say_copied(w.copied->first, w.copied->second);
    else
        co_await say_pulled(box, remote);
    co_return 0;
}

// What crosses for a push: the folder and name tar packs, the command that
// unpacks them into the server folder, and the path the daemon's push reads.
struct PushPlan {
    std::string pack_dir;
    std::string pack_name;
    std::string unpack;
    std::string daemon_path;
};

rt::task<PushPlan> plan_push(const std::string& typed_local, const std::string& folder,
                             const std::optional<std::string>& box_path) {
    PushPlan p;
    // As the local push resolves it: the item keeps a name of its own, so no
    // path the daemon gets ends in "..".
    const std::string local = resolve_dot_dot(typed_local);
    const std::string source = trim_trailing_slash(local);
    // The server's tar must leave the folder's own mode alone: a contents
    // stream carries "./" with the source folder's mode. With two more
    // words the unpacked entry is renamed to the item's own name.
    // A stream that does not unpack whole (the client gone, its ssh cut)
    // takes the folder along: nothing waits to use a part of a copy.
    // GNU tar tells a full disk as "Wrote only N of M bytes": the folder's
    // file system, looked at before the folder goes, says why in words.
    const std::string unpack = "mkdir -m 700 \"$1\" || exit 1; tar -x -f - -C \"$1\" --no-same-owner --no-overwrite-dir"
                               " && { [ $# -lt 3 ] || mv -- \"$1/$2\" \"$1/$3\"; } || { s=$?; " +
                               std::string(kFullDiskNote) + "; " + std::string(kRemoveFolder) + "; exit $s; }";
    p.unpack = sh_command(unpack, {folder});
    if (copies_contents(local)) {
        p.pack_dir = source;
        p.pack_name = ".";
        p.daemon_path = folder + "/";
        co_return p;
    }
    const std::string name = path_basename(source);
    p.pack_dir = path_dirname(source);
    p.pack_name = name;
    // A link named as the item itself is read through, as the user named
    // it: sent as a link, the server's engine could follow it there.
    rt::entry_kind kind = co_await rt::entry_kind_of(source);
    if (kind == rt::entry_kind::link) {
        std::string real = co_await rt::real_path(source);
        p.pack_dir = path_dirname(real);
        p.pack_name = path_basename(real);
        if (p.pack_name != name) p.unpack = sh_command(unpack, {folder, p.pack_name, name});
    }
    if (rt::utf8::valid(name)) {
        p.daemon_path = folder + "/" + name;
        co_return p;
    }
    // The daemon's words are UTF-8 text, so a name that is not can reach it
    // only as the folder's one entry, which lands under its own name in a
    // folder: the default one, or one written with a trailing "/".
    if (box_path && !copies_contents(*box_path))
        throw Failed(2, "the name of '" + rt::utf8::lossy(typed_local) +
                            "' is not UTF-8; give the box folder it goes into with a trailing '/'");
    p.daemon_path = folder + "/";
    co_return p;
}

// The daemon's push of the folder's contents into the box, and what its
// outcome leaves to do.
rt::task<std::optional<int>> push_from_folder(const HostRecord& host, const TransferWords& w,
                                              const std::string& daemon_path, const std::string& folder,
                                              const std::string& local) {
    std::exception_ptr failure;
    std::vector<std::string> paths = w.paths;
    paths[1] = daemon_path;
    // The server's push removes the folder itself when its copy ends.
    std::vector<std::string> line = daemon_line(w, std::move(paths));
    line.push_back("--staging=" + folder);
    RemoteOutcome outcome;
    HostRecord reached = host;
    std::string held;
    try {
        outcome = co_await remote_run(reached, std::move(line), &held);
        if (outcome.ended && outcome.exit_code != 0 && !held.empty()) co_await out(held);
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
    if (!failure && !outcome.ended) {
        // The server may still be copying from the folder into the box: it
        // goes once that copy has ended. The copy lands whole or not at all,
        // but whether it landed is not known here.
        co_await run_removal(host.target, folder, await_push_then_remove());
        co_await raise_cut_off(reached, outcome,
                               "box '" + w.paths[0] + "' holds either all of " + rt::utf8::lossy(local) +
                                   " or none of it");
    }
    // A push the daemon ran removed the folder itself, whatever its outcome;
    // a failed one may not have got that far.
    if (failure || outcome.exit_code != 0) co_await cleanup_remote(host.target, folder);
    if (failure) std::rethrow_exception(failure);
    if (outcome.exit_code != 0) co_return outcome.exit_code;
    if (w.copied)
        co_await say_copied(w.copied->first, w.copied->second);
    else
        co_await say_pushed(local, w.paths[0]);
    co_return 0;
}

rt::task<std::optional<int>> push(const HostRecord& host, TransferWords w, std::string tag) {
    const std::string local = w.paths[1];
    if (!co_await host_path_exists(local)) co_return std::nullopt;
    const std::string folder = transfer_folder("push", tag);
    std::optional<std::string> box_path;
    if (w.paths.size() >= 3) box_path = w.paths[2];
    PushPlan plan = co_await plan_push(local, folder, box_path);

    Piped r;
    std::exception_ptr failure;
    try {
        std::vector<std::string> pack{"tar", "-c", "-f", "-", "--format=gnu", "-C", plan.pack_dir, "--", plan.pack_name};
        rt::child_process packer = rt::spawn(pack, {.in = rt::stdio_mode::null,
                                                    .out = rt::stdio_mode::pipe,
                                                    .err = rt::stdio_mode::pipe,
                                                    .pipe_bytes = kPipeBytes});
        r = co_await pipe_through(packer, ssh_run_argv(host.target, plan.unpack), nullptr);
        // The side that gave up first is the one to blame.
        if (r.to != 0 && (r.consumer_gone || r.from == 0))
            throw Failed(1, "transfer to " + host.target + " failed: " + ssh_text(r.to_err));
        if (r.from != 0) throw Failed(1, "cannot read " + local + ": " + trimmed(r.from_err));
        if (r.to != 0) throw Failed(1, "transfer to " + host.target + " failed: " + ssh_text(r.to_err));
    } catch (const std::system_error& e) {
        failure = std::make_exception_ptr(Failed(1, "transfer to " + host.target + " failed: " + e.what()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (rt::is_cancellation(failure)) {
            leave_removal_behind(host.target, folder);
            std::rethrow_exception(failure);
        }
        // The folder may exist, and a part of the copy in it.
        co_await cleanup_remote(host.target, folder);
        std::rethrow_exception(failure);
    }

    try {
        co_return co_await push_from_folder(host, w, plan.daemon_path, folder, local);
    } catch (...) {
        // The daemon's push may not have begun, so nothing would remove the
        // folder; one that runs removes it itself, and the removal waits.
        if (rt::is_cancellation(std::current_exception())) leave_removal_behind(host.target, folder);
        throw;
    }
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
// a push; "-r"/"--recursive" mean nothing here (folders always cross whole).
rt::task<std::optional<int>> copy(const HostRecord& host, const TransferWords& w) {
    const std::string& src = w.paths[0];
    const std::string& dst = w.paths[1];
    std::optional<RemoteRef> from = parse_remote_ref(src);
    std::optional<RemoteRef> to = parse_remote_ref(dst);
    if (from && to) throw Failed(2, "cp copies between the host and one box");
    if (!from && !to) throw Failed(2, "cp needs one side as BOX:/path");

    TransferWords moved;
    moved.prefix = w.prefix;
    moved.copied.emplace(src, dst);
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

rt::task<void> cleanup_remote(std::string target, std::string path) {
    co_await run_removal(target, path, kRemoveFolder);
}

std::vector<std::string> transfer_daemon_words(const std::vector<std::string>& argv) {
    std::optional<TransferWords> w = split_words(argv);
    if (!w) return argv;
    std::vector<std::string> words = w->prefix;
    words.push_back(w->command);
    words.insert(words.end(), w->flags.begin(), w->flags.end());
    for (size_t i = 0; i < w->paths.size(); ++i) {
        const std::string& path = w->paths[i];
        bool local = w->command == "cp" ? !parse_remote_ref(path) : (w->command == "push" ? i == 1 : i == 2);
        if (!local) words.push_back(path);
    }
    return words;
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
