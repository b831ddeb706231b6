#include "files/copy_cmds.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "files/copies.h"
#include "runtime/utf8.h"
#include "store/state_dir.h"
#include "store/boxes_store.h"

#include <boost/json/object.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tavrin {

namespace {

// Words as typed reach the engine unchanged; a JSON document needs valid text.
boost::json::object one_key(std::string_view key, std::string_view word) {
    boost::json::object doc;
    doc[key] = rt::utf8::lossy(word);
    return doc;
}

// How long a copy's engine client may send and take nothing before the copy
// says that it is still waiting: TAVRIN_COPY_QUIET (whole seconds, at least
// one), else the span of every command (engine_quiet_ms).
void tell_quiet_copy(std::string command) {
    tell_quiet_engine(std::move(command), quiet_span_ms("TAVRIN_COPY_QUIET").value_or(engine_quiet_ms()));
}

}  // namespace

namespace {

rt::task<void> say(boost::json::value doc, std::string text) {
    bool printed = co_await json_only(doc);
    if (!printed) co_await line(text);
}

}  // namespace

rt::task<void> say_copied(const std::string& src, const std::string& dst) {
    return say(boost::json::value(true), "copied " + src + " -> " + dst);
}

rt::task<void> say_pushed(const std::string& local, const std::string& box) {
    return say(one_key("pushed", local), "pushed " + local + " -> " + box);
}

rt::task<void> say_pulled(const std::string& box, const std::string& remote) {
    return say(one_key("pulled", remote), "pulled " + box + ":" + remote);
}

rt::task<void> cmd_cp(Args args) {
    tell_quiet_copy("cp");
    std::string src = args.arg(0, "source");
    std::string dst = args.arg(1, "destination");

    // A host entry wins over the reference form: a file that happens to be
    // named like BOX:PATH is pushed, never taken for a second box.
    bool src_on_host = co_await host_path_exists(src);
    std::optional<RemoteRef> src_ref;
    if (!src_on_host) src_ref = parse_remote_ref(src);
    std::optional<RemoteRef> dst_ref = parse_remote_ref(dst);
    if (src_ref && dst_ref) throw Usage("cp copies between the host and one box, not two boxes");
    if (!src_ref && !dst_ref) throw Usage("cp needs one side as BOX:/path");

    // Each copy holds the box's lease while it runs, so gc never pauses the
    // box under it.
    if (dst_ref) {
        LeasedBox used = co_await use_box(dst_ref->box);
        // Counted as use before the copy, so idle time runs from here even
        // when the copy then fails, and again from its end.
        co_await touch_box(used.box);
        co_await push_path(used.box.name, src, dst_ref->path, args.has("parents"));
        co_await end_box_lease(used.lease, used.box);
    } else {
        // A pull is no use of the box: its lease goes without a stamp.
        LeasedBox used = co_await lease_box(src_ref->box);
        co_await pull_path(used.box.name, src_ref->path, dst, [&] { return require_usable(used.box); });
    }

    co_await say_copied(src, dst);
}

namespace {

// The folder a client on another machine made for one push or pull and
// nothing else: removed when the command ends, on every road (cancellation
// included), so nothing the client does can leave it behind or take it away
// under a running copy. A pull that filled it leaves it to the client, which
// packs it and removes it.
struct StagingFolder {
    std::string path;
    StagingFolder() = default;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder() {
        if (path.empty()) return;
        std::error_code ec = rt::remove_whole_tree(path);
        if (ec) std::fputs(("tavrin: warning: could not remove " + path + ": " + ec.message() + "\n").c_str(), stderr);
    }
};

std::string folder_gone(const std::string& path) {
    return "the server's folder " + path + " went away";
}

// Only a private folder of ours named as the clients name theirs
// ("tavrin-push-<hex>" or "tavrin-pull-<hex>"), holding the host path, is
// ever taken: the flag must not make a command remove a user's folder, nor
// copy into a folder others can read.
rt::task<void> take_staging(StagingFolder& staging, const Args& args, std::string_view direction, size_t host_word) {
    std::optional<std::string> folder = args.value("staging");
    if (!folder) co_return;
    // Read only for a command that names a staging folder: an ordinary one
    // checks its box before its words.
    const std::string local = args.arg(host_word, "host_path path");
    const std::string path = trim_trailing_slash(*folder);
    const std::string prefix = "tavrin-" + std::string(direction) + "-";
    const std::string name = path_basename(path);
    bool named = path.starts_with("/") && name.starts_with(prefix) && name.size() > prefix.size() &&
                 name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos &&
                 local.starts_with(path + "/");
    std::optional<rt::entry_status> st;
    if (named) st = co_await rt::entry_status_of(path);
    // A pull's client made it a moment ago and holds it: gone, it went with
    // the client's ssh run.
    if (named && !st && direction == "pull") throw Failed(1, "pull failed: " + folder_gone(path));
    if (!st || st->kind != rt::entry_kind::directory || st->uid != rt::user_id() || (st->mode & 077) != 0)
        throw Usage("bad --staging '" + *folder + "'");
    staging.path = path;
}

// A pull into a client's folder that fails once the folder has gone failed
// for that reason, whatever the engine said about a path it could not find.
rt::task<void> pull_into_staging(std::string box, std::string remote, std::optional<std::string> local,
                                 std::function<rt::task<void>()> gate, std::string staging) {
    std::exception_ptr failure;
    try {
        co_await pull_path(std::move(box), std::move(remote), std::move(local), std::move(gate), staging);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (!staging.empty() && !rt::is_cancellation(failure) && !co_await rt::is_directory(staging))
        throw Failed(1, "pull failed: " + folder_gone(staging));
    std::rethrow_exception(failure);
}

}  // namespace

rt::task<void> cmd_push(Args args) {
    tell_quiet_copy("push");
    StagingFolder staging;
    co_await take_staging(staging, args, "push", 1);
    LeasedBox used = co_await use_box(args.arg(0, "box name"));
    BoxConfig& box = used.box;
    co_await touch_box(box);
    std::string local = args.arg(1, "host_path path");
    std::optional<std::string> remote;
    if (args.positionals.size() >= 3) remote = args.positionals[2];

    std::exception_ptr other;
    try {
        co_await push_path(box.name, local, std::move(remote), args.has("parents"));
    } catch (const CliError&) {
        throw;
    } catch (...) {
        rt::rethrow_if_cancelled();
        other = std::current_exception();
    }
    if (other) throw Failed(1, "push failed");
    co_await end_box_lease(used.lease, box);

    co_await say_pushed(local, box.name);
}

rt::task<void> cmd_pull(Args args) {
    tell_quiet_copy("pull");
    // A client's pull through this machine's daemon lands in its folder and
    // nowhere else: the folder is never made again once it went.
    StagingFolder staging;
    co_await take_staging(staging, args, "pull", 2);
    // Leased while it copies; no use of the box, so no stamp at the end.
    // Its state is checked only when it does not answer (see pull_path).
    LeasedBox used = co_await lease_box(args.arg(0, "box name"));
    BoxConfig& box = used.box;
    std::string remote = args.arg(1, "remote path");
    std::optional<std::string> local;
    if (args.positionals.size() >= 3) local = args.positionals[2];

    co_await pull_into_staging(box.name, remote, std::move(local), [&] { return require_usable(box); }, staging.path);
    // Filled: the client packs it and removes it.
    staging.path.clear();

    co_await say_pulled(box.name, remote);
}

}  // namespace tavrin
