// The top of the command line, as a user meets it: global flags wherever they
// stand, help flags, the choice between this machine and a remote host, the
// failure reports of both roads, readers that go away, and Ctrl-C.
#include <gtest/gtest.h>

#include "cmd/cli_e2e.h"
#include "support/tool.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

const std::string kExecHelp =
    "tavrin exec BOX [--cwd DIR] [--env K=V ...] [--timeout SECS]\n"
    "            [--stdin] [--stream] [--background] [--json] -- CMD...\n";
const std::string kLsHelp = "tavrin ls [--meta K=V ...] [--json]\n";
const std::string kVersionJson = "{\"name\":\"tavrin\",\"version\":\"0.1.0\",\"cpp\":true}\n";

std::string usage_title() { return "tavrin 0.1.0 \xE2\x80\x94 Linux boxes of your own, on your own server\n"; }

TEST(Frame, EmptyLineShowsUsageAndFails) {
    temp_dir home;
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--no-color", "-o", "table"}}) {
        auto r = run_tool(args, {.home = home.path});
        EXPECT_EQ(r.status, 1) << show(args);
        EXPECT_EQ(r.out.rfind(usage_title(), 0), 0u) << show(args) << r.out;
        EXPECT_NE(r.out.find("Host state lives in " + home.path + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "") << show(args);
    }
    // A caller that asked for JSON gets one document: the usage error.
    for (std::vector<std::string> args : {std::vector<std::string>{"--json"}, {"-o", "json"}}) {
        auto r = run_tool(args, {.home = home.path});
        const std::string message = "a command is needed: tavrin [flags] COMMAND ...";
        EXPECT_EQ(r.status, 2) << show(args);
        EXPECT_EQ(r.out, "{\"error\":{\"code\":\"usage\",\"message\":\"" + message + "\"}}\n") << show(args);
        EXPECT_EQ(r.err, usage_lines(message)) << show(args);
    }
}

// Help flags are answered on this machine, also when a remote host is current.
TEST(Frame, HelpFlagsAreAnsweredLocally) {
    home_with_host home;
    struct row {
        std::vector<std::string> args;
        std::string out;
    };
    const row rows[] = {
        {{"exec", "-h"}, kExecHelp},
        {{"--help", "exec", "more"}, kExecHelp},
        {{"-h", "exec"}, kExecHelp},
        {{"ls", "box", "--bogus", "--help"}, kLsHelp},
        {{"-H", "elsewhere", "ls", "-h"}, kLsHelp},
        {{"--json", "ls", "-h"}, kLsHelp},
        {{"-h", "Create"}, "no help for 'Create'\n"},
        // Before the word's own failure: a hosted-service word, an unknown one.
        {{"gpu", "-h"}, "no help for 'gpu'\n"},
        {{"nope", "--help"}, "no help for 'nope'\n"},
    };
    for (const auto& r : rows) {
        auto res = run_tool(r.args, {.home = home.path()});
        EXPECT_EQ(res.status, 0) << show(r.args) << res.err;
        EXPECT_EQ(res.out, r.out) << show(r.args);
        EXPECT_EQ(res.err, "") << show(r.args);
    }
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}}) {
        auto res = run_tool(args, {.home = home.path()});
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out.rfind(usage_title(), 0), 0u) << res.out;
    }
}

// Words after "--" belong to the command run in the box; the help word is a
// command like any other and follows the host.
TEST(Frame, HelpAfterSeparatorAndHelpWordFollowTheHost) {
    home_with_host home;
    for (std::vector<std::string> args : {std::vector<std::string>{"exec", "b", "--", "ls", "-h"},
                                          {"help"}, {"help", "exec"}}) {
        auto r = run_tool(args, {.home = home.path()});
        EXPECT_EQ(r.status, 4) << show(args);
        EXPECT_EQ(r.out, "") << show(args);
        EXPECT_EQ(r.err, failure_line("not_found", no_such_host("prod"))) << show(args);
    }
    auto local = run_tool({"-H", "local", "help"}, {.home = home.path()});
    EXPECT_EQ(local.status, 0);
    EXPECT_EQ(local.out.rfind(usage_title(), 0), 0u);
}

