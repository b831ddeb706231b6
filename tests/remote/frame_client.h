// A raw client of the daemon's wire for tests and benchmarks: it sends lines
// exactly as given (malformed ones included) and reads back every line the
// daemon writes until it closes. Plain POSIX, so nothing of the tool's own
// runtime stands between the test and the daemon. Also a daemon started as a
// child of the test, stopped and reaped when it goes out of scope.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrin::test {

inline std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : bytes) {
        r.push_back(digits[c >> 4]);
        r.push_back(digits[c & 15]);
    }
    return r;
}

// JSON string literal of ASCII text (quotes and backslashes escaped).
inline std::string json_text(std::string_view s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') r.push_back('\\');
        r.push_back(c);
    }
    return r + "\"";
}

inline std::string token_line(std::string_view token) { return "{\"token\":" + json_text(token) + "}\n"; }

inline std::string argv_line(const std::vector<std::string>& argv, bool input) {
    std::string r = "{\"argv\":[";
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) r += ',';
        r += json_text(argv[i]);
    }
    return r + "],\"stdin\":" + (input ? "true" : "false") + "}\n";
}

inline std::string in_line(std::string_view bytes) { return "{\"in\":\"" + to_hex(bytes) + "\"}\n"; }

inline const std::string kEofLine = "{\"eof\":true}\n";

// A connected socket to 127.0.0.1:port, or -1.
inline int frame_connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool port_answers(int port) {
    int fd = frame_connect(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// What the daemon wrote, split into lines, and how the reading ended.
struct frames {
    std::vector<std::string> lines;
    bool closed = false;  // the daemon closed the connection (else: time-out)
};

// Reads lines until the peer closes or `timeout_ms` passes.
inline frames read_frames(int fd, int timeout_ms = 20000) {
    frames r;
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r.closed = true;
            break;
        }
        buf.append(chunk, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
        r.lines.push_back(buf.substr(start, nl - start));
    if (start < buf.size()) r.lines.push_back(buf.substr(start));
    return r;
}

// One whole exchange: connect, send `data`, read until the close.
inline frames frame_exchange(int port, std::string_view data, int timeout_ms = 20000) {
    int fd = frame_connect(port);
    if (fd < 0) return {};
    send_all(fd, data);
    frames r = read_frames(fd, timeout_ms);
    ::close(fd);
    return r;
}

// The bytes of every frame under `key` ("out" or "err"), joined.
inline std::string payload(const frames& f, std::string_view key) {
    std::string prefix = "{\"" + std::string(key) + "\":\"";
    std::string r;
    for (const std::string& l : f.lines) {
        if (l.rfind(prefix, 0) != 0) continue;
        std::string hex = l.substr(prefix.size(), l.size() - prefix.size() - 2);
        for (size_t i = 0; i + 1 < hex.size(); i += 2) r.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return r;
}

// A program started in the background with an extra environment, its output
// appended to `log`. Ended with SIGKILL (unless it already ended) and reaped
// at destruction.
class background {
public:
    background(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
               const std::string& log) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (const std::string& extra : env_extra) {
            std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            env.push_back(extra);
        }
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&at, &none);
        posix_spawnattr_setsigdefault(&at, &all);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (posix_spawnp(&pid_, a[0], &fa, &at, a.data(), e.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
    }
    ~background() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    background(const background&) = delete;
    background& operator=(const background&) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }
    // The wait status once it ended within `timeout_ms`; none otherwise.
    std::optional<int> wait(int timeout_ms) {
        if (reaped_) return status_;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = st;
                return st;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace tavrin::test
