// Process, terminal and descriptor primitives that need no event loop.
#include "runtime/rt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace rt {

// A standard stream that was not open at all must not stay a free number: the
// next file or socket we open would take it, and output meant for the
// terminal would land in a record or a connection. /dev/null opened for
// reading keeps the number taken, reads give end of input and writes still
// fail as they would have.
void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

bool is_terminal(int fd) { return ::isatty(fd) != 0; }

void set_terminal_echo(int fd, bool on) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    if (on)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echo must come back on a cancelled road too, where a late poke of the
    // signal path (loop.cpp) may interrupt the call.
    while (::tcsetattr(fd, TCSAFLUSH, &t) != 0 && errno == EINTR) {
    }
}

int process_id() { return static_cast<int>(::getpid()); }

unsigned user_id() { return static_cast<unsigned>(::getuid()); }

bool path_exists_now(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void release_free_memory() { ::malloc_trim(0); }

uint64_t raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<uint64_t>(lim.rlim_cur);
}

void remove_file_now(const std::string& path) noexcept { ::unlink(path.c_str()); }

void remove_tree_now(const std::string& path) noexcept {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool is_numeric_address(const std::string& text) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace rt
