// Whole-file and folder operations, and locks.
#include "runtime/loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <thread>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace rt {

namespace {

int open_read(const std::string& path) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR) detail::throw_errno(path);
        detail::after_eintr();
    }
}

// One read(2). An interrupted call is tried again unless a signal arrived,
// which cancels; on any failure the descriptor is closed first.
size_t read_or_close(int fd, char* buf, size_t size, const std::string& path) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        int e = errno;
        if (e == EINTR && !detail::signal_arrived()) continue;
        ::close(fd);
        if (e == EINTR) throw_cancelled();
        detail::throw_errno(e, path);
    }
}

// The whole file, or its first `limit` bytes and EFBIG. A user's file is read
// with a test for a cancelling signal before every step: /dev/zero never
// makes a read wait, so no EINTR would ever stop it.
std::string read_whole(const std::string& path, size_t limit = std::string::npos,
                       bool users = false) {
    if (users) throw_if_cancel_requested();
    int fd = open_read(path);
    std::string data;
    char buf[65536];
    for (;;) {
        if (users && detail::signal_arrived()) {
            ::close(fd);
            throw_cancelled();
        }
        size_t n = read_or_close(fd, buf, sizeof buf, path);
        if (n == 0) break;
        if (n > limit - data.size()) {
            ::close(fd);
            detail::throw_errno(EFBIG, path);
        }
        data.append(buf, n);
    }
    ::close(fd);
    return data;
}

void write_all_fd(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                detail::after_eintr();
                continue;
            }
            detail::throw_errno(path);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void write_with_flags(const std::string& path, std::string_view data, unsigned mode, int flags) {
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) detail::throw_errno(path);
    try {
        write_all_fd(fd, data, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) detail::throw_errno(path);
}

// With `own_line`, data that would continue a last line left without its
// newline (a writer that died mid-line) starts on a line of its own instead.
void append_whole(const std::string& path, std::string_view data, unsigned mode, bool own_line = false) {
    int access = own_line ? O_RDWR : O_WRONLY;  // the last byte is read
    int fd = ::open(path.c_str(), access | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) detail::throw_errno(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        detail::throw_errno(e, path);
    }
    // A file made wider than its kind (by an older version, or by hand) is
    // narrowed before more goes into it; never widened.
    unsigned bits = st.st_mode & 07777;
    if ((bits & ~mode & 0777) != 0) ::fchmod(fd, bits & mode);
    std::string joined;
    if (own_line && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
            joined.reserve(data.size() + 1);
            joined += '\n';
            joined += data;
            data = joined;
        }
    }
    try {
        write_all_fd(fd, data, path);
    } catch (...) {
        // A full disk may have taken part of it: cut the half line off again,
        // so the next append does not glue onto it.
        if (::ftruncate(fd, st.st_size) != 0) {
        }
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) detail::throw_errno(path);
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void create_exclusive(const std::string& path, std::string_view data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_DSYNC, mode & 0600);
    if (fd < 0) detail::throw_errno(path);
    try {
        // The umask may have narrowed the open; the file gets its exact mode
        // before any byte is in it.
        if (::fchmod(fd, mode) != 0) detail::throw_errno(path);
        write_all_fd(fd, data, path);
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0) detail::throw_errno(path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
}