TEST(Frame, BadGlobalFlagsAreUsageFailures) {
    temp_dir home;
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    const row rows[] = {
        {{"-H"}, "-H needs a host name"},
        {{"ls", "--remote"}, "--remote needs a host name"},
        {{"ls", "-o"}, "-o needs a value (json or table)"},
        {{"--format"}, "--format needs a value (json or table)"},
        {{"version", "--output"}, "--output needs a value (json or table)"},
        {{"--json=2", "version"}, "bad value '2' for --json"},
        {{"version", "--json="}, "bad value '' for --json"},
    };
    for (const auto& r : rows) {
        auto res = run_tool(r.args, {.home = home.path});
        EXPECT_EQ(res.status, 2) << show(r.args);
        EXPECT_EQ(res.out, "") << show(r.args);
        EXPECT_EQ(res.err, usage_lines(r.message)) << show(r.args);
    }
    // A --json before the bad flag still gets the error object.
    auto json = run_tool({"--json", "-H"}, {.home = home.path});
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out, "{\"error\":{\"code\":\"usage\",\"message\":\"-H needs a host name\"}}\n");
    EXPECT_EQ(json.err, usage_lines("-H needs a host name"));
}

TEST(Frame, OutputFlagForms) {
    temp_dir home;
    struct row {
        std::vector<std::string> args;
        bool json;
    };
    const row rows[] = {
        {{"--json", "version"}, true},
        {{"version", "--json"}, true},
        {{"--json", "-o", "table", "version"}, true},
        {{"--output=json", "version"}, true},
        {{"--format", "json", "version"}, true},
        {{"-o", "json", "version"}, true},
        {{"-o", "table", "version"}, false},
        {{"--format=JSON", "version"}, false},
        {{"--output", "--json", "version"}, false},  // "--json" was the value of --output
        {{"--json=1", "version"}, true},
        {{"version", "--json=on"}, true},
        {{"--json=no", "version"}, false},
        {{"--json", "--json=false", "version"}, false},
    };
    for (const auto& r : rows) {
        auto res = run_tool(r.args, {.home = home.path});
        EXPECT_EQ(res.status, 0) << show(r.args);
        EXPECT_EQ(res.out, r.json ? kVersionJson : "tavrin 0.1.0\n") << show(r.args);
    }
}

// Joined with "=", -o and --no-color are no global flags: they reach the
// command's own parser. (--json= is the frame's, see OutputFlagForms.)
TEST(Frame, JoinedFormsReachTheCommand) {
    temp_dir home;
    auto no_color = run_tool({"completion", "--no-color=1", "bash"}, {.home = home.path});
    EXPECT_EQ(no_color.status, 2);
    EXPECT_EQ(no_color.err, usage_lines("unknown flag --no-color"));
    auto short_o = run_tool({"completion", "-o=json", "bash"}, {.home = home.path});
    EXPECT_EQ(short_o.status, 2);
    EXPECT_EQ(short_o.err, usage_lines("unknown flag -o=json"));
    // JSON mode changes nothing of a completion script.
    auto json = run_tool({"completion", "--json=1", "bash"}, {.home = home.path});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.rfind("_tavrin() {\n", 0), 0u);
}

// With a current host stored, every line goes there except the local-only
// words; -H picks another host, "local" this machine.
TEST(Frame, HostChoice) {
    home_with_host home;
    struct row {
        std::vector<std::string> args;
        std::string host;  // the host the line was sent to; empty: ran here
    };
    const row rows[] = {
        {{"ls"}, "prod"},
        {{"hosts"}, "prod"},
        {{"-v"}, "prod"},
        {{"--version"}, "prod"},
        {{"nope"}, "prod"},  // an unknown word is the server's to judge
        {{"-H", " \tother \r\n", "ls"}, "other"},
        {{"ls", "--remote", "other"}, "other"},
        {{"-H", "a", "-H", "b", "ls"}, "b"},
        {{"--remote=x=y", "ls"}, "x=y"},
        {{"-H", "--", "ls"}, "--"},
        {{"-H=", "ls"}, "prod"},
        {{"--remote=", "ls"}, "prod"},
        {{"-H", "  ", "ls"}, "prod"},
        {{"-H", "local", "completion", "fish"}, ""},
        {{"version"}, ""},
        {{"-H", "other", "version"}, ""},
    };
    for (const auto& r : rows) {
        auto res = run_tool(r.args, {.home = home.path()});
        if (r.host.empty()) {
            EXPECT_EQ(res.status, 0) << show(r.args) << res.err;
            EXPECT_EQ(res.err, "") << show(r.args);
        } else {
            EXPECT_EQ(res.status, 4) << show(r.args);
            EXPECT_EQ(res.err, failure_line("not_found", no_such_host(r.host))) << show(r.args);
        }
    }
    // host, serve and __forward are judged here: their own errors, not the host's.
    auto host = run_tool({"host", "bogus"}, {.home = home.path()});
    EXPECT_EQ(host.status, 2);
    EXPECT_EQ(host.err, usage_lines("unknown host command 'bogus' (add|ls|rm)"));
    auto serve = run_tool({"-H", "other", "serve", "--bogus"}, {.home = home.path()});
    EXPECT_EQ(serve.status, 2);
    EXPECT_EQ(serve.err, usage_lines("unknown flag --bogus"));
    auto forward = run_tool({"__forward", "dev", "8080"}, {.home = home.path()});
    EXPECT_EQ(forward.status, 2);
    EXPECT_EQ(forward.err, usage_lines("bad internal forwarder invocation"));
}

