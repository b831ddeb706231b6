// A real pseudo-terminal session for end-to-end tests of prompts: a shell
// command line run under script(1), typed input, and everything the terminal
// shows. The session runs in a process group of its own and is killed with it.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tavrin::test {

// One `script -qec CMD /dev/null` session: what we write reaches the
// terminal as if typed, and everything the terminal shows is collected.
class TerminalSession {
public:
    TerminalSession(const std::string& command, const std::vector<std::string>& extra_env) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // our own group, killable as one
        posix_spawnattr_setpgroup(&attr, 0);

        std::vector<std::string> env;
        for (char** p = environ; *p; ++p) env.emplace_back(*p);
        env.push_back("SHELL=/bin/sh");
        for (const auto& e : extra_env) env.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv{"script", "-qec", command, "/dev/null"};
        std::vector<char*> argp;
        for (auto& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        int rc = ::posix_spawnp(&pid_, "script", &fa, &attr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start script");
        }
    }
    ~TerminalSession() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
    }

    // Reads until `text` has been shown (true) or the time is up (false).
    bool wait_for(const std::string& text, int timeout_ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (shown_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !read_some(static_cast<int>(left))) return false;
        }
        return true;
    }

    void type(const std::string& keys) {
        ASSERT_EQ(::write(to_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Waits for the session to end; everything shown is in shown().
    bool finish(int timeout_ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            if (!read_some(static_cast<int>(left))) break;
        }
        ::close(to_);
        to_ = -1;
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return true;
    }

    const std::string& shown() const { return shown_; }
    // The command's exit status once finish() returned (script -e passes it on).
    int exit_status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

private:
    // False at end of output or when nothing came in time.
    bool read_some(int timeout_ms) {
        pollfd p{from_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(from_, buf, sizeof buf);
        if (n <= 0) return false;
        shown_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int status_ = 0;
    int to_ = -1, from_ = -1;
    std::string shown_;
};

}  // namespace tavrin::test