// The new file is written whole while it has no name (O_TMPFILE) and then
// linked in, which fails when the name is taken: no reader ever sees it empty
// or cut short, and a process killed on the way leaves nothing. Where the file
// system has no nameless files, a staging file (a name that never ends in
// ".json") is linked instead and removed again.
void create_whole(const std::string& path, std::string_view data, unsigned mode) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0600);
    if (fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) detail::throw_errno(path);
        std::string staging = path + ".new-" + hex(random_bytes(6));
        create_exclusive(staging, data, mode);
        int rc = ::link(staging.c_str(), path.c_str());
        int e = errno;
        ::unlink(staging.c_str());
        if (rc != 0) detail::throw_errno(e, path);
        return;
    }
    try {
        if (::fchmod(fd, mode) != 0) detail::throw_errno(path);
        write_all_fd(fd, data, path);
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
            detail::throw_errno(path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

// The bits a rewrite of `path` may have: those of its kind, never wider than
// the file it replaces (a user's chmod to something narrower stays).
unsigned replacement_mode(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return mode & st.st_mode & 07777;
    return mode;
}

void replace_whole(const std::string& path, std::string_view data, unsigned mode) {
    // The new file's name never ends in ".json", so no listing of records
    // ever takes a write in progress, or one left behind, for a record.
    std::string tmp = path + ".tmp-" + hex(random_bytes(6));
    // The file-creation mask applies to the open: the new file has its final
    // bits before any byte is in it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_DSYNC,
                    replacement_mode(path, mode));
    if (fd < 0) detail::throw_errno(path);
    try {
        write_all_fd(fd, data, path);
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0) detail::throw_errno(path);
        if (::rename(tmp.c_str(), path.c_str()) != 0) detail::throw_errno(path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
}

void mkdirs(const std::string& path, unsigned mode) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        detail::throw_errno(ENOTDIR, path);
    }
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) mkdirs(path.substr(0, slash), mode);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) detail::throw_errno(path);
}

// State files are small and local: the work takes microseconds, while a hop
// to a worker thread and back costs a thread wake-up on each side (measured
// at one to several milliseconds on a loaded virtual machine, paid by every
// command at start-up). So file work runs on the loop thread itself; the
// worker threads stay for work that can really block.
template <class F>
auto here(F fn) -> task<decltype(fn())> {
    co_return fn();
}

}  // namespace

task<std::string> read_file(std::string path) {
    return here([path = std::move(path)] { return read_whole(path); });
}

// On the loop thread too: what could make it wait (a FIFO's open, a pipe's
// read) is cut short by the signal or its poke (loop.cpp), and the bytes are capped.
task<std::string> read_user_file(std::string path, size_t limit) {
    return here([path = std::move(path), limit] { return read_whole(path, limit, true); });
}

task<void> write_file(std::string path, std::string data, unsigned mode) {
    return here([path = std::move(path), data = std::move(data), mode] { write_with_flags(path, data, mode, O_TRUNC | O_DSYNC); });
}

task<void> write_file_no_link(std::string path, std::string data, unsigned mode) {
    return here([path = std::move(path), data = std::move(data), mode] {
        write_with_flags(path, data, mode, O_TRUNC | O_DSYNC | O_NOFOLLOW);
    });
}

task<void> create_file(std::string path, std::string data, unsigned mode) {
    return here([path = std::move(path), data = std::move(data), mode] {
        create_exclusive(path, data, mode);
    });
}

task<void> create_file_whole(std::string path, std::string data, unsigned mode) {
    return here([path = std::move(path), data = std::move(data), mode] { create_whole(path, data, mode); });
}

task<void> replace_file(std::string path, std::string data, unsigned mode) {
    return here([path = std::move(path), data = std::move(data), mode] { replace_whole(path, data, mode); });
}

bool replace_file_now(const std::string& path, std::string_view data, unsigned mode) noexcept {
    try {
        replace_whole(path, data, mode);
        return true;
    } catch (...) {
        return false;
    }
}

task<void> append_file(std::string path, std::string data, unsigned mode) {
    return here([path = std::move(path), data = std::move(data), mode] { append_whole(path, data, mode); });
}

task<void> append_line(std::string path, std::string data, unsigned mode) {
    return here([path = std::move(path), data = std::move(data), mode] { append_whole(path, data, mode, true); });
}

task<void> make_dirs(std::string path, unsigned mode) {
    return here([path = std::move(path), mode] { mkdirs(path, mode); });
}

task<void> make_dirs_under(std::string root, std::string path, unsigned mode) {
    return here([root = std::move(root), path = std::move(path), mode] {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) detail::throw_errno(root);
        if (!S_ISDIR(st.st_mode)) detail::throw_errno(ENOTDIR, root);
        std::string under = root;
        while (!under.empty() && under.back() == '/') under.pop_back();
        if (path.size() <= under.size() + 1 || !path.starts_with(under + "/")) return;
        // One level at a time from the root down: a root removed meanwhile
        // fails the next mkdir (ENOENT) instead of being made again.
        for (size_t at = under.size() + 1; at <= path.size();) {
            size_t end = path.find('/', at);
            if (end == std::string::npos) end = path.size();
            if (end > at) {
                std::string part = path.substr(0, end);
                if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) detail::throw_errno(part);
            }
            at = end + 1;
        }
    });
}