// A blank or "local" current-host file means this machine.
TEST(Frame, LocalCurrentHostRunsHere) {
    for (const char* stored : {"local\n", "  \n", ""}) {
        temp_dir home;
        write_file(home.path + "/current-host", stored);
        auto r = run_tool({"help"}, {.home = home.path});
        EXPECT_EQ(r.status, 0) << stored;
        EXPECT_EQ(r.out.rfind(usage_title(), 0), 0u);
    }
}

TEST(Frame, RemoteFailureInJsonMode) {
    home_with_host home;
    auto r = run_tool({"-o", "json", "ls"}, {.home = home.path()});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"not_found\",\"message\":\"" + no_such_host("prod") + "\"}}\n");
    EXPECT_EQ(r.err, failure_line("not_found", no_such_host("prod")));
    // A --json after "--" is the remote command's word, not JSON output.
    auto after = run_tool({"exec", "b", "--", "ls", "--json"}, {.home = home.path()});
    EXPECT_EQ(after.status, 4);
    EXPECT_EQ(after.out, "");
}

// ---------------------------------------------------------------- readers and signals

// Runs the tool with its standard output a pipe whose reader is already gone.
tool_result run_into_closed_pipe(const std::vector<std::string>& args, const std::string& home) {
    return run_tool(args, {.home = home, .out_end = stream_end::reader_gone});
}

// A reader that stops early gets silence and status 0, whatever the output.
TEST(Frame, ClosedReaderEndsQuietly) {
    temp_dir home;
    for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"completion", "fish"},
                                          {"-h", "exec"}, {"update", "--json"}, {"gpu", "-h"}}) {
        auto r = run_into_closed_pipe(args, home.path);
        EXPECT_EQ(r.status, 0) << show(args);
        EXPECT_EQ(r.err, "") << show(args);
    }
    // The empty line still ends with its own status.
    auto empty = run_into_closed_pipe({}, home.path);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "");
}

// True while something holds the port (a plain bind fails).
bool port_taken(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

// Ctrl-C during a long command ends the process by SIGINT. The long command is
// a forwarder (it serves until signalled); a stand-in engine gives the box an
// address. The current host is remote: the forwarder still runs here.
TEST(Frame, InterruptEndsTheProcessBySignal) {
    home_with_host home;
    temp_dir bin;
    write_file(bin.path + "/docker", "#!/bin/sh\necho 127.0.0.1\n");
    ASSERT_EQ(::chmod((bin.path + "/docker").c_str(), 0755), 0);
    int port = free_port();
    ASSERT_GT(port, 0);

    started_tool run({"__forward", "sigbox", std::to_string(port), "9", "127.0.0.1"},
                     {.home = home.path(),
                      .env = {"TAVRIN_RUNTIME=docker",
                              "PATH=" + bin.path + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}});
    bool serving = wait_until([&] { return run.wait(0) || port_taken(port); }, 10000);
    ASSERT_TRUE(serving && !run.ended()) << "the forwarder did not start serving";
    run.signal(SIGINT);
    ASSERT_TRUE(run.wait(10000)) << "SIGINT did not end the command";
    EXPECT_EQ(run.signal_of_end(), SIGINT) << "exit status " << run.exit_status();
}

// A word the user typed is quoted in the error message; on a terminal its
// control characters are shown escaped, never sent raw.
TEST(Frame, ControlCharactersInMessagesAreEscapedOnATerminal) {
    temp_dir home;
    const std::string name = "x\x1b]0;owned\x07\x1b[2J";
    auto piped = run_tool({"get", name}, {.home = home.path});
    EXPECT_EQ(piped.status, 4);
    EXPECT_NE(piped.err.find(name), std::string::npos);  // a pipe gets the text as it is

    auto tty = run_cmd({"script", "-qec", "\"$TAVRIN_BIN_UNDER_TEST\" get \"$WORD\"", "/dev/null"},
                       {.home = home.path,
                        .env = {std::string("TAVRIN_BIN_UNDER_TEST=") + TAVRIN_BIN, "WORD=" + name}});
    EXPECT_EQ(tty.out.find('\x1b'), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("no such box 'x\\e]0;owned\\x07\\e[2J'"), std::string::npos) << tty.out;
}

}  // namespace
}  // namespace tavrin::test
