#include "remote/daemon_socket.h"

#include "cli/text.h"
#include "store/state_dir.h"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace tavrin {

namespace {

// What a folder of our own adds to its parent's path:
// "/tavrin-" + 12 hex digits + "/serve-" + up to 5 digits + ".sock".
constexpr size_t kOwnFolderTail = 8 + 12 + 7 + 5 + 5;
constexpr size_t kNameBytes = 6;
constexpr int kNameTries = 8;

// The entry's status; none when it is absent or cannot be looked at.
rt::task<std::optional<rt::entry_status>> status_of(std::string path) {
    std::optional<rt::entry_status> st;
    try {
        st = co_await rt::entry_status_of(std::move(path));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return st;
}

// A directory of this user (not a link) that nobody else may enter or write.
rt::task<bool> private_folder(std::string path) {
    std::optional<rt::entry_status> st = co_await status_of(std::move(path));
    co_return st && st->kind == rt::entry_kind::directory && st->uid == rt::user_id() && (st->mode & 077) == 0;
}

// A folder whose entries others cannot remove or rename: a directory (not a
// link) of this user or of root that only its owner may write, or that has
// the sticky bit (/tmp).
rt::task<bool> safe_parent(std::string path) {
    std::optional<rt::entry_status> st = co_await status_of(std::move(path));
    if (!st || st->kind != rt::entry_kind::directory) co_return false;
    if (st->uid != rt::user_id() && st->uid != 0) co_return false;
    co_return (st->mode & 022) == 0 || (st->mode & 01000) != 0;
}

// Where a folder of our own goes: $XDG_RUNTIME_DIR (a private folder of this
// user's session) when it is set, short enough and private, else /tmp.
rt::task<std::string> short_parent() {
    std::optional<std::string> runtime = rt::get_env("XDG_RUNTIME_DIR");
    if (runtime && !runtime->empty() && runtime->front() == '/') {
        std::string dir = trim_trailing_slash(*runtime);
        if (dir.size() + kOwnFolderTail < 108) {
            bool ok = co_await private_folder(dir);
            if (ok) co_return dir;
        }
    }
    bool ok = co_await safe_parent("/tmp");
    if (!ok) throw std::runtime_error("/tmp is writable by others and not sticky");
    co_return std::string("/tmp");
}

// Removes what a daemon of this state directory and port left when it did
// not end cleanly: the folder its record names, when that is a private
// folder of ours, and the record.
rt::task<void> remove_leftovers(std::string record) {
    std::optional<std::string> text = co_await read_text(record);
    if (!text) co_return;
    std::string old = trim_space(*text);
    std::string folder = path_dirname(old);
    bool ours = false;
    if (!old.empty() && old.front() == '/' && path_basename(folder).rfind("tavrin-", 0) == 0)
        ours = co_await private_folder(folder);
    try {
        if (ours) co_await rt::remove_tree(folder);
        co_await rt::remove_path(record);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

// A new folder of our own, 0700, under `parent`.
rt::task<std::string> make_own_folder(std::string parent) {
    for (int attempt = 0;; ++attempt) {
        std::string folder = parent + "/tavrin-" + hex_encode(rt::random_bytes(kNameBytes));
        try {
            co_await rt::make_new_dir(folder, 0700);
        } catch (const std::system_error& e) {
            if (e.code().value() != EEXIST || attempt + 1 >= kNameTries) throw;
            continue;
        }
        // Made just now by us, so ours; looked at all the same before a
        // socket goes in.
        bool ok = co_await private_folder(folder);
        if (!ok) throw std::runtime_error(folder + " is not a private folder of this user");
        co_return folder;
    }
}

}  // namespace

std::string serve_socket_record_path(int32_t port) {
    return path_join(tavrin_home(), "serve-" + std::to_string(port) + ".sockpath");
}

rt::task<std::string> daemon_socket_path(int32_t port) {
    std::string own = serve_socket_path(port);
    if (rt::unix_socket_path_fits(own)) co_return own;
    std::optional<std::string> text = co_await read_text(serve_socket_record_path(port));
    if (!text) co_return std::string();
    std::string path = trim_space(*text);
    if (path.empty() || path.front() != '/' || !rt::unix_socket_path_fits(path)) co_return std::string();
    bool ok = co_await private_folder(path_dirname(path));
    co_return ok ? path : std::string();
}

DaemonSocket::DaemonSocket(DaemonSocket&& o) noexcept
    : listener_(std::move(o.listener_)),
      path_(std::exchange(o.path_, {})),
      folder_(std::exchange(o.folder_, {})),
      record_(std::exchange(o.record_, {})) {}

DaemonSocket::~DaemonSocket() {
    listener_.close();
    if (!folder_.empty()) rt::remove_tree_now(folder_);
    if (!record_.empty()) rt::remove_file_now(record_);
}

rt::task<DaemonSocket> DaemonSocket::open(int32_t port) {
    DaemonSocket s;
    std::string own = serve_socket_path(port);
    if (rt::unix_socket_path_fits(own)) {
        s.listener_ = rt::listener::listen_unix(own);
        s.path_ = own;
        co_return std::move(s);
    }
    const std::string record = serve_socket_record_path(port);
    co_await remove_leftovers(record);
    std::string parent = co_await short_parent();
    // From here the destructor takes away whatever was made.
    s.folder_ = co_await make_own_folder(parent);
    s.path_ = s.folder_ + "/serve-" + std::to_string(port) + ".sock";
    s.listener_ = rt::listener::listen_unix(s.path_);
    co_await make_state_folder(tavrin_home());
    s.record_ = record;
    co_await rt::replace_file(record, s.path_, 0600);
    co_return std::move(s);
}

}  // namespace tavrin
