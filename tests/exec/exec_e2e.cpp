// `tavrin exec` against real boxes: what a user sees of a command run inside
// a box (status, output streams, bytes, directory, environment, time limit,
// input), the JSON result, the box states that refuse or wake, and the
// history entry each run leaves.
#include "exec/box_fixture.h"

#include "engine/stub_engine.h"
#include "store/records.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

std::vector<HistoryEntry> stored_history(const std::string& home, const std::string& box) {
    std::vector<HistoryEntry> entries;
    std::string text = slurp(home + "/history/" + box + ".jsonl");
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        if (!line.empty()) entries.push_back(HistoryEntry::from_json(boost::json::parse(line)));
    }
    return entries;
}

// One running box shared by the tests of this suite; each test has its own
// state directory holding the box's record.
class Exec : public shared_box_test {
protected:
    static void SetUpTestSuite() { make_shared_box("exec"); }
};

TEST_F(Exec, StatusAndTheTwoStreamsComeBackApart) {
    struct Case {
        Words command;
        std::string out, err;
        int status;
    };
    std::vector<Case> cases = {
        // One word: a command line for the login shell.
        {{"echo out; echo err >&2; exit 3"}, "out\n", "err\n", 3},
        // Several words: run directly, no shell in between.
        {{"sh", "-c", "exit 7"}, "", "", 7},
        {{"echo", "a  b", "$HOME"}, "a  b $HOME\n", "", 0},
        // Only standard error: nothing on standard output.
        {{"echo only-err >&2"}, "", "only-err\n", 0},
        {{"no-such-program-here"}, "", "", 127},
    };
    for (const auto& c : cases) {
        Words args{"exec", box, "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        auto r = tavrin(args);
        EXPECT_EQ(r.status, c.status) << c.command[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.command[0];
        if (c.status != 127) {
            EXPECT_EQ(r.err, c.err) << c.command[0];
        }
    }
    // Without "--" the words after the box name are the command.
    auto r = tavrin({"exec", box, "echo", "positional"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "positional\n");
    // With "--", words before it are ignored.
    r = tavrin({"exec", box, "ignored", "--", "echo", "after"});
    EXPECT_EQ(r.out, "after\n");
}

// A missing program run directly is the engine's own failure: podman exits
// 127, docker 126, and either's message is on standard error (docker writes
// it where the command's output would go; it is not the command's).
TEST_F(Exec, MissingProgramRunDirectlyEndsAsTheEngineSays) {
    auto r = tavrin({"exec", box, "--", "no-such-program-here", "arg"});
    const std::string said = "\"no-such-program-here\": executable file not found in $PATH";
    if (engine_name() == "docker") {
        EXPECT_EQ(r.status, 126) << r.err;
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_EQ(r.status, 127) << r.err;
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Exec, WordsThatAreNotUtf8ReachTheBoxByteForByte) {
    const std::string raw("a\xff\xfe\\0101\n", 7);
    auto r = tavrin({"exec", box, "--", "printf", "%s|", raw, "\xe9"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == raw + "|\xe9|") << r.out;
}

TEST_F(Exec, BinaryOutputPassesThroughByteForByte) {
    // Every byte value, twice, from the box's own printf.
    std::string script = "i=0; while [ $i -lt 2 ]; do for n in $(seq 0 255); do "
                         "printf \"\\\\$(printf %o $n)\"; done; i=$((i+1)); done";
    auto r = tavrin({"exec", box, "--", script});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (int i = 0; i < 2; ++i)
        for (int b = 0; b < 256; ++b) expected.push_back(static_cast<char>(b));
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);

    // In JSON the text is decoded with replacement and stays valid JSON.
    r = tavrin({"--json", "exec", box, "--", "printf 'a\\377b'"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = boost::json::parse(r.out).as_object();
    EXPECT_EQ(doc.at("stdout").as_string(), "a\xef\xbf\xbd" "b");
}

TEST_F(Exec, WorkingDirectoryAndEnvironment) {
    EXPECT_EQ(tavrin({"exec", box, "--", "pwd"}).out, "/data/home\n");
    EXPECT_EQ(tavrin({"exec", box, "--cwd", "/data", "--cwd", "/tmp", "--", "pwd"}).out, "/tmp\n");

    auto r = tavrin({"exec", box, "-e", "A=1", "--env", "B=", "--env", "A=2", "--env", "C=x=y z",
                     "--", "echo \"$A|$B|${B+set}|$C\""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2||set|x=y z\n");
    // A variable is passed as one value, never read by a shell on the host.
    r = tavrin({"exec", box, "--env", "Q=$(echo no);'", "--", "echo \"$Q\""});
    EXPECT_EQ(r.out, "$(echo no);'\n");
}

// An engine that holds the look at the box silent past the span is told of
// on standard error, once for each such wait, and waited for: the command
// then runs, and standard output keeps only what it should.
TEST_F(Exec, ASilentEngineIsWaitedForButNotInSilence) {
    temp_dir stand_in;
    hold_engine_calls(stand_in.path, {"inspect"}, 3);
    const std::string path = "PATH=" + stand_in.path + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    struct Case {
        Words args;
        std::string out;
    };
    const Case cases[] = {
        {{"exec", box, "--", "echo hi"}, "hi\n"},
        {{"--json", "exec", box, "--", "echo hi"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const size_t held_before = held_calls(stand_in.path);
        tool_result r = run_tool(c.args, {.home = home.path, .env = {path, "TAVRIN_ENGINE_QUIET=1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.out.empty())
            EXPECT_EQ(boost::json::parse(r.out).as_object().at("stdout").as_string(), "hi\n") << r.out;
        else
            EXPECT_EQ(r.out, c.out);
        const size_t held = held_calls(stand_in.path) - held_before;
        const waiting_notices seen = notices_of(r.err, "exec");
        EXPECT_GE(held, 1u);
        EXPECT_GE(seen.told, held) << r.err;
        EXPECT_EQ(seen.other, "") << r.err;
    }
}

TEST_F(Exec, TimeLimitStopsTheCommand) {
    auto started = std::chrono::steady_clock::now();
    auto r = tavrin({"--json", "exec", box, "--timeout", "1", "--", "echo begun; sleep 60; echo never"});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 124) << r.err;
    // Far below the command's own minute, with room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(20));
    auto doc = boost::json::parse(r.out).as_object();
    EXPECT_EQ(doc.at("exitCode").as_int64(), 124);
    EXPECT_EQ(doc.at("timedOut").as_bool(), true);
    EXPECT_EQ(doc.at("stdout").as_string(), "begun\n");

    // A command run directly is itself what the limit ends: nothing of it is
    // left running in the box.
    r = tavrin({"exec", box, "--timeout", "1s", "--", "sleep", "47"});
    EXPECT_EQ(r.status, 124) << r.err;
    auto ps = shared_->sh("ps -o args | grep -c '^[s]leep 47' || true");
    EXPECT_EQ(ps.out, "0\n");

    // A command that ends within its limit keeps its own status.
    r = tavrin({"exec", box, "--timeout", "1m", "--", "exit 5"});
    EXPECT_EQ(r.status, 5);
    // With a limit, a kill by TERM or KILL counts as the limit.
    r = tavrin({"exec", box, "--timeout", "30", "--", "exit 137"});
    EXPECT_EQ(r.status, 124);
    // Without one, statuses are the command's own; 124 still reads as timed out.
    r = tavrin({"exec", box, "--", "exit 137"});
    EXPECT_EQ(r.status, 137);
    r = tavrin({"--json", "exec", box, "--", "exit 124"});
    EXPECT_EQ(r.status, 124);
    EXPECT_EQ(boost::json::parse(r.out).as_object().at("timedOut").as_bool(), true);
}

// What a command leaves running when it ends is reaped by the box's first
// process: unreaped, orphans stay zombies and count against the box's process
// limit until exec cannot start at all. A hundred show it (one would); forks
// are dear on a loaded machine.
TEST_F(Exec, OrphansLeftBehindAreReaped) {
    auto r = tavrin({"exec", box, "--", "sh", "-c", "i=0; while [ $i -lt 100 ]; do : & i=$((i+1)); done; exit 0"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto zombies = [&] { return shared_->sh("ps -o stat | grep -c '^Z' || true").out; };
    EXPECT_TRUE(wait_until([&] { return zombies() == "0\n"; }, 30000)) << zombies();
    r = tavrin({"exec", box, "--", "echo", "still"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "still\n");
}

TEST_F(Exec, StandardInputIsForwardedOnlyWhenAsked) {
    auto r = tavrin({"exec", box, "--stdin", "--", "wc -c; cat"}, "hello\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "6\n");
    r = tavrin({"exec", box, "--stdin", "--stream", "--", "tr a-z A-Z"}, "piped\n");
    EXPECT_EQ(r.out, "PIPED\n");
    // Not asked: the command reads nothing, and nothing waits for input.
    r = tavrin({"exec", box, "--", "cat; echo done"}, "ignored\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "done\n");
    // A closed standard input never hangs the tool.
    r = run_cmd({"sh", "-c", "exec \"$0\" exec \"$1\" --stdin -- 'cat; echo end' <&-", TAVRIN_BIN, box},
                {.home = home.path, .timeout_ms = 30000});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "end\n");
}

TEST_F(Exec, StreamedRunGoesToTheTerminalAndIsRecordedWithoutOutput) {
    auto r = tavrin({"--json", "exec", box, "--stream", "--", "echo s-out; echo s-err >&2; exit 4"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "s-out\n");  // no JSON document in streamed mode
    EXPECT_EQ(r.err, "s-err\n");
    auto entries = stored_history(home.path, box);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].command, "echo s-out; echo s-err >&2; exit 4");
    EXPECT_EQ(entries[0].exit_code, 4);
    EXPECT_EQ(entries[0].stdout_text, "");
    EXPECT_EQ(entries[0].stderr_text, "");
}

TEST_F(Exec, JsonResultIsTheOneDocumentAndEachRunIsRecorded) {
    int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto r = tavrin({"--json", "exec", box, "--", "echo hi; echo e >&2; exit 2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "{\"stdout\":\"hi\\n\",\"stderr\":\"e\\n\",\"exitCode\":2,\"timedOut\":false}\n");
    EXPECT_EQ(r.err, "");

    r = tavrin({"exec", box, "--", "printf", "%s", "x y"});
    EXPECT_EQ(r.out, "x y");

    auto entries = stored_history(home.path, box);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].command, "echo hi; echo e >&2; exit 2");
    EXPECT_EQ(entries[0].exit_code, 2);
    EXPECT_EQ(entries[0].stdout_text, "hi\n");
    EXPECT_EQ(entries[0].stderr_text, "e\n");
    EXPECT_GE(entries[0].started_at, before);
    EXPECT_GE(entries[0].duration_ms, 0);
    EXPECT_EQ(entries[0].id.substr(0, 1), "c");
    EXPECT_EQ(entries[1].command, "printf %s x y");  // words joined by single spaces
    EXPECT_EQ(entries[1].stdout_text, "x y");

    // The run refreshed the record's last use.
    auto record = BoxConfig::from_json(boost::json::parse(slurp(home.path + "/boxes/" + box + ".json")));
    EXPECT_GE(record.last_used_at, before);
}

TEST_F(Exec, LongOutputIsPrintedWholeAndKeptCutInTheHistory) {
    auto r = tavrin({"exec", box, "--", "yes abcdefg | head -c 200000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 200000u);
    auto entries = stored_history(home.path, box);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].stdout_text.size(), 65536u);
    EXPECT_EQ(entries[0].stdout_text, r.out.substr(0, 65536));
}

TEST_F(Exec, HistoryThatCannotBeReadOrWrittenNeverChangesTheStatus) {
    // A history file that holds something that is not text: kept as it is,
    // and the run goes after it.
    std::string path = home.path + "/history/" + box + ".jsonl";
    spit(path, std::string("\xff\xfe not text\n", 12));
    auto r = tavrin({"exec", box, "--", "echo kept; exit 6"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "kept\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(path).substr(0, 12), std::string("\xff\xfe not text\n", 12));
    r = tavrin({"history", box});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("echo kept; exit 6"), std::string::npos) << r.out;

    // The history folder cannot be made (as with a full disk, the entry
    // cannot be written): one warning line, still the command's status.
    std::filesystem::remove_all(home.path + "/history");
    spit(home.path + "/history", "a file where the folder should be");
    for (std::string mode : {"--json", "--stream"}) {
        r = tavrin({"exec", box, mode, "--", "exit 9"});
        EXPECT_EQ(r.status, 9) << mode;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("tavrin: warning: could not write history file '" + path + "'"), 0u) << r.err;
    }
}

TEST_F(Exec, ClosedStandardOutputEndsQuietlyUnrecorded) {
    // More than a pipe holds, and output without end, to a reader that stops
    // after a few bytes: the tool ends as for any closed output, and neither
    // it nor the engine program it started is left behind on the output.
    const std::string marker = unique_name("endless");
    const std::vector<Words> commands = {
        {"yes | head -c 300000"},
        {"yes", marker},
    };
    for (const Words& command : commands) {
        SCOPED_TRACE(command.back());
        Words argv{"bash", "-c", "\"$0\" exec \"$1\" -- \"${@:2}\" | head -c 10 >/dev/null; "
                                 "echo \"${PIPESTATUS[0]}\"",
                   TAVRIN_BIN, box};
        argv.insert(argv.end(), command.begin(), command.end());
        auto r = run_cmd(argv, {.home = home.path});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "0\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(std::filesystem::exists(home.path + "/history/" + box + ".jsonl"));
    }
    // The engine's exec of the endless command (its words: "exec", the
    // container, the command) has ended with the tool.
    EXPECT_TRUE(wait_until([&] { return pids_with_words({"exec", shared_->container(), marker}).empty(); },
                           20000));
    // The command itself the engine keeps running in the box, as its own exec
    // in a pipeline does; this test ends it.
    shared_->sh("ps -o pid,args | grep '[y]es " + marker + "' | while read p rest; do kill $p; done");
}

TEST_F(Exec, OutputLargerThanTheToolMayHoldFlowsThroughAndIsRecordedCut) {
    // About 100 MB on standard output and 80 MB on standard error, with the
    // tool held to 64 MiB: what it printed must be every byte of both, each on
    // its own descriptor, and the entry the same first 64 KiB of each as ever.
    const std::string out_cmd = "seq 1 12000000";
    const std::string err_cmd = "seq 1 9500000";
    temp_dir files;
    std::string out_path = files.path + "/out", err_path = files.path + "/err";
    auto r = run_tool_held({"exec", box, "--", out_cmd + "; " + err_cmd + " >&2; exit 3"}, home.path, 64,
                           out_path, err_path);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3) << slurp(err_path).substr(0, 2000);

    auto sum_here = [](const std::string& path) { return run_cmd({"md5sum", path}).out.substr(0, 32); };
    auto sum_in_box = [&](const std::string& command) { return shared_->sh(command + " | md5sum").out.substr(0, 32); };
    EXPECT_GT(std::filesystem::file_size(out_path), 64u << 20);
    EXPECT_GT(std::filesystem::file_size(err_path), 64u << 20);
    EXPECT_EQ(sum_here(out_path), sum_in_box(out_cmd));
    EXPECT_EQ(sum_here(err_path), sum_in_box(err_cmd));

    auto entries = stored_history(home.path, box);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].exit_code, 3);
    std::ifstream out_file(out_path, std::ios::binary), err_file(err_path, std::ios::binary);
    std::string out_head(65536, '\0'), err_head(65536, '\0');
    out_file.read(out_head.data(), 65536);
    err_file.read(err_head.data(), 65536);
    EXPECT_TRUE(entries[0].stdout_text == out_head);
    EXPECT_TRUE(entries[0].stderr_text == err_head);
}

TEST_F(Exec, OutputReachesEveryKindOfDestinationWhole) {
    // Both streams well past the part the entry keeps, then a failure status,
    // to each kind of destination a shell gives; and `cat` of a file to the
    // same. Each stream must arrive whole and in order on its own descriptor
    // whatever road the bytes take there, with the status and the entry as ever.
    const std::string out_cmd = "seq 1 500000", err_cmd = "seq 1 100000";
    const std::string out_bytes = shared_->sh(out_cmd).out, err_bytes = shared_->sh(err_cmd).out;
    ASSERT_GT(err_bytes.size(), 4u * 65536);
    const std::string file = "/tmp/" + unique_name("big");
    ASSERT_EQ(shared_->sh(out_cmd + " > " + file).status, 0);
    // Each line runs the tool's command line ("$@") with its standard output
    // and error ending up in the files $o and $e, and prints its status.
    struct destination {
        std::string name, line, before;
    };
    const std::string tool = "\"$@\"";
    const std::vector<destination> table = {
        {"files", tool + " >\"$o\" 2>\"$e\"; echo $?", ""},
        {"files opened for appending",
         "echo before >\"$o\"; echo before >\"$e\"; " + tool + " >>\"$o\" 2>>\"$e\"; echo $?", "before\n"},
        {"pipes",
         "exec 4>&1; { " + tool + " 2>&1 >&3 3>&- | cat >\"$e\"; echo ${PIPESTATUS[0]} >&4; } 3>&1 | cat >\"$o\"", ""},
        {"pipes read late",
         "exec 4>&1; { " + tool + " 2>&1 >&3 3>&- | { sleep 1; cat; } >\"$e\"; echo ${PIPESTATUS[0]} >&4; } 3>&1 "
         "| { sleep 1; cat; } >\"$o\"",
         ""},
        {"a terminal (standard output)",
         "export e; SHELL=/bin/bash script -qec \"stty -opost; $(printf '%q ' \"$@\") 2>\\\"\\$e\\\"\" /dev/null "
         "</dev/null >\"$o\"; echo $?",
         ""},
    };
    temp_dir files;
    const std::string o = files.path + "/out", e = files.path + "/err";
    size_t runs = 0;
    for (const destination& d : table) {
        SCOPED_TRACE(d.name);
        Words exec{"bash", "-c", d.line, "dest", TAVRIN_BIN, "exec", box, "--",
                   out_cmd + "; " + err_cmd + " >&2; exit 5"};
        auto r = run_cmd(exec, {.home = home.path, .env = {"o=" + o, "e=" + e}, .timeout_ms = 120000});
        EXPECT_EQ(r.out, "5\n") << r.err;
        EXPECT_TRUE(slurp(o) == d.before + out_bytes) << slurp(o).size();
        EXPECT_TRUE(slurp(e) == d.before + err_bytes) << slurp(e).size();
        auto entries = stored_history(home.path, box);
        ASSERT_EQ(entries.size(), ++runs);
        EXPECT_EQ(entries.back().exit_code, 5);
        EXPECT_TRUE(entries.back().stdout_text == out_bytes.substr(0, 65536));
        EXPECT_TRUE(entries.back().stderr_text == err_bytes.substr(0, 65536));

        Words cat{"bash", "-c", d.line, "dest", TAVRIN_BIN, "cat", box, file};
        r = run_cmd(cat, {.home = home.path, .env = {"o=" + o, "e=" + e}, .timeout_ms = 120000});
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_TRUE(slurp(o) == d.before + out_bytes) << slurp(o).size();
        EXPECT_EQ(slurp(e), d.before);
    }
    shared_->sh("rm -f " + file);
}

TEST_F(Exec, OutputArrivesWhileTheCommandStillRuns) {
    // The command prints a line on each stream, then waits until the test has
    // seen both and lets it go on.
    const std::string go = "/tmp/" + unique_name("go");
    temp_dir files;
    std::string out_path = files.path + "/out", err_path = files.path + "/err";
    background_tool run({"exec", box, "--",
                         "echo first; echo first-err >&2; while [ ! -e " + go + " ]; do sleep 0.1; done; "
                         "echo second; rm -f " + go},
                        {.home = home.path}, out_path, err_path);
    ASSERT_GT(run.pid(), 0);
    EXPECT_TRUE(wait_until([&] { return slurp(out_path) == "first\n" && slurp(err_path) == "first-err\n"; },
                           300000))
        << slurp(out_path) << slurp(err_path);
    EXPECT_FALSE(run.ended());
    ASSERT_EQ(shared_->sh("touch " + go).status, 0);
    EXPECT_TRUE(wait_until([&] { return run.ended(); }, 300000));
    EXPECT_EQ(run.result().status, 0);
    EXPECT_EQ(slurp(out_path), "first\nsecond\n");
    EXPECT_EQ(slurp(err_path), "first-err\n");
    auto entries = stored_history(home.path, box);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].stdout_text, "first\nsecond\n");
    EXPECT_EQ(entries[0].stderr_text, "first-err\n");
}

// True once the process `pid` has a child of its own (the engine it waits on).
bool has_child(int pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    return !slurp(path).empty();
}

// In JSON mode an interrupt is reported like any failure, as the one document
// on standard output, and the process still ends by the signal.
TEST_F(Exec, InterruptInJsonModeLeavesTheErrorObject) {
    auto job = tavrin({"exec", box, "--background", "--", "sleep 308"});
    ASSERT_EQ(job.status, 0) << job.err;
    std::string id = job.out.substr(0, job.out.find('\n'));
    const std::vector<Words> commands = {
        {"--json", "exec", box, "--", "sleep 307"},
        {"--json", "jobs", "wait", box, id},
    };
    temp_dir files;
    for (const Words& args : commands) {
        SCOPED_TRACE(args[1]);
        std::string out_path = files.path + "/out", err_path = files.path + "/err";
        background_tool run(args, {.home = home.path}, out_path, err_path);
        ASSERT_GT(run.pid(), 0);
        ASSERT_TRUE(wait_until([&] { return has_child(run.pid()) || run.ended(); }, 300000));
        ::kill(run.pid(), SIGINT);
        ASSERT_TRUE(wait_until([&] { return run.ended(); }, 300000));
        EXPECT_EQ(run.result().signal, SIGINT);
        EXPECT_EQ(slurp(out_path),
                  "{\"error\":{\"code\":\"interrupted\",\"message\":\"interrupted by SIGINT\"}}\n");
        EXPECT_EQ(slurp(err_path), "tavrin: error interrupted: interrupted by SIGINT\n");
    }
    tavrin({"jobs", "kill", box, id});
}

// Checks of the command line stop the run before the engine is asked
// anything: the box here has a record but no container at all.
TEST(ExecCommandLine, BadWordsFailWithUsage) {
    temp_dir home;
    std::string box = unique_name("nocontainer");
    save_record(home.path, record_for(box));
    struct Case {
        Words args;
        int status;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"exec"}, 2, "missing box name"},
        {{"exec", box}, 2, "exec needs a command: tavrin exec BOX -- CMD"},
        {{"exec", box, "--"}, 2, "exec needs a command: tavrin exec BOX -- CMD"},
        {{"exec", "no-such-box-here", "--", "ls"}, 4, "no such box 'no-such-box-here'"},
        {{"exec", box, "--env", "NOEQUALS", "--", "ls"}, 2, "--env expects KEY=VALUE, got 'NOEQUALS'"},
        {{"exec", box, "--env", "=x", "--", "ls"}, 2, "--env expects KEY=VALUE, got '=x'"},
        {{"exec", box, "--env", "1A=x", "--", "ls"}, 2, "bad --env name '1A' (letters, digits and _)"},
        {{"exec", box, "--env", "A-B=x", "--", "ls"}, 2, "bad --env name 'A-B' (letters, digits and _)"},
        {{"exec", box, "--timeout", "0", "--", "ls"}, 2, "bad --timeout '0'"},
        {{"exec", box, "--timeout", "0s", "--", "ls"}, 2, "bad --timeout '0s'"},
        {{"exec", box, "--timeout", "1.5m", "--", "ls"}, 2, "bad --timeout '1.5m'"},
        {{"exec", box, "--timeout", "soon", "--", "ls"}, 2, "bad --timeout 'soon'"},
        {{"exec", box, "--timeout", "601", "--", "ls"}, 2, "--timeout is at most 600 seconds"},
        {{"exec", box, "--timeout", "11m", "--", "ls"}, 2, "--timeout is at most 600 seconds"},
    };
    for (const auto& c : cases) {
        auto r = run_tool(c.args, {.home = home.path, .env = {"TAVRIN_RUNTIME=podman"},
                                   .timeout_ms = 30000});
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Box states: each test makes its own box, as it changes the box's state.
class ExecStates : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        b = std::make_unique<live_box>("exst");
        ASSERT_TRUE(b->made) << b->error;
    }
    tool_result tavrin(Words args) { return run_tool(args, {.home = home.path}); }
    temp_dir home;
    std::unique_ptr<live_box> b;
};

TEST_F(ExecStates, RefusedUnlessRunningAndWokenWhenPausedByHousekeeping) {
    BoxConfig record = record_for(b->name);
    save_record(home.path, record);

    // Paused by the user: refused, left paused.
    ASSERT_EQ(engine({"pause", b->container()}).status, 0);
    record.paused_by = "user";
    save_record(home.path, record);
    auto r = tavrin({"exec", b->name, "--", "echo no"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("box '" + b->name + "' is paused; run `tavrin resume " + b->name + "` first"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(b->state(), "paused");

    // Paused by housekeeping: resumed, the command runs, the record says so.
    record.paused_by = "auto";
    record.running_since = 0;
    save_record(home.path, record);
    r = tavrin({"exec", b->name, "--", "echo woke"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "woke\n");
    EXPECT_EQ(b->state(), "running");
    auto saved = BoxConfig::from_json(
        boost::json::parse(slurp(home.path + "/boxes/" + b->name + ".json")));
    EXPECT_EQ(saved.paused_by, "");
    EXPECT_GT(saved.running_since, 0);

    // Stopped: refused, and nothing recorded for the refused runs.
    ASSERT_EQ(engine({"stop", "--time", "1", b->container()}).status, 0);
    r = tavrin({"exec", b->name, "--stream", "--", "echo no"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("box '" + b->name + "' is stopped; run `tavrin start " + b->name + "` first"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(stored_history(home.path, b->name).size(), 1u);

    // No container at all.
    ASSERT_EQ(engine({"rm", "-f", "-v", b->container()}).status, 0);
    b->made = false;
    r = tavrin({"exec", b->name, "--", "echo no"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has no container"), std::string::npos) << r.err;
}

// The engines themselves pass arguments on as JSON text, so the stand-in
// engine is what can show the bytes the tool hands over.
TEST(ExecWords, ReachTheEngineByteForByte) {
    temp_dir home;
    StubEngine stub{"podman"};
    stub.answer("inspect", 0, "running\n");
    save_record(home.path, record_for("dev"));
    const std::string raw("\xff\xfe", 2);
    auto r = run_tool({"exec", "dev", "--", "printf", "%s", raw}, {.home = home.path});
    ASSERT_EQ(r.status, 0) << r.err;
    auto calls = stub.calls();
    ASSERT_FALSE(calls.empty());
    // The engines carry exec words as JSON text, so the words go in an ASCII
    // form that the box's shell turns back into the bytes: run here, the
    // command after the container name prints them.
    Words exec = calls.back();
    auto box_side = std::find(exec.begin(), exec.end(), "tavrin-dev");
    ASSERT_NE(box_side, exec.end());
    auto here = run_cmd(Words(box_side + 1, exec.end()));
    EXPECT_EQ(here.status, 0) << here.err;
    EXPECT_TRUE(here.out == raw) << here.out;
    // Stored as JSON, the command is text: decoded with replacement there.
    r = run_tool({"--json", "history", "dev"}, {.home = home.path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("printf %s \xef\xbf\xbd\xef\xbf\xbd"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavrin::test
