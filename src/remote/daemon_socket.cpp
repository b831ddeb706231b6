#include "remote/daemon_socket.h"

#include "cli/text.h"
#include "store/state_dir.h"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace tavrin {

namespace {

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

// The short folder of our own: "~/.tavrin-sock", 0700. Its path must stay
// the same from one daemon to the next (a client keeps it in its host
// record), and nobody else may ever make an entry there: a folder in /tmp
// that went with its daemon could be made again by another user, with a
// socket of theirs in it, which the client's tunnel would then reach. So it
// lives in our home, which must be a folder of ours that others cannot
// write to. A home reached through a link (a HOME that names a link to a
// private folder) is judged, and used, as the folder it leads to.
rt::task<std::string> own_folder_path() {
    std::optional<std::string> home = rt::get_env("HOME");
    if (!home || home->empty() || home->front() != '/') throw std::runtime_error("HOME is not set");
    const std::string given = trim_trailing_slash(*home);
    std::string dir;
    try {
        dir = co_await rt::real_path(given);
    } catch (const std::system_error&) {
        throw std::runtime_error(given + " is not a folder of this user that only this user may write to");
    }
    std::optional<rt::entry_status> st = co_await status_of(dir);
    if (!st || st->kind != rt::entry_kind::directory || st->uid != rt::user_id() || (st->mode & 022) != 0)
        throw std::runtime_error(given + " is not a folder of this user that only this user may write to");
    co_return trim_trailing_slash(dir) + "/.tavrin-sock";
}

// Makes the folder when it is not there (true then) and checks that it is
// ours and private.
rt::task<bool> make_own_folder(std::string folder) {
    bool made = false;
    try {
        co_await rt::make_new_dir(folder, 0700);
        made = true;
    } catch (const std::system_error& e) {
        if (e.code().value() != EEXIST) throw;
    }
    bool ok = co_await private_folder(folder);
    if (!ok) throw std::runtime_error(folder + " is not a private folder of this user (0700, no link)");
    co_return made;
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
      record_(std::exchange(o.record_, {})),
      folder_(std::exchange(o.folder_, {})) {}

DaemonSocket::~DaemonSocket() {
    listener_.close();
    if (!record_.empty()) rt::remove_file_now(record_);
    // The folder of our own goes with its last socket; another daemon's
    // socket in it keeps it.
    if (!folder_.empty()) {
        rt::remove_file_now(path_);
        rt::remove_path_now(folder_);
    }
}

rt::task<DaemonSocket> DaemonSocket::open(int32_t port) {
    DaemonSocket s;
    std::string own = serve_socket_path(port);
    if (rt::unix_socket_path_fits(own)) {
        s.listener_ = rt::listener::listen_unix(own);
        s.path_ = own;
        co_return std::move(s);
    }
    const std::string folder = co_await own_folder_path();
    const std::string path = folder + "/serve-" + std::to_string(port) + ".sock";
    // Checked before the folder is made: an empty folder must not be left.
    if (!rt::unix_socket_path_fits(path)) throw std::runtime_error(path + " is too long for a socket address");
    const bool made = co_await make_own_folder(folder);
    // Only one daemon holds the port: whatever is at the path was left by
    // one that was killed, and goes.
    try {
        s.listener_ = rt::listener::listen_unix(path);
    } catch (...) {
        if (made) rt::remove_path_now(folder);
        throw;
    }
    s.path_ = path;
    s.folder_ = folder;
    co_await make_state_folder(tavrin_home());
    s.record_ = serve_socket_record_path(port);
    co_await rt::replace_file(s.record_, path, 0600);
    co_return std::move(s);
}

}  // namespace tavrin
