// `tavrin ssh`, `shell` and `mosh` against real boxes: the login shell or a
// command line on the caller's own streams, an interactive session under a
// pseudo-terminal, and the exit status passed on.
#include "exec/box_fixture.h"

#include "engine/state.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

class Shell : public shared_box_test {
protected:
    static void SetUpTestSuite() { make_shared_box("shell"); }
};

TEST_F(Shell, CommandWordsRunThroughTheLoginShellOrDirectly) {
    struct Case {
        Words args;
        std::string out;
        int status;
    };
    std::vector<Case> cases = {
        // One word: a command line for the box's login shell.
        {{"shell", box, "--", "echo $0; cd /tmp && pwd; exit 3"}, "bash\n/tmp\n", 3},
        // Several words: run directly.
        {{"ssh", box, "--", "echo", "$0", "a;b"}, "$0 a;b\n", 0},
        // The words after "--" first, then the positional ones.
        {{"ssh", box, "world", "--", "echo", "hello"}, "hello world\n", 0},
        {{"ssh", box, "echo", "positional"}, "positional\n", 0},
        // --cwd and --env are accepted and change nothing.
        {{"mosh", box, "--cwd", "/tmp", "--env", "K=V", "--", "pwd; echo \"k=${K-unset}\""},
         "/data/home\nk=unset\n", 0},
    };
    for (const auto& c : cases) {
        auto r = tavrin(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
    // Nothing is recorded for shells.
    EXPECT_FALSE(std::filesystem::exists(home.path + "/history/" + box + ".jsonl"));
}

TEST_F(Shell, LoginShellReadsPipedInputWithoutATerminal) {
    auto r = tavrin({"shell", box}, "echo \"$0\"; tty; exit 4\n");
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out, "bash\nnot a tty\n");

    // A box whose recorded shell is sh gets sh.
    save_record(home.path, record_for(box, "sh"));
    r = tavrin({"ssh", box}, "echo \"$0\"; exit 0\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sh\n");
}

TEST_F(Shell, InteractiveSessionOnATerminal) {
    // `script` gives the tool a pseudo-terminal on both standard input and
    // output; the input is typed into it.
    std::string line = "'";
    line.append(TAVRIN_BIN).append("' shell ").append(box);
    auto r = run_cmd({"script", "-qec", line, "/dev/null"},
                     {.home = home.path, .input = "echo hi-$((6*7))\ntty\nexit 5\n"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    // A prompt, the command's output, and a terminal inside the box.
    EXPECT_NE(r.out.find("# "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hi-42"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;
}

TEST(ShellCommandLine, FailuresBeforeTheShellStarts) {
    temp_dir home;
    std::string box = unique_name("noshell");
    save_record(home.path, record_for(box));
    struct Case {
        Words args;
        int status;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"ssh"}, 2, "missing box name"},
        {{"shell", "no-such-box-here"}, 4, "no such box 'no-such-box-here'"},
        // A shell takes no time limit (exec does): the flag is refused
        // before anything runs, never ignored.
        {{"shell", box, "--timeout", "1", "--", "sleep 5"}, 2, "unknown flag --timeout"},
    };
    if (testenv_ready())
        cases.push_back({{"mosh", box}, 1, no_container_reason(box)});
    for (const auto& c : cases) {
        auto r = run_tool(c.args, {.home = home.path, .timeout_ms = 30000});
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace tavrin::test