task<void> make_new_dir(std::string path, unsigned mode) {
    return here([path = std::move(path), mode] {
        if (::mkdir(path.c_str(), 0700) != 0) detail::throw_errno(path);
        if (::chmod(path.c_str(), mode) != 0) {
            int e = errno;
            ::rmdir(path.c_str());
            detail::throw_errno(e, path);
        }
    });
}

namespace {

entry_kind kind_of_mode(mode_t mode) {
    if (S_ISLNK(mode)) return entry_kind::link;
    if (S_ISDIR(mode)) return entry_kind::directory;
    if (S_ISREG(mode)) return entry_kind::file;
    return entry_kind::other;
}

// lstat, with absence (also of a folder on the way) as none.
std::optional<struct stat> lstat_entry(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return st;
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    detail::throw_errno(path);
}

}  // namespace

task<entry_kind> entry_kind_of(std::string path) {
    return here([path = std::move(path)] {
        std::optional<struct stat> st = lstat_entry(path);
        return st ? kind_of_mode(st->st_mode) : entry_kind::none;
    });
}

task<std::optional<entry_status>> entry_status_of(std::string path) {
    return here([path = std::move(path)]() -> std::optional<entry_status> {
        std::optional<struct stat> st = lstat_entry(path);
        if (!st) return std::nullopt;
        return entry_status{kind_of_mode(st->st_mode), static_cast<unsigned>(st->st_uid),
                            static_cast<unsigned>(st->st_mode & 07777)};
    });
}

task<void> remove_path(std::string path) {
    return here([path = std::move(path)] {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
        if (errno == EISDIR || errno == EPERM) {
            if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
        }
        detail::throw_errno(path);
    });
}

task<void> remove_tree(std::string path) {
    return here([path = std::move(path)] {
        std::error_code ec = remove_whole_tree(path);
        if (ec) throw std::system_error(ec, path);
    });
}

task<void> rename_path(std::string from, std::string to) {
    return here([from = std::move(from), to = std::move(to)] {
        if (::rename(from.c_str(), to.c_str()) != 0) detail::throw_errno(from + " -> " + to);
    });
}

task<void> replace_path(std::string from, std::string to) {
    return here([from = std::move(from), to = std::move(to)] {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) detail::throw_errno(from + " -> " + to);
        if (::rename(from.c_str(), to.c_str()) != 0) detail::throw_errno(from + " -> " + to);
    });
}

task<std::vector<std::string>> list_dir(std::string path) {
    return here([path = std::move(path)] {
        DIR* d = ::opendir(path.c_str());
        if (!d) detail::throw_errno(path);
        std::vector<std::string> names;
        while (auto* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            names.emplace_back(n);
        }
        ::closedir(d);
        return names;
    });
}

task<std::string> real_path(std::string path) {
    return here([path = std::move(path)] {
        char* r = ::realpath(path.c_str(), nullptr);
        if (!r) detail::throw_errno(path);
        std::string out(r);
        std::free(r);
        return out;
    });
}

namespace {

// The last part of a resolved path goes: "/a/b" gives "/a", "/a" and "/" give "/".
void drop_last_part(std::string& path) {
    size_t slash = path.rfind('/');
    path.erase(slash == 0 ? 1 : slash);
}

// The parts of `path` onto `todo`, the first on top.
void push_parts(std::vector<std::string>& todo, std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (!part.empty() && part != ".") parts.emplace_back(part);
    }
    todo.insert(todo.end(), std::make_move_iterator(parts.rbegin()), std::make_move_iterator(parts.rend()));
}

