#include "store/state_dir.h"

#include "runtime/failure.h"

#include "cli/error.h"
#include "cli/text.h"
#include "runtime/utf8.h"
#include "store/records.h"

#include <map>
#include <system_error>

namespace tavrin {

std::string tavrin_home() {
    if (auto v = rt::get_env("TAVRIN_HOME"); v && !v->empty()) return *v;
    if (auto h = rt::get_env("HOME"); h && !h->empty()) return path_join(*h, ".tavrin");
    return path_join("/root", ".tavrin");
}

std::string path_join(std::string_view base, std::string_view tail) {
    if (base.empty()) return std::string(tail);
    std::string out(base);
    if (!out.ends_with('/')) out += '/';
    out += tail;
    return out;
}

std::string trim_trailing_slash(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    return std::string(path);
}

std::string plain_folder_path(std::string_view path) {
    std::string out = path.starts_with('/') ? "/" : "";
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (!out.empty() && out.back() != '/') out += '/';
        out += part;
    }
    return out.empty() ? "." : out;
}

namespace {

// The folder a path leads to, links followed; none when it cannot be.
rt::task<std::optional<std::string>> followed_folder(std::string path) {
    try {
        co_return co_await rt::real_path(std::move(path));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return std::nullopt;
}

// An absolute path with every link resolved and no "." or "..", the part
// that does not exist yet as written: one folder, one spelling, whatever
// exists of it yet; none when it cannot be told (a loop of links).
rt::task<std::optional<std::string>> resolved_path(std::string path) {
    try {
        co_return co_await rt::resolved_path(std::move(path));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return std::nullopt;
}

}  // namespace

rt::task<void> require_state_folder() {
    std::string home = tavrin_home();
    std::optional<std::string> part;
    try {
        part = co_await rt::non_folder_part(home);
    } catch (...) {
        // A loop of links or a working folder that is gone: the commands
        // that need the folder's path say so themselves.
        rt::rethrow_if_cancelled();
    }
    if (part) throw Failed(1, "the state folder '" + home + "' cannot be used: '" + *part + "' is not a folder");
}

rt::task<std::string> state_folder_path() {
    // Resolved once per process for each TAVRIN_HOME met, as soon as the
    // folder is there: a link repointed meanwhile does not move the
    // command's own folder under it.
    static std::map<std::string, std::string> resolved;
    std::string home = tavrin_home();
    if (auto it = resolved.find(home); it != resolved.end()) co_return it->second;
    co_await require_state_folder();
    std::string path = home;
    if (!path.starts_with('/')) {
        std::optional<std::string> cwd = co_await followed_folder(".");
        if (!cwd) throw Failed(1, "could not resolve the state folder '" + home + "': the working folder is gone");
        path = path_join(*cwd, path);
    }
    bool there = (co_await followed_folder(plain_folder_path(path))).has_value();
    // A loop of links names no folder the tool could ever make or use.
    std::string out = (co_await resolved_path(path)).value_or(plain_folder_path(path));
    if (there) resolved[home] = out;
    co_return out;
}

rt::task<bool> names_this_state_folder(std::string path) {
    // Only an absolute path names one folder for every command: a relative
    // one means another folder in each working folder it is read from.
    if (!path.starts_with('/')) co_return false;
    std::string here = co_await state_folder_path();
    if (plain_folder_path(path) == here) co_return true;
    // A spelling of this folder through a link, with "//" or ".." in it, as
    // labels were written before they named the folder itself: resolved as
    // this folder's own path is, parts not there included.
    std::optional<std::string> there = co_await resolved_path(std::move(path));
    co_return there && *there == here;
}

std::string path_basename(std::string_view path) {
    std::string p = trim_trailing_slash(path);
    if (p == "/") return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string path_dirname(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

namespace {

void require_box_name(std::string_view box) {
    if (!valid_box_name(box)) throw Failed(1, "invalid box name '" + std::string(box) + "'");
}

}  // namespace

std::string box_config_path(std::string_view box) {
    require_box_name(box);
    return path_join(path_join(tavrin_home(), "boxes"), std::string(box) + ".json");
}

std::string snapshot_config_path(std::string_view snapshot) {
    if (!valid_snapshot_name(snapshot))
        throw Failed(1, "invalid snapshot name '" + std::string(snapshot) + "'");
    return path_join(path_join(tavrin_home(), "snapshots"), std::string(snapshot) + ".json");
}

std::string port_record_path(std::string_view box, int32_t port) {
    require_box_name(box);
    return path_join(path_join(tavrin_home(), "ports"),
                     std::string(box) + "-" + std::to_string(port) + ".json");
}

std::string box_history_path(std::string_view box) {
    require_box_name(box);
    return path_join(path_join(tavrin_home(), "history"), std::string(box) + ".jsonl");
}

std::string box_jobs_dir(std::string_view box) {
    require_box_name(box);
    return path_join(path_join(tavrin_home(), "jobs"), box);
}

std::string intents_dir() { return path_join(tavrin_home(), "intents"); }

std::string box_leases_dir(std::string_view box) {
    require_box_name(box);
    return path_join(path_join(tavrin_home(), "leases"), box);
}

std::string serve_pid_path(int32_t port) {
    return path_join(tavrin_home(), "serve-" + std::to_string(port) + ".pid");
}

std::string serve_socket_path(int32_t port) {
    return path_join(tavrin_home(), "serve-" + std::to_string(port) + ".sock");
}

rt::task<std::string> state_root_folder(std::string home) {
    std::string folder = home;
    try {
        if (co_await rt::is_symlink(home)) folder = co_await rt::real_path(home);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return folder;
}

rt::task<void> narrow_state_root(std::string home) {
    // The records land in the folder a link leads to, so that folder is the
    // one kept private: the user chose it by making the link.
    std::string folder = co_await state_root_folder(std::move(home));
    std::optional<rt::entry_status> st = co_await rt::entry_status_of(folder);
    if (!st || st->kind != rt::entry_kind::directory || st->uid != rt::user_id()) co_return;
    // A sticky folder is a shared one (a temporary folder named as the
    // state directory): it is never narrowed; doctor points at it.
    if ((st->mode & 01000) != 0) co_return;
    if (!private_state_mode(st->mode)) co_await rt::change_mode(folder, st->mode & 0700);
}

rt::task<void> make_state_folder(std::string dir) {
    std::string home = trim_trailing_slash(tavrin_home());
    co_await rt::make_dirs(home, 0700);
    co_await narrow_state_root(home);
    dir = trim_trailing_slash(dir);
    if (dir != home) co_await rt::make_dirs(dir, 0755);
}

bool private_state_mode(unsigned mode) { return (mode & 077) == 0; }

rt::task<rt::file_lock> lock_state_file(std::string path, std::string busy_message) {
    std::string dir = path_dirname(path);
    co_await make_state_folder(dir);
    std::optional<rt::file_lock> lock = co_await rt::lock_path(dir, kStateLockTimeoutMs);
    if (!lock) throw Busy(std::move(busy_message));
    co_return std::move(*lock);
}

bool is_busy_error(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const CliError& x) {
        return x.busy;
    } catch (...) {
        return false;
    }
}

rt::task<TextFile> read_text_file(std::string path) {
    TextFile result;
    std::string data;
    bool failed = false;
    try {
        data = co_await rt::read_file(path);
    } catch (...) {
        rt::rethrow_if_cancelled();
        failed = true;
    }
    if (failed) {
        // Only now ask whether the file is there at all: absent is the common
        // case and costs one call; a failed test counts as "there", so that a
        // writer never takes a file it could not see for a missing one.
        bool exists = true;
        try {
            exists = co_await rt::path_exists(path);
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        result.present = exists;
        co_return result;
    }
    result.present = true;
    if (rt::utf8::valid(data)) result.text = std::move(data);
    co_return result;
}

rt::task<std::optional<std::string>> read_text(std::string path) {
    TextFile f = co_await read_text_file(std::move(path));
    co_return std::move(f.text);
}

rt::task<UserText> read_user_text(std::string path, size_t limit) {
    UserText result;
    std::string data;
    bool read = false;
    try {
        data = co_await rt::read_user_file(std::move(path), limit);
        read = true;
    } catch (const std::system_error& e) {
        rt::rethrow_if_cancelled();
        result.too_large = e.code() == std::errc::file_too_large;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (read && rt::utf8::valid(data)) result.text = std::move(data);
    co_return result;
}

rt::task<void> write_text(std::string path, std::string text) {
    co_await rt::write_file(std::move(path), std::move(text), 0644);
}

namespace {

// Words from the command line reach the records byte for byte; a record must
// still read back as text.
std::string as_text(std::string text) {
    if (rt::utf8::valid(text)) return text;
    return rt::utf8::lossy(text);
}

}  // namespace

rt::task<void> write_record(std::string path, std::string text) {
    co_await rt::replace_file(std::move(path), as_text(std::move(text)), 0644);
}

bool write_record_now(const std::string& path, std::string text) noexcept {
    try {
        return rt::replace_file_now(path, as_text(std::move(text)), 0644);
    } catch (...) {
        return false;
    }
}

rt::task<void> write_secret(std::string path, std::string text) {
    co_await rt::replace_file(std::move(path), as_text(std::move(text)), 0600);
}

rt::task<bool> create_staging_file(std::string path, std::string data, unsigned mode, std::string* why) {
    bool written = false;
    try {
        co_await rt::create_file(path, std::move(data), mode);
        written = true;
    } catch (...) {
        // A failed create leaves nothing. A cancelled one has finished its
        // file by now, and it goes at once: no further wait is possible.
        if (rt::is_cancellation(std::current_exception())) remove_staging_file(path);
        rt::rethrow_if_cancelled();
        if (why) *why = rt::failure_reason(std::current_exception());
    }
    co_return written;
}

namespace {

bool staging_name_of_kind(std::string_view name, std::string_view prefix, std::string_view suffix) {
    constexpr size_t digits = 16;
    if (name.size() != prefix.size() + digits + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    for (char c : name.substr(prefix.size(), digits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

rt::task<void> remove_stale_staging(std::string prefix, std::string suffix) {
    std::string home = tavrin_home();
    std::vector<std::string> names = co_await list_dir(home);
    for (const std::string& name : names) {
        if (!staging_name_of_kind(name, prefix, suffix)) continue;
        std::string path = path_join(home, name);
        try {
            std::optional<int64_t> age = co_await rt::age_seconds(path);
            if (age && *age > kStaleStagingSecs) remove_staging_file(path);
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
    }
}

rt::task<std::optional<std::string>> stage_file(std::string prefix, std::string suffix, std::string data,
                                                unsigned mode) {
    std::string home = tavrin_home();
    try {
        co_await make_state_folder(home);
    } catch (...) {
        // The create below reports the trouble.
        rt::rethrow_if_cancelled();
    }
    co_await remove_stale_staging(prefix, suffix);
    std::string path;
    try {
        path = path_join(home, prefix + hex_encode(rt::random_bytes(8)) + suffix);
    } catch (...) {
        rt::rethrow_if_cancelled();
        co_return std::nullopt;
    }
    bool written = co_await create_staging_file(path, std::move(data), mode);
    if (!written) co_return std::nullopt;
    co_return path;
}

void remove_staging_file(const std::string& path) noexcept { rt::remove_file_now(path); }

rt::task<std::vector<std::string>> list_dir(std::string path) {
    std::vector<std::string> names;
    try {
        names = co_await rt::list_dir(std::move(path));
    } catch (...) {
        rt::rethrow_if_cancelled();
        names.clear();
    }
    co_return names;
}

rt::task<bool> host_path_is_dir(std::string path) {
    bool dir = false;
    try {
        dir = co_await rt::is_directory(std::move(path));
    } catch (...) {
        rt::rethrow_if_cancelled();
        dir = false;
    }
    co_return dir;
}

}  // namespace tavrin
