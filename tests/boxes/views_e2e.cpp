// ps, metrics, disk and logs as a user runs them: first the exact engine
// command lines and the engine's odd answers from a stand-in engine (or no
// engine at all), then a real running box of the test environment.
#include "boxes/box_session.h"
#include "exec/box_fixture.h"

#include "engine/stub_engine.h"
#include "store/records.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

// The word after "tavrin: error" is the kind of failure, here "error" again; an unknown box has
// "not_found" in that place. The tests pair this text with exit status 1.
std::string failed_err(const std::string& message) { return "tavrin: error error: " + message + "\n"; }

// The engine call the tests expect ahead of every view's own command, for a box that has a record.
Words inspect_call(const std::string& box) {
    return state_inspect(box);
}

// A box that exists only as a record, against a stand-in engine.
struct ViewsStub : ::testing::Test {
    // Members are set up in this order, and c is built from name, so name has to stay above it.
    temp_dir home;
    std::string name = unique_name("view");
    std::string c = "tavrin-" + name;

    // The record is what lets the tool know the name; no container is made, so whatever the tool
    // learns about the box's state comes from the stub's answers.
    void SetUp() override { save_record(home.path, record_for(name)); }
    tool_result tavrin(const Words& args) const { return run_tool(args, {.home = home.path, .timeout_ms = 30000}); }
};

