// `tavrin secrets set` at a terminal: the hidden prompt under a real
// pseudo-terminal (made by script(1)), typed input, end of input and Ctrl-C,
// with the terminal's echo setting read back by stty in the same session.
#include "store/store_env.h"
#include "support/terminal_session.h"
#include "support/tool.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using test::exists;
using test::slurp;
using test::TerminalSession;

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

// The terminal's line buffer keeps 4095 bytes of a typed line and drops the
// rest without a sign: such a line is refused, a shorter one kept whole.
TEST_F(HiddenPrompt, ALineTheTerminalMayHaveCutIsRefused) {
    {
        TerminalSession t(session("SHORTER"), env());
        ASSERT_TRUE(t.wait_for("value for SHORTER: ")) << t.shown();
        t.type(std::string(4000, 'k') + "\r");
        ASSERT_TRUE(t.finish()) << t.shown();
        EXPECT_NE(t.shown().find("stored secret SHORTER\r\nrc=0"), std::string::npos) << t.shown();
        EXPECT_EQ(slurp(store), R"({"SHORTER":")" + std::string(4000, 'k') + R"("})");
    }
    TerminalSession t(session("PASTED"), env());
    ASSERT_TRUE(t.wait_for("value for PASTED: ")) << t.shown();
    t.type(std::string(6000, 'p') + "\r");
    ASSERT_TRUE(t.finish()) << t.shown();
    const std::string& s = t.shown();
    EXPECT_NE(s.find("a value typed at the prompt is limited to 4094 bytes (the terminal's line limit); a longer "
                     "line may have been cut, so pipe it in\r\nrc=1\r\nECHO:echo"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("ppp"), std::string::npos) << s;
    EXPECT_EQ(slurp(store).find("PASTED"), std::string::npos);
}

// A key pasted at the prompt arrives as several lines: it is refused whole,
// not stored as its first line, and none of it is shown.
TEST_F(HiddenPrompt, PastedLinesAreRefusedWhole) {
    TerminalSession t(session("PEM") + "; echo AFTER", env());
    ASSERT_TRUE(t.wait_for("value for PEM: ")) << t.shown();
    t.type("-----BEGIN KEY-----\rsecondline\r-----END KEY-----\r");
    ASSERT_TRUE(t.finish()) << t.shown();
    const std::string& s = t.shown();
    EXPECT_NE(s.find("tavrin: error error: the value holds a line feed; a secret value is one line"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("rc=1\r\nECHO:echo\r\nAFTER"), std::string::npos) << s;
    EXPECT_EQ(s.find("secondline"), std::string::npos) << s;
    EXPECT_FALSE(exists(store));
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
