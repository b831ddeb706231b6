// `tavrin secrets set` at a terminal: the hidden prompt under a real
// pseudo-terminal (made by script(1)), typed input, end of input and Ctrl-C,
// with the terminal's echo setting read back by stty in the same session.
#include "store/store_env.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace tavrin {
namespace {

using test::exists;
using test::slurp;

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
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return true;
    }

    const std::string& shown() const { return shown_; }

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
    int to_ = -1, from_ = -1;
    std::string shown_;
};

class HiddenPrompt : public ::testing::Test {
protected:
    test::temp_dir tmp;
    std::string home = tmp.path + "/state";
    std::string store = home + "/secrets.json";

    // Prints "ECHO:echo" or "ECHO:-echo" for the session's terminal.
    static std::string echo_probe() {
        return "echo \"ECHO:$(stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo)\"";
    }
    // A shell line that reports the echo state, sets the secret, reports its
    // status and the echo state after it. A trapped Ctrl-C lets the shell go
    // on after the tool ends by the signal.
    std::string session(const std::string& name) const {
        return "trap 'echo INTR' INT; " + echo_probe() + "; '" TAVRIN_BIN "' secrets set " + name +
               "; echo \"rc=$?\"; " + echo_probe();
    }
    std::vector<std::string> env() const { return {"TAVRIN_HOME=" + home}; }
};

TEST_F(HiddenPrompt, ProbeSeesEchoOff) {
    TerminalSession t("stty -echo; " + echo_probe() + "; stty echo; " + echo_probe(), env());
    ASSERT_TRUE(t.finish());
    EXPECT_NE(t.shown().find("ECHO:-echo\r\nECHO:echo\r\n"), std::string::npos) << t.shown();
}

TEST_F(HiddenPrompt, TypedValueIsNotShownAndEchoComesBack) {
    TerminalSession t(session("TYPED"), env());
    ASSERT_TRUE(t.wait_for("value for TYPED: ")) << t.shown();
    t.type("s3cret-typed\r");
    ASSERT_TRUE(t.finish()) << t.shown();

    const std::string& s = t.shown();
    EXPECT_EQ(s.find("s3cret"), std::string::npos) << s;
    EXPECT_NE(s.find("ECHO:echo\r\nvalue for TYPED: \r\nstored secret TYPED\r\nrc=0\r\nECHO:echo"),
              std::string::npos)
        << s;
    EXPECT_EQ(slurp(store), R"({"TYPED":"s3cret-typed"})");
}

TEST_F(HiddenPrompt, EndOfInputAtThePrompt) {
    TerminalSession t(session("EOF_KEY"), env());
    ASSERT_TRUE(t.wait_for("value for EOF_KEY: ")) << t.shown();
    t.type("\x04");
    ASSERT_TRUE(t.finish()) << t.shown();
    const std::string& s = t.shown();
    EXPECT_NE(s.find("tavrin: error error: no value on stdin\r\nrc=1\r\nECHO:echo"), std::string::npos) << s;
    EXPECT_FALSE(exists(store));
}

TEST_F(HiddenPrompt, InterruptLeavesEchoOn) {
    TerminalSession t(session("INTERRUPTED"), env());
    ASSERT_TRUE(t.wait_for("value for INTERRUPTED: ")) << t.shown();
    t.type("half-typ");
    t.type("\x03");
    ASSERT_TRUE(t.finish()) << t.shown();
    const std::string& s = t.shown();
    EXPECT_NE(s.find("rc=130"), std::string::npos) << s;
    EXPECT_NE(s.find("INTR"), std::string::npos) << s;
    EXPECT_EQ(s.find("half-typ"), std::string::npos) << s;
    EXPECT_EQ(s.find("ECHO:-echo"), std::string::npos) << s;
    EXPECT_NE(s.rfind("ECHO:echo"), s.find("ECHO:echo")) << "echo state read after the tool ended\n" << s;
    EXPECT_FALSE(exists(store));
}

TEST_F(HiddenPrompt, RemoveAsksAtATerminal) {
    test::spit(store, R"({"A":"1","B":"2"})");
    const std::string rm = "'" TAVRIN_BIN "' secrets rm A; echo \"rc=$?\"; ";
    TerminalSession t(rm + rm, env());
    ASSERT_TRUE(t.wait_for("delete secret A? [y/N] ")) << t.shown();
    t.type("n\r");
    ASSERT_TRUE(t.wait_for("rc=1")) << t.shown();
    EXPECT_NE(t.shown().find("not removed (pass --yes to confirm)"), std::string::npos) << t.shown();
    EXPECT_EQ(slurp(store), R"({"A":"1","B":"2"})");

    ASSERT_TRUE(t.wait_for("rc=1\r\ndelete secret A? [y/N] ")) << t.shown();
    t.type("y\r");
    ASSERT_TRUE(t.finish()) << t.shown();
    EXPECT_NE(t.shown().find("removed secret A\r\nrc=0"), std::string::npos) << t.shown();
    EXPECT_EQ(slurp(store), R"({"B":"2"})");
}

}  // namespace
}  // namespace tavrin
