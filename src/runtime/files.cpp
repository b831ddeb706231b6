// Whole-file and folder operations.
#include "runtime/loop.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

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
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            int e = errno;
            if (e == EINTR && !detail::signal_arrived()) continue;
            ::close(fd);
            if (e == EINTR) throw_cancelled();
            detail::throw_errno(e, path);
        }
        if (n == 0) break;
        if (static_cast<size_t>(n) > limit - data.size()) {
            ::close(fd);
            detail::throw_errno(EFBIG, path);
        }
        data.append(buf, static_cast<size_t>(n));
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

void replace_whole(const std::string& path, std::string_view data, unsigned mode) {
    // The new file's name never ends in ".json", so no listing of records
    // ever takes a write in progress, or one left behind, for a record.
    std::string tmp = path + ".tmp-" + hex(random_bytes(6));
    create_exclusive(tmp, data, mode);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        detail::throw_errno(err, path);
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

task<void> create_file(std::string path, std::string data, unsigned mode) {
    return here([path = std::move(path), data = std::move(data), mode] {
        create_exclusive(path, data, mode);
    });
}

task<void> replace_file(std::string path, std::string data, unsigned mode) {
    return here([path = std::move(path), data = std::move(data), mode] { replace_whole(path, data, mode); });
}

task<void> append_file(std::string path, std::string data, unsigned mode) {
    return here([path = std::move(path), data = std::move(data), mode] { write_with_flags(path, data, mode, O_APPEND); });
}

task<void> make_dirs(std::string path, unsigned mode) {
    return here([path = std::move(path), mode] { mkdirs(path, mode); });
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
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) throw std::system_error(ec, path);
    });
}

task<void> rename_path(std::string from, std::string to) {
    return here([from = std::move(from), to = std::move(to)] {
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

task<void> change_mode(std::string path, unsigned mode) {
    return here([path = std::move(path), mode] {
        if (::chmod(path.c_str(), mode) != 0) detail::throw_errno(path);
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

}  // namespace rt