// The walk of resolved_path. `non_folder`, when given, gets the first part on
// the way that is there and is neither a folder nor a link, by its resolved
// path: the kernel refuses every path through it, while the walk goes on.
std::string resolve_walk(const std::string& path, std::optional<std::string>* non_folder) {
    // The longest chain of links the kernel itself follows.
    constexpr int kMostLinks = 40;
    std::vector<std::string> todo;
    std::string out = "/";
    if (!path.starts_with('/')) {
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd) detail::throw_errno(".");
        out = cwd;
        std::free(cwd);
    }
    push_parts(todo, path);
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        // What is in `out` is a folder's real path or parts that are not
        // there: either way ".." is its parent, with no link to follow.
        if (part == "..") {
            drop_last_part(out);
            continue;
        }
        std::string next = out == "/" ? "/" + part : out + "/" + part;
        struct stat st {};
        bool there = ::lstat(next.c_str(), &st) == 0;
        if (there && S_ISLNK(st.st_mode)) {
            if (++links > kMostLinks) detail::throw_errno(ELOOP, path);
            std::string target(PATH_MAX, '\0');
            ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0) detail::throw_errno(next);
            if (static_cast<size_t>(n) == target.size()) detail::throw_errno(ENAMETOOLONG, next);
            target.resize(static_cast<size_t>(n));
            push_parts(todo, target);
            if (target.starts_with('/')) out = "/";
            continue;
        }
        if (there && non_folder && !*non_folder && !S_ISDIR(st.st_mode)) *non_folder = next;
        out = std::move(next);
    }
    return out;
}

}  // namespace

task<std::string> resolved_path(std::string path) {
    return here([path = std::move(path)] { return resolve_walk(path, nullptr); });
}

task<std::optional<std::string>> non_folder_part(std::string path) {
    return here([path = std::move(path)] {
        std::optional<std::string> found;
        resolve_walk(path, &found);
        return found;
    });
}

task<void> change_mode(std::string path, unsigned mode) {
    return here([path = std::move(path), mode] {
        if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) detail::throw_errno(path);
    });
}

task<bool> is_symlink(std::string path) {
    return here([path = std::move(path)] {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return S_ISLNK(st.st_mode);
        if (errno == ENOENT || errno == ENOTDIR) return false;
        detail::throw_errno(path);
    });
}

task<bool> path_exists(std::string path) {
    return here([path = std::move(path)] {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return true;
        if (errno == ENOENT || errno == ENOTDIR) return false;
        detail::throw_errno(path);
    });
}

task<std::optional<int64_t>> age_seconds(std::string path) {
    return here([path = std::move(path)]() -> std::optional<int64_t> {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            detail::throw_errno(path);
        }
        return now_seconds() - static_cast<int64_t>(st.st_mtime);
    });
}

task<bool> is_directory(std::string path) {
    return here([path = std::move(path)] {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
        if (errno == ENOENT || errno == ENOTDIR) return false;
        detail::throw_errno(path);
    });
}

// ---------------------------------------------------------------- lines from the end

namespace {
constexpr size_t kTailBlock = 65536;
}

reverse_lines::reverse_lines(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) detail::throw_errno(path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        detail::throw_errno(e, path);
    }
    pos_ = st.st_size;
}

reverse_lines::~reverse_lines() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> reverse_lines::previous() {
    if (exhausted_) return std::nullopt;
    if (!started_) {
        started_ = true;
        // The file's final "\n" ends the last line; it starts no empty one.
        if (pos_ > 0) {
            char last = 0;
            if (::pread(fd_, &last, 1, pos_ - 1) == 1 && last == '\n') --pos_;
        }
        if (pos_ == 0) {
            exhausted_ = true;
            return std::nullopt;
        }
    }
    for (;;) {
        // Only the bytes not searched yet: the rest of the buffer holds no "\n".
        if (unsearched_ > 0) {
            const void* nl = ::memrchr(buf_.data(), '\n', unsearched_);
            if (nl) {
                size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
                std::string line = buf_.substr(at + 1);
                buf_.resize(at);
                unsearched_ = at;
                return line;
            }
            unsearched_ = 0;
        }
        if (pos_ == 0) {
            exhausted_ = true;
            return std::move(buf_);
        }
        size_t want = static_cast<size_t>(std::min<int64_t>(pos_, kTailBlock));
        std::string block(want, '\0');
        size_t got = 0;
        int64_t from = pos_ - static_cast<int64_t>(want);
        while (got < want) {
            ssize_t n = ::pread(fd_, block.data() + got, want - got, from + static_cast<int64_t>(got));
            if (n < 0) {
                if (errno != EINTR) detail::throw_errno("read");
                detail::after_eintr();
                continue;
            }
            if (n == 0) detail::throw_errno(EIO, "read");
            got += static_cast<size_t>(n);
        }
        pos_ = from;
        block += buf_;
        buf_ = std::move(block);
        unsearched_ = want;
    }
}

