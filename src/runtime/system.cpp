// Process, terminal and descriptor primitives that need no event loop.
#include "runtime/loop.h"
#include "runtime/exec_limits.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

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

namespace {
constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kNoThreadCache = "glibc.malloc.tcache_count=0";
// Set across the restart: "=" and the caller's own GLIBC_TUNABLES, or "-"
// when it had none.
constexpr const char* kRestarted = "TAVRIN_ALLOCATOR_RESTARTED";
// The process name before the restart: executing /proc/self/exe names the
// process "exe", and `ps`, `top` and `pgrep tavrin` go by that name.
constexpr const char* kName = "TAVRIN_ALLOCATOR_NAME";

void put_tunables_back(const std::string& saved) {
    if (saved.starts_with("="))
        ::setenv(kTunables, saved.c_str() + 1, 1);
    else
        ::unsetenv(kTunables);
    ::unsetenv(kRestarted);
}

std::string own_name() {
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name) != 0) return {};
    return name;
}
}  // namespace

void restart_without_thread_cache() {
    if (const char* saved = std::getenv(kRestarted)) {
        // The allocator has read its settings; children get the caller's.
        put_tunables_back(saved);
        if (const char* name = std::getenv(kName)) {
            if (*name) ::prctl(PR_SET_NAME, name);
            ::unsetenv(kName);
        }
        return;
    }
    if (cancel_requested()) return;
    std::string cmdline;
    {
        // Closed before the exec: the stream's descriptor is not close-on-exec.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> words;
    for (size_t at = 0; at < cmdline.size();) {
        size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        words.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    if (words.empty()) return;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const char* own = std::getenv(kTunables);
    const std::string saved = own ? std::string("=") + own : std::string("-");
    const std::string tunables = own && *own ? std::string(own) + ":" + kNoThreadCache : std::string(kNoThreadCache);
    ::setenv(kRestarted, saved.c_str(), 1);
    ::setenv(kName, own_name().c_str(), 1);
    ::setenv(kTunables, tunables.c_str(), 1);
    ::execv("/proc/self/exe", argv.data());
    // Not restarted: the server runs with the cache, only its memory differs.
    put_tunables_back(saved);
    ::unsetenv(kName);
}

namespace {
std::optional<uint64_t> g_started_descriptor_limit;
}

std::optional<uint64_t> detail::started_descriptor_limit() { return g_started_descriptor_limit; }

uint64_t raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (!g_started_descriptor_limit) g_started_descriptor_limit = static_cast<uint64_t>(lim.rlim_cur);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<uint64_t>(lim.rlim_cur);
}

void remove_file_now(const std::string& path) noexcept { ::unlink(path.c_str()); }

void remove_path_now(const std::string& path) noexcept { ::rmdir(path.c_str()); }

namespace {

// Gives every folder of the tree (links not followed) its owner's read,
// write and search bits, each before it is entered: a read-only folder's
// entries cannot be removed, not even by their owner.
void open_folders(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        open_folders(it->path());
}

}  // namespace

std::error_code remove_whole_tree(const std::string& path) noexcept {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return ec;
    // Only a tree that resisted pays for the walk.
    open_folders(path);
    ec.clear();
    std::filesystem::remove_all(path, ec);
    return ec;
}

void remove_tree_now(const std::string& path) noexcept { remove_whole_tree(path); }

bool is_numeric_address(const std::string& text) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

argument_limits exec_argument_limits() {
    // Linux caps one argument at 32 pages (MAX_ARG_STRLEN, its NUL included)
    // and all of them, with the environment, at a quarter of the stack limit
    // (what sysconf reports).
    argument_limits limits;
    limits.word = 32 * 4096 - 1;
    long max = ::sysconf(_SC_ARG_MAX);
    size_t total = max > 0 ? static_cast<size_t>(max) : 131072;
    size_t used = sizeof(char*);  // the environment's closing null
    for (char** e = environ; *e; ++e) used += std::strlen(*e) + 1 + sizeof(char*);
    limits.room = total > used ? total - used : 0;
    return limits;
}

}  // namespace rt