TEST_F(ViewsStub, PsCommandLineAndRawOutput) {
    StubEngine stub;
    stub.answer("inspect", 0, "running\n");
    std::string table = "PID CMD\n1 sleep \xff\n";  // not valid UTF-8: relayed as is
    stub.answer("top", 0, table);

    auto r = tavrin({"ps", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, table);
    EXPECT_EQ(stub.calls(), (std::vector<Words>{inspect_call(name), {"top", c}}));

    // This drops only the recorded calls. The answers stay, so the next run still sees "running"
    // and the same table.
    stub.clear_calls();
    r = tavrin({"top", name, "--all", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A JSON string has to be valid UTF-8, so the lone \xff comes out as U+FFFD, the bytes EF BF
    // BD. The plain form above keeps the raw byte.
    EXPECT_EQ(boost::json::parse(r.out), boost::json::value("PID CMD\n1 sleep \xEF\xBF\xBD\n"));
    // docker hands its options to the host's ps: all processes, the command
    // with its arguments as the last column.
    auto calls = stub.calls();
    // The checks below index into both calls, so a wrong count has to end the test here.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], inspect_call(name));
    ASSERT_EQ(calls[1].size(), 4u);
    // Docker's columns travel as one comma-joined word after -eo. Only its two ends are checked,
    // which leaves the columns between them free to change.
    EXPECT_EQ(Words(calls[1].begin(), calls[1].begin() + 3), (Words{"top", c, "-eo"}));
    EXPECT_TRUE(calls[1][3].starts_with("user,pid,ppid,")) << calls[1][3];
    EXPECT_TRUE(calls[1][3].ends_with(",args")) << calls[1][3];

    {
        // podman takes its own column names, one word each.
        StubEngine podman("podman");
        podman.answer("inspect", 0, "running\n");
        r = tavrin({"ps", name, "--all"});
        EXPECT_EQ(r.status, 0) << r.err;
        auto top = podman.calls().back();
        EXPECT_EQ(Words(top.begin(), top.begin() + 5), (Words{"top", c, "user", "pid", "ppid"}));
        EXPECT_EQ(top.back(), "args");
        // Two of the words are "top" and the container name, so more than 20 words means at least
        // 19 columns.
        EXPECT_GT(top.size(), 20u);
    }

    // A failed top: its own message, trimmed.
    stub.answer("top", 125, "", "  Error: top failed \n");
    r = tavrin({"ps", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed_err("Error: top failed"));
    EXPECT_EQ(r.out, "");

    // Only exactly "running" passes; nothing else is run.
    for (const char* state : {"paused", "exited", "restarting"}) {
        stub.answer("inspect", 0, std::string(state) + "\n");
        stub.clear_calls();
        r = tavrin({"ps", name});
        EXPECT_EQ(r.status, 1) << state;
        EXPECT_EQ(r.err, failed_err("box '" + name + "' is not running")) << state;
        // With the calls cleared for each state, a lone inspect proves that top was not tried.
        EXPECT_EQ(stub.calls(), std::vector<Words>{inspect_call(name)}) << state;
    }
}

TEST_F(ViewsStub, LogsCommandLines) {
    // No "running" answer is set here, unlike in the ps test: logs go on to the engine without it.
    StubEngine stub;
    struct Row {
        Words flags;
        Words argv;
    };
    // Each row pairs the user's flags with the engine's words. No flag means the last 100 lines;
    // zero or a negative number drops --tail, which asks for the whole log. Numbers are read
    // before they are passed on, so 0x10 arrives as 16 and 1_0 as 10. Of two --tail flags the last
    // wins, here 7. The container name comes last, after -f.
    const std::vector<Row> rows{
        {{}, {"logs", "--tail", "100", c}},
        {{"--tail", "0"}, {"logs", c}},
        {{"--tail", "-5"}, {"logs", c}},
        {{"--tail", "20"}, {"logs", "--tail", "20", c}},
        {{"--tail", "0x10"}, {"logs", "--tail", "16", c}},
        {{"--tail", "3", "--tail=7"}, {"logs", "--tail", "7", c}},
        {{"--follow", "--tail", "1_0"}, {"logs", "--tail", "10", "-f", c}},
    };
    for (const Row& row : rows) {
        stub.clear_calls();
        Words args{"logs", name};
        args.insert(args.end(), row.flags.begin(), row.flags.end());
        auto r = tavrin(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The look that tells whose the container is, then the log.
        EXPECT_EQ(stub.calls(), (std::vector<Words>{inspect_call(name), row.argv}));
    }

    stub.clear_calls();
    auto r = tavrin({"logs", name, "--tail", "ten"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tavrin: bad --tail 'ten'\nrun `tavrin help` for usage\n");
    // A bad number is refused with usage status 2 before even the inspect call is made.
    EXPECT_TRUE(stub.calls().empty());

    // The engine's status is the tool's, its output passed through.
    stub.answer("logs", 3, "some log\n", "oops\n");
    // For logs, --json changes nothing: the text is neither quoted nor wrapped, and the engine's
    // error text gets no prefix.
    r = tavrin({"logs", name, "--json"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "some log\n");
    EXPECT_EQ(r.err, "oops\n");
}

TEST_F(ViewsStub, MetricsOfADockerShapedSample) {
    StubEngine stub;
    // Two fields are odd on purpose: CPUPerc is a number instead of a string, and there is no
    // network field at all. Both show as "-" in the text form, while the other two rows are still
    // printed.
    stub.answer("stats", 0, R"({"BlockIO":"1B / 2B","CPUPerc":7,"MemUsage":"1MiB / 2GiB","PIDs":"1"})" "\n");
    auto r = tavrin({"metrics", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cpu      -\nmemory   1MiB / 2GiB\nnet      -\nblock    1B / 2B\n");
    EXPECT_EQ(stub.calls(), (std::vector<Words>{inspect_call(name), {"stats", "--no-stream", "--format", "{{json .}}", c}}));

    // The JSON form hands on the engine's object itself, so the numeric 7 that the text form
    // showed as a dash is kept.
    r = tavrin({"stats", name, "--json"});
    EXPECT_EQ(r.out, R"({"BlockIO":"1B / 2B","CPUPerc":7,"MemUsage":"1MiB / 2GiB","PIDs":"1"})" "\n");

    // Two ways to have no usable sample: good JSON with a failing status, and status 0 with broken
    // JSON. Both end in the same message. The std::string wrappers give both pairs one type, which
    // the braced list needs in order to be deduced.
    for (auto [code, text] : {std::pair{125, std::string(R"({"CPUPerc":"1%"})")}, std::pair{0, std::string("{oops")}}) {
        stub.answer("stats", code, text);
        r = tavrin({"metrics", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, failed_err("box '" + name + "' is not running"));
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ViewsStub, DiskRunsDfInTheBox) {
    StubEngine stub;
    stub.answer("inspect", 0, "running\n");
    stub.answer("exec", 0, "Filesystem 1024-blocks Used Available Capacity Mounted on\n");
    auto r = tavrin({"disk", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Filesystem 1024-blocks Used Available Capacity Mounted on\n");
    // The redirection needs a shell, hence sh -c with the whole command as one word. It also drops
    // df's own complaints, for example about a path that does not exist.
    EXPECT_EQ(stub.calls(), (std::vector<Words>{inspect_call(name), {"exec", c, "sh", "-c", "df -P / /data 2>/dev/null"}}));

    // Failed: status 1 with the trimmed standard error, or the exit status
    // when that is empty.
    stub.answer("exec", 1, "", "");
    r = tavrin({"disk", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: exit status 1\n");
    stub.answer("exec", 255, "", "Error: can only create exec sessions on running containers\n");
    r = tavrin({"disk", name});
    EXPECT_EQ(r.err, failed_err("Error: can only create exec sessions on running containers"));
}

// With no engine to ask, a box's state is not known: the views say so
// rather than call the box stopped.
TEST_F(ViewsStub, NoEngineProgramAtAll) {
    // The false leaves the engine's program out, so each command here fails at its first attempt
    // to run it.
    StubEngine none("docker", false);
    const std::string silent = "the container runtime is not answering; check it with `tavrin doctor`";
    auto r = tavrin({"metrics", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed_err(silent));
    r = tavrin({"logs", name});
    // Logs pass on the status of the engine command even here: 127 is the shell's usual status for
    // a command not found, and the tool adds no message of its own.
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = tavrin({"ps", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed_err(silent));
}

TEST_F(ViewsStub, NoSuchBoxOrNoName) {
    StubEngine stub;
    // No record is saved under this name, so the lookup fails with status 4; leaving the name out
    // is a usage error, status 2.
    std::string nobody = unique_name("none");
    for (const char* word : {"ps", "top", "metrics", "stats", "disk", "logs"}) {
        auto r = tavrin({word, nobody});
        EXPECT_EQ(r.status, 4) << word;
        EXPECT_EQ(r.err, "tavrin: error not_found: no such box '" + nobody + "'\n") << word;
        r = tavrin({word});
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_EQ(r.err, "tavrin: missing box name\nrun `tavrin help` for usage\n") << word;
    }
    // The calls are never cleared in the loop, so this covers all twelve runs: both mistakes are
    // found without asking the engine.
    EXPECT_TRUE(stub.calls().empty());
}

// ---------------------------------------------------------------- real engine

class ViewsLive : public shared_box_test {
protected:
    static void SetUpTestSuite() { make_shared_box("views"); }
    // Tests that pause the shared box leave it running for the next.
    void TearDown() override {
        // The checks on shared_ and made cover a suite whose box could not be created. Only the
        // container is unpaused; the record is not touched here.
        if (shared_ && shared_->made && shared_->state() == "paused") engine({"unpause", c()});
    }
    std::string c() const { return "tavrin-" + box; }
    // Pauses the container through the engine, behind the tool's back, then writes a fresh record
    // naming who did it. The tool can tell a housekeeping pause from a user's only by that record,
    // since the container looks the same in both cases. Setting running_since to 0 lets a later
    // check see that the tool filled it in again.
    void pause_as(const std::string& who) {
        ASSERT_EQ(engine({"pause", c()}).status, 0);
        BoxConfig rec = record_for(box);
        rec.paused_by = who;
        rec.running_since = 0;
        save_record(home.path, rec);
    }
    // Reads the file anew on each call, because the tool runs as another process and changes the
    // record on disk.
    BoxConfig record() const {
        return BoxConfig::from_json(boost::json::parse(slurp(box_record_path(home.path, box))));
    }
};

// The header words of a process table, and the line that shows `command`.
std::pair<std::vector<std::string>, std::string> ps_table(const std::string& text, const std::string& command) {
    std::vector<std::string> header;
    std::istringstream first(text.substr(0, text.find('\n')));
    for (std::string w; first >> w;) header.push_back(w);
    size_t at = text.find(command);
    if (at == std::string::npos) return {header, ""};
    // A match on the very first line gives npos here; from + 1 then wraps to 0 and the length
    // still comes out right.
    size_t from = text.rfind('\n', at);
    return {header, text.substr(from + 1, text.find('\n', at) - from - 1)};
}

TEST_F(ViewsLive, PsShowsTheKeepAlive) {
    auto r = tavrin({"ps", box});
    EXPECT_EQ(r.status, 0) << r.err;
    auto [plain, plain_line] = ps_table(r.out, "sleep 2147483647");
    EXPECT_NE(plain_line, "") << r.out;

    // Every column, the command with its arguments, on either engine.
    r = tavrin({"ps", box, "--all"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto [all, all_line] = ps_table(r.out, "sleep 2147483647");
    EXPECT_NE(all_line, "") << r.out;
    EXPECT_GT(all.size(), plain.size()) << r.out;
    // Whole header words are compared, so PPID cannot stand in for a missing PID.
    for (const char* column : {"USER", "PID", "PPID", "PGID", "GROUP", "RUSER", "NI", "%CPU", "VSZ", "RSS",
                               "STIME", "ELAPSED", "TIME", "COMMAND"})
        EXPECT_NE(std::find(all.begin(), all.end(), column), all.end()) << column << "\n" << r.out;
    // The command has to close the line with its argument intact; one space of padding after it is
    // accepted.
    EXPECT_TRUE(all_line.ends_with("sleep 2147483647") || all_line.ends_with("sleep 2147483647 ")) << all_line;

    r = tavrin({"ps", box, "--all", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto doc = boost::json::parse(r.out);
    ASSERT_TRUE(doc.is_string());
    EXPECT_NE(std::string(doc.get_string()).find("sleep 2147483647"), std::string::npos);
}

TEST_F(ViewsLive, PsRefusesAPausedBoxAndLeavesItPaused) {
    pause_as("auto");  // even one that housekeeping paused is not woken for a look
    auto r = tavrin({"ps", box});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed_err("box '" + box + "' is not running"));
    // Both sides are checked: the container is still paused, and the record still says who paused
    // it.
    EXPECT_EQ(engine_state(box), "paused");
    EXPECT_EQ(record().paused_by, "auto");
}

TEST_F(ViewsLive, MetricsTextAndJson) {
    auto r = tavrin({"metrics", box});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    // Only text that ends in a newline counts as a line, so an unfinished last row would make the
    // count below fail.
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // Each label is padded to nine characters, so the value starts at position 9. A running box
    // must have a real value in each row, not the "-" of a missing field.
    const char* labels[] = {"cpu      ", "memory   ", "net      ", "block    "};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(lines[i].starts_with(labels[i])) << lines[i];
        EXPECT_GT(lines[i].size(), 9u) << lines[i];
        EXPECT_NE(lines[i].substr(9), "-") << lines[i];
    }
    r = tavrin({"stats", box, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = boost::json::parse(r.out);
    ASSERT_TRUE(doc.is_object()) << r.out;
    // The engine's own field names are passed through: podman writes mem_usage, docker MemUsage.
    EXPECT_TRUE(doc.as_object().contains("mem_usage") || doc.as_object().contains("MemUsage")) << r.out;
}

TEST_F(ViewsLive, DiskOfARunningBox) {
    auto r = tavrin({"disk", box});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Filesystem")) << r.out;
    // The row for the root file system ends with its use in percent and the mount point, as in
    // "42% /".
    EXPECT_NE(r.out.find("% /\n"), std::string::npos) << r.out;
    r = tavrin({"disk", box, "--json"});
    EXPECT_TRUE(boost::json::parse(r.out).is_string()) << r.out;
}

TEST_F(ViewsLive, DiskWakesABoxThatHousekeepingPaused) {
    pause_as("auto");
    // Taken after the pause and before the command, so a time at or past it can only have been
    // written by this run.
    int64_t before = rt::now_seconds();
    auto r = tavrin({"disk", box});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Filesystem")) << r.out;
    EXPECT_EQ(engine_state(box), "running");
    BoxConfig rec = record();
    EXPECT_EQ(rec.paused_by, "");
    EXPECT_GE(rec.running_since, before);
    EXPECT_GE(rec.last_used_at, before);
}

TEST_F(ViewsLive, DiskRefusesABoxPausedByTheUser) {
    // The same engine state as in the test before, with only paused_by different: the user's own
    // pause is respected, and the message names the command that ends it.
    pause_as("user");
    auto r = tavrin({"disk", box});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed_err("box '" + box + "' is paused; run `tavrin resume " + box + "` first"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(engine_state(box), "paused");
}

TEST_F(ViewsLive, LogsOfWhatTheBoxWrote) {
    // Descriptor 1 of process 1 is the container's main output, which is what the engine keeps as
    // its log; plain output of this shell command would not get there.
    ASSERT_EQ(shared_->sh("echo one > /proc/1/fd/1; echo two > /proc/1/fd/1").status, 0);
    auto r = tavrin({"logs", box});
    EXPECT_EQ(r.status, 0) << r.err;
    // Other tests may have written to the shared box's log earlier, so only its end is certain.
    EXPECT_TRUE(r.out.ends_with("one\ntwo\n")) << r.out;
    r = tavrin({"logs", box, "--tail", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "two\n");
}

TEST_F(ViewsLive, LogsOfARemovedContainer) {
    std::string gone = unique_name("gone");
    // A record with no container behind it: the tool knows the name and goes on to the engine,
    // which does not.
    save_record(home.path, record_for(gone));
    auto r = tavrin({"logs", gone});
    // The engine's own status and message, not a failure of the tool's:
    // podman ends with 125, docker with 1.
    EXPECT_EQ(r.status, engine_name() == "docker" ? 1 : 125);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.starts_with("tavrin:")) << r.err;
    // The engines differ in capital letters, so the text is compared in lower case.
    EXPECT_NE(lower(r.err).find("no such container"), std::string::npos) << r.err;
}

// The pids of live processes whose command line holds every one of `words`.
std::vector<int> processes_with(const std::vector<std::string>& words) {
    std::vector<int> pids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = slurp("/proc/" + pid + "/cmdline");
        // Kernel threads and zombies have an empty command line and are left out, even when no
        // words are given.
        bool all = !cmdline.empty();
        for (const auto& w : words) all = all && cmdline.find(w) != std::string::npos;
        if (all) pids.push_back(std::stoi(pid));
    }
    return pids;
}

TEST_F(ViewsLive, FollowEndsBySigintWithNoEngineLeft) {
    ASSERT_EQ(shared_->sh("echo ready > /proc/1/fd/1").status, 0);
    std::string out_path = home.path + "/follow.out";
    background_tool logs({"logs", box, "--follow", "--tail", "1"}, {.home = home.path}, out_path,
                         home.path + "/follow.err");
    ASSERT_GT(logs.pid(), 0);
    // Waiting for either event means that a follower that dies early fails the test at once, with
    // its error text, instead of after 20 seconds.
    bool following = wait_until([&] { return logs.ended() || slurp(out_path) == "ready\n"; }, 20000);
    ASSERT_FALSE(logs.ended()) << "logs --follow ended by itself: " << slurp(home.path + "/follow.err");
    ASSERT_TRUE(following) << "nothing followed";
    // The tool's own arguments also hold "logs", and "-f" inside "--follow", but they carry the
    // bare box name. The full container name is what singles out the engine's process.
    ASSERT_EQ(processes_with({"logs", "-f", c()}).size(), 1u);

    ::kill(logs.pid(), SIGINT);
    ASSERT_TRUE(wait_until([&] { return logs.ended(); }, 10000)) << "SIGINT did not end logs --follow";
    // The process must be seen to die of SIGINT itself, not to catch it and exit with a status, so
    // that a calling shell can tell it was interrupted.
    EXPECT_EQ(logs.result().signal, SIGINT) << "status " << logs.result().status;
    EXPECT_TRUE(wait_until([&] { return processes_with({"logs", "-f", c()}).empty(); }, 30000));
}

}  // namespace
}  // namespace tavrin::test