uint64_t file_size(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) detail::throw_errno(path);
    return static_cast<uint64_t>(st.st_size);
}

std::string read_file_range(const std::string& path, uint64_t offset, size_t max) {
    int fd = open_read(path);
    std::string data(max, '\0');
    size_t got = 0;
    while (got < max) {
        ssize_t n = ::pread(fd, data.data() + got, max - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR && !detail::signal_arrived()) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            if (e == EINTR) throw_cancelled();
            detail::throw_errno(e, path);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    return data;
}

size_t count_lines(const std::string& path, size_t stop_after) {
    int fd = open_read(path);
    std::string buf(1 << 20, '\0');
    size_t lines = 0;
    char last = '\n';
    while (lines <= stop_after) {
        size_t n = read_or_close(fd, buf.data(), buf.size(), path);
        if (n == 0) break;
        const char* p = buf.data();
        const char* end = p + n;
        while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
            ++lines;
            ++p;
        }
        last = buf[n - 1];
    }
    ::close(fd);
    if (last != '\n') ++lines;
    return lines;
}

// ---------------------------------------------------------------- locks
//
// A lock another process holds is waited for by a blocking flock(2) on a
// thread of its own, not by trying again after sleeps: the kernel queues the
// blocked requests of one file in the order they came and hands the lock to
// the oldest when it is let go, so a hundred commands waiting for one box
// are each served in turn, where retries after sleeps leave the lock to
// whoever happens to try right when it is free and can pass one waiter over
// again and again. A shared lock is held by any number of holders at once
// and excludes only the exclusive one. The loop thread stays free meanwhile (a server waits for
// many boxes at once). A wait that times out, or whose task is cancelled,
// cuts the thread's flock short with a signal sent to that thread alone,
// waits for the thread to end (a few microseconds), and lets the lock go if
// the thread got it in the meantime. A process killed outright leaves
// nothing: its locks go with its descriptors.
file_lock::~file_lock() { release(); }

file_lock& file_lock::operator=(file_lock&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

bool file_lock::still_at(const std::string& path) const {
    struct stat held {}, named {};
    if (fd_ < 0 || ::fstat(fd_, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void file_lock::release() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
    fd_ = -1;
}

namespace {

// Sent only to a waiting thread, which alone leaves it unblocked; its
// handler does nothing and is installed without SA_RESTART, so the flock
// returns EINTR.
int lock_cut_signal() { return SIGRTMIN + 1; }

extern "C" void on_lock_cut(int) {}

void install_lock_cut_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_lock_cut;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(lock_cut_signal(), &sa, nullptr);
    });
}

struct lock_waiter {
    explicit lock_waiter(asio::any_io_executor ex) : ex(ex), timer(ex) {}
    ~lock_waiter() {
        if (thread.joinable()) thread.detach();
    }
    asio::any_io_executor ex;
    asio::steady_timer timer;  // the deadline; cancelled when the thread is done
    std::mutex m;
    bool quit = false;  // under m: the loop no longer waits
    std::atomic<bool> finished{false};
    int error = 0;      // the flock's errno once finished (0: locked), ECANCELED when cut
    bool done = false;  // loop thread: the thread's word has come
    std::thread thread;
};

void wait_for_lock_in_thread(std::shared_ptr<lock_waiter> w, int fd, int mode) {
    sigset_t cut;
    sigemptyset(&cut);
    sigaddset(&cut, lock_cut_signal());
    pthread_sigmask(SIG_UNBLOCK, &cut, nullptr);
    int err = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(w->m);
            if (w->quit) {
                err = ECANCELED;
                break;
            }
        }
        if (::flock(fd, mode) == 0) break;
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    w->error = err;
    std::lock_guard<std::mutex> g(w->m);
    w->finished = true;
    // Once the loop has stopped waiting it joins the thread itself, and
    // nothing is posted to a loop that may be on its way out.
    if (!w->quit) asio::post(w->ex, [w] {
        w->done = true;
        w->timer.cancel();
    });
}

// Ends the thread's wait and joins it; on the loop thread, for a few
// microseconds (a signal that lands before the flock begins is sent again).
void stop_lock_waiter(lock_waiter& w) {
    if (!w.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> g(w.m);
        w.quit = true;
    }
    while (!w.finished.load()) {
        pthread_kill(w.thread.native_handle(), lock_cut_signal());
        timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
    }
    w.thread.join();
}

// Whatever way the wait ends, the frame never goes while the thread uses
// the descriptor.
struct lock_waiter_guard {
    std::shared_ptr<lock_waiter> w;
    ~lock_waiter_guard() { stop_lock_waiter(*w); }
};

// False when no thread can be had now (a limit on threads reached).
bool start_lock_waiter(const std::shared_ptr<lock_waiter>& w, int fd, int mode) {
    install_lock_cut_handler();
    // Every signal blocked in the thread from its first instruction: the
    // cancelling ones must reach the loop thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool started = true;
    try {
        w->thread = std::thread(wait_for_lock_in_thread, w, fd, mode);
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

task<bool> poll_for_lock(int fd, int mode, int64_t timeout_ms, const std::string& path);

// The flock of `fd` (`mode` LOCK_EX or LOCK_SH), waited for on a thread for
// at most `timeout_ms`: true when it was taken, false when the time ran out.
task<bool> wait_for_lock(int fd, int mode, int64_t timeout_ms, const std::string& path) {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<lock_waiter>(ex);
    w->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    // Without a thread the lock is still waited for, less fairly.
    if (!start_lock_waiter(w, fd, mode)) co_return co_await poll_for_lock(fd, mode, timeout_ms, path);
    lock_waiter_guard guard{w};
    bool cancelled = false;
    while (!w->done) {
        auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (w->done) break;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none || detail::signal_arrived()) {
            cancelled = true;
            break;
        }
        if (!ec) break;  // the deadline
    }
    stop_lock_waiter(*w);
    // The caller's descriptor goes with the cancellation, and the lock with it.
    if (cancelled) throw_cancelled();
    if (w->error == 0) co_return true;  // taken, even right at the deadline
    if (w->error == ECANCELED) co_return false;
    detail::throw_errno(w->error, path);
}

// For a process that cannot start a thread now: tries again after short
// sleeps.
task<bool> poll_for_lock(int fd, int mode, int64_t timeout_ms, const std::string& path) {
    int64_t deadline = now_millis() + timeout_ms;
    int64_t pause = 2;
    for (;;) {
        int64_t left = deadline - now_millis();
        if (left <= 0) co_return false;
        co_await sleep_ms(std::min(pause, left));
        pause = std::min<int64_t>(pause * 2, 50);
        if (::flock(fd, mode | LOCK_NB) == 0) co_return true;
        if (errno == EINTR) {
            detail::after_eintr();
            continue;
        }
        if (errno != EWOULDBLOCK) detail::throw_errno(path);
    }
}

}  // namespace

task<std::optional<file_lock>> lock_path(std::string path, int64_t timeout_ms, lock_kind kind) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) detail::throw_errno(path);
    file_lock held(fd);
    const int mode = kind == lock_kind::shared ? LOCK_SH : LOCK_EX;
    for (;;) {
        if (::flock(fd, mode | LOCK_NB) == 0) co_return std::optional<file_lock>(std::move(held));
        if (errno == EINTR) {
            detail::after_eintr();
            continue;
        }
        if (errno != EWOULDBLOCK) detail::throw_errno(path);
        break;
    }
    if (timeout_ms <= 0) co_return std::nullopt;
    bool taken = co_await wait_for_lock(fd, mode, timeout_ms, path);
    if (!taken) co_return std::nullopt;
    co_return std::optional<file_lock>(std::move(held));
}

}  // namespace rt
