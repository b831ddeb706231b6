// auto-suspend, max-run and resize as a user types them. The limit commands
// only write the record, so most cases need no engine: a record written here
// is the whole box. resize's engine command lines come from a stand-in
// engine; its effect on a live box is read from the box's own cgroup files.
#include "boxes/box_session.h"

#include "engine/stub_engine.h"
#include "store/records.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

// The whole stderr of a command line the tool refuses with status 2. Tests compare it for
// equality, so the help hint and both line ends count.
std::string usage_err(const std::string& message) {
    return "tavrin: " + message + "\nrun `tavrin help` for usage\n";
}
// The whole stderr of a command that was understood but failed, with no help hint. In the tests
// below the kind goes with the exit status: not_found with 4, error with 1.
std::string failed_err(const std::string& kind, const std::string& message) {
    return "tavrin: error " + kind + ": " + message + "\n";
}

// A box that exists only as a record, in a state directory of its own.
struct RecordOnly : ::testing::Test {
    temp_dir home;
    std::string name = unique_name("lim");
    // The record as first saved. Tests copy it and change one field to build the record they
    // expect, so a command that touches another field fails the comparison.
    BoxConfig original;

    void SetUp() override {
        original = new_box_config(name, "default", "img");
        save_record(home.path, original);
    }
    // Each call is a new process that shares only the home folder with the last one, so what a
    // command did must be read back from disk.
    tool_result tavrin(const Words& args) const { return run_tool(args, {.home = home.path, .timeout_ms = 30000}); }
    // The exact text, for tests that a command left the record alone: a difference shows here even
    // where the parsed records would compare equal.
    std::string record_text() const { return slurp(box_record_path(home.path, name)); }
    BoxConfig record() const { return BoxConfig::from_json(boost::json::parse(record_text())); }
};

// A bare number counts minutes, also after an hour part: "10" is 10 * 60 = 600 seconds, "1h30" is
// 3600 + 30 * 60 = 5400. Spaces around the text are dropped. The printed duration is worked out
// anew from the value, not echoed: "90s" comes back as 1m30s.
TEST_F(RecordOnly, AutoSuspendDurations) {
    struct Row {
        std::string text;
        int64_t secs;
        std::string line;
    };
    const std::vector<Row> rows{
        {"0", 0, "auto-pause off for " + name},
        {"0m", 0, "auto-pause off for " + name},
        {"10", 600, "box " + name + " pauses after 10m idle"},
        {" 30m ", 1800, "box " + name + " pauses after 30m idle"},
        {"1h30", 5400, "box " + name + " pauses after 1h30m idle"},
        {"45s", 45, "box " + name + " pauses after 45s idle"},
        {"90s", 90, "box " + name + " pauses after 1m30s idle"},
        {"2d", 172800, "box " + name + " pauses after 2d idle"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("'" + r.text + "'");
        auto res = tavrin({"auto-suspend", name, r.text});
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, r.line + "\n");
        EXPECT_EQ(res.err, "");
        // All rows write to the same record, one after another. The expected one starts from the
        // original each time, which holds because a row replaces the only field the row before it
        // changed.
        BoxConfig want = original;
        want.auto_suspend_secs = r.secs;
        EXPECT_EQ(record(), want);  // nothing else changes, last_used_at included
    }
}

// Spaces are allowed around a duration but not inside it, a unit needs a number, and a later part
// takes no sign. 100000000001m would be 6000000000060 seconds, which still fits int64_t, so its
// refusal is a limit on the value and not 64-bit overflow. The message quotes the text as typed,
// spaces included.
TEST_F(RecordOnly, BadDurationsLeaveTheRecord) {
    std::string before = record_text();
    for (std::string bad : {"10x", "m", "", "   ", "100000000001m", "1h-5", "5 m"}) {
        SCOPED_TRACE("'" + bad + "'");
        auto r = tavrin({"auto-suspend", name, bad});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, usage_err("bad duration '" + bad + "' (e.g. 10m or 0)"));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(record_text(), before);
    }
}

// Minutes follow other rules than durations: a whole number with no unit, which may have a plus
// sign, a 0x prefix or single underscores between digits. "0x10" is 16 minutes, so 16 * 60 = 960
// seconds are stored and 16 is shown. The largest value is that of a signed 32-bit integer, yet
// its seconds need 64 bits.
TEST_F(RecordOnly, MaxRunMinutes) {
    struct Row {
        std::string text;
        int64_t secs;
        std::string shown;  // the minutes in the line
    };
    const std::vector<Row> rows{
        {"90", 5400, "90"},
        {"0", 0, "0"},
        {"0x10", 960, "16"},
        {"+5", 300, "5"},
        {"1_000", 60000, "1000"},
        {"2147483647", int64_t{2147483647} * 60, "2147483647"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        auto res = tavrin({"max-run", name, r.text});
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, "max run set to " + r.shown + " minute(s)\n");
        BoxConfig want = original;
        want.max_run_secs = r.secs;
        EXPECT_EQ(record(), want);
    }

    // Taken after the loop, so the record holds the last row's limit and not the original. The bad
    // values include one past the largest (2147483648), a doubled underscore, and " 5", whose
    // leading space auto-suspend would have accepted.
    std::string before = record_text();
    for (std::string bad : {"1__0", "1.5", "abc", "2147483648", " 5", ""}) {
        SCOPED_TRACE("'" + bad + "'");
        auto r = tavrin({"max-run", name, bad});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, usage_err("bad minutes '" + bad + "'"));
        EXPECT_EQ(record_text(), before);
    }
    // A negative number reads as a flag, which the command does not have.
    auto r = tavrin({"max-run", name, "-5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, usage_err("unknown flag -5"));
    EXPECT_EQ(record_text(), before);
}

// The order of checks decides which error wins: a missing box name gives 2, then an unknown box
// gives 4, and only then is a missing or bad value looked at. So "10x" for an unknown box reports
// the box, not the duration.
TEST_F(RecordOnly, TheBoxIsLookedUpBeforeTheValue) {
    std::string nobody = unique_name("none");
    struct Row {
        Words args;
        int status;
        std::string err;
    };
    const std::vector<Row> rows{
        {{"auto-suspend", nobody}, 4, failed_err("not_found", "no such box '" + nobody + "'")},
        {{"auto-suspend", nobody, "10x"}, 4, failed_err("not_found", "no such box '" + nobody + "'")},
        {{"max-run", nobody}, 4, failed_err("not_found", "no such box '" + nobody + "'")},
        {{"max-run", nobody, "abc"}, 4, failed_err("not_found", "no such box '" + nobody + "'")},
        {{"auto-suspend"}, 2, usage_err("missing box name")},
        {{"max-run"}, 2, usage_err("missing box name")},
        {{"auto-suspend", name}, 2, usage_err("missing duration")},
        {{"max-run", name}, 2, usage_err("missing minutes")},
    };
    for (const Row& row : rows) {
        // Rows that test the missing box name hold only the command word, so args[1] may be read
        // only after the size check.
        SCOPED_TRACE(row.args.size() > 1 ? row.args[0] + " " + row.args[1] : row.args[0]);
        auto r = tavrin(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
}

// Also shows that --json is accepted both before the command word and after the arguments. The
// value is 2147483647 * 60 = 128849018820, too large for 32 bits.
TEST_F(RecordOnly, JsonPrintsTheWholeRecord) {
    auto r = tavrin({"--json", "max-run", name, "2147483647"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = boost::json::parse(r.out);
    // 64-bit values travel as strings of digits.
    EXPECT_EQ(doc.at("max_run_secs"), "128849018820");
    EXPECT_EQ(doc.at("created_at"), boost::json::value(std::to_string(original.created_at)));
    EXPECT_EQ(BoxConfig::from_json(doc), record());

    r = tavrin({"auto-suspend", name, "1h", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    doc = boost::json::parse(r.out);
    EXPECT_EQ(doc.at("auto_suspend_secs"), "3600");
    // The limit set by the first command is still there after the second: a command changes its
    // own field and carries the others over from the stored record.
    EXPECT_EQ(doc.at("max_run_secs"), "128849018820");
    EXPECT_EQ(BoxConfig::from_json(doc), record());
}

TEST_F(RecordOnly, ARecordThatCannotBeWrittenFails) {
    frozen_dir frozen(home.path + "/boxes");
    // Without a frozen folder the write would succeed and there would be no failure to look at, so
    // the test is skipped rather than failed.
    if (!frozen.frozen) GTEST_SKIP() << "no immutable folders on this file system";
    std::string before = record_text();
    std::string message = failed_err("error", "could not write " + box_record_path(home.path, name));
    // Box and values are valid here, so both commands get as far as the write, and the failure is
    // status 1 rather than a usage error.
    for (const Words& args : {Words{"auto-suspend", name, "10m"}, Words{"max-run", name, "5"}}) {
        SCOPED_TRACE(args[0]);
        auto r = tavrin(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(record_text(), before);
    }
    // In JSON mode the only document is the failure, never the record.
    auto r = tavrin({"--json", "auto-suspend", name, "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(boost::json::parse(r.out).at("error").at("message"),
              boost::json::value("could not write " + box_record_path(home.path, name)));
    EXPECT_EQ(record_text(), before);
}

// ---------------------------------------------------------------- resize, stand-in engine

// The one inspect a resize makes before its update: state, memory limits
// and whose the container is.
Words limits_call(const std::string& c) {
    // The stub's recorded calls are compared word for word, so this format has to match the tool's
    // exactly. Its field order is also that of the stub's answers: "running 0 0" is state, memory
    // and swap, with the label left off the end.
    return {"inspect", "--type", "container", "--format",
            "{{.State.Status}} {{.HostConfig.Memory}} {{.HostConfig.MemorySwap}} "
            "{{index .Config.Labels \"tavrin.home\"}}",
            c};
}

// Each row gives the engine, what it says of the container, the flags typed and the single update
// that must follow. Of a repeated --cpus the last one counts, and --cpus goes before --memory
// whatever order they were typed in.
TEST_F(RecordOnly, ResizeEngineCommandLines) {
    std::string c = "tavrin-" + name;
    // 512 MiB, 1 GiB and 2 GiB in bytes, the unit in which the engine reports limits and the tool
    // passes on a swap it worked out.
    const std::string m512 = "536870912", g1 = "1073741824", g2 = "2147483648";
    struct Row {
        std::string engine;
        std::string limits;  // the inspect's answer: state, memory, swap
        Words flags;
        Words update;
    };
    // Docker's swap figure is memory and swap together. 512m with 1g is the usual double, so a new
    // 1g gets 2g; "1.5GiB" is 1610612736 bytes and gets 3221225472. Swap equal to memory stays
    // equal to the new memory, and -1, no limit, stays -1. 600000000 fits none of these, so no
    // swap is passed.
    const std::vector<Row> rows{
        {"docker", "running 0 0", {"--cpus", "2"}, {"update", "--cpus", "2", c}},
        {"docker", "running 0 0", {"--cpus", "1", "--cpus", "2"}, {"update", "--cpus", "2", c}},
        {"docker", "running 0 0", {"--cpus=3", "--restart"}, {"update", "--cpus", "3", c}},
        // docker's swap goes along: twice the memory, as docker gives a
        // container made with that memory...
        {"docker", "running 0 0", {"--memory", "512m"}, {"update", "--memory", "512m", "--memory-swap", g1, c}},
        {"docker", "running " + m512 + " " + g1, {"--memory", "1g", "--cpus", "1.5"},
         {"update", "--cpus", "1.5", "--memory", "1g", "--memory-swap", g2, c}},
        {"docker", "paused 0 0", {"--memory", "1.5GiB"},
         {"update", "--memory", "1.5GiB", "--memory-swap", "3221225472", c}},
        // ...unless the box's swap was set otherwise.
        {"docker", "running " + m512 + " -1", {"--memory", "1g"}, {"update", "--memory", "1g", "--memory-swap", "-1", c}},
        {"docker", "running " + m512 + " " + m512, {"--memory", "1g"},
         {"update", "--memory", "1g", "--memory-swap", g1, c}},
        {"docker", "running " + m512 + " 600000000", {"--memory", "1g"}, {"update", "--memory", "1g", c}},
        // A value the engine will judge, or no reading of the limits: as typed.
        {"docker", "running 0 0", {"--memory", "banana"}, {"update", "--memory", "banana", c}},
        {"docker", "running 0 0", {"--memory", "--privileged"}, {"update", "--memory", "--privileged", c}},
        {"docker", "", {"--memory", "2g"}, {"update", "--memory", "2g", c}},
        // podman moves the swap with the memory itself.
        {"podman", "running 0 0", {"--memory", "2g"}, {"update", "--memory", "2g", c}},
        {"podman", "running 0 0", {"--memory", "512m", "--cpus", "1.5"},
         {"update", "--cpus", "1.5", "--memory", "512m", c}},
    };
    std::string before = record_text();
    for (const Row& row : rows) {
        // Reads the second flag word, so a row needs at least two. That is why the --cpus=3 row
        // can be traced although its value is joined to the flag.
        SCOPED_TRACE(row.engine + " " + row.limits + " " + row.flags[1]);
        // A stub for each row, since the engine's name differs between rows and the call list must
        // start empty.
        StubEngine stub(row.engine);
        stub.answer("inspect", 0, row.limits + "\n");
        Words args{"resize", name};
        args.insert(args.end(), row.flags.begin(), row.flags.end());
        auto r = tavrin(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "resized box " + name + "\n");
        // The full list in order: one inspect, one update and nothing more. The row with --restart
        // therefore also shows that this flag causes no engine call of its own.
        EXPECT_EQ(stub.calls(), (std::vector<Words>{limits_call(c), row.update}));
        EXPECT_EQ(record_text(), before);
    }

    StubEngine stub;
    stub.answer("inspect", 0, "running 0 0\n");
    auto r = tavrin({"resize", name, "--cpus", "2", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The new CPU count is not part of the record, so the document printed after a resize still
    // equals the record first saved.
    EXPECT_EQ(BoxConfig::from_json(boost::json::parse(r.out)), original);
}

// Refusals from the tool itself and one from the engine. The engine's exit status 125 becomes the
// tool's 1, and its message is trimmed and put after "could not resize: ".
TEST_F(RecordOnly, ResizeRefusals) {
    StubEngine stub;
    stub.answer("update", 125, "", "  Error: invalid value for memory \n");
    stub.answer("inspect", 0, "running 0 0\n");
    std::string before = record_text();
    struct Row {
        Words args;
        int status;
        std::string err;
        // 0 means the refusal came before the engine was asked anything; 2 is the inspect and then
        // the update that the engine turned down.
        size_t engine_calls;
    };
    std::string nobody = unique_name("none");
    // --disk fails the whole command even beside a valid --cpus, so nothing is resized halfway.
    // The box is looked up before that: an unknown one gives 4 with --disk too. --restart alone
    // does not count as a change.
    const std::vector<Row> rows{
        {{"resize", name, "--disk", "20G", "--cpus", "2"}, 1,
         failed_err("error", "--disk is not supported: a container box has no separate data disk to grow"),
         0},
        {{"resize", name}, 2, usage_err("resize needs --cpus and/or --memory"), 0},
        {{"resize", name, "--restart"}, 2, usage_err("resize needs --cpus and/or --memory"), 0},
        {{"resize", nobody, "--disk", "1G"}, 4, failed_err("not_found", "no such box '" + nobody + "'"), 0},
        {{"resize", name, "--memory", "banana"}, 1,
         failed_err("error", "could not resize: Error: invalid value for memory"), 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        // The rows share one stub. Only its list of calls is emptied, so that each count stands
        // for one row; the answers set above stay in force.
        stub.clear_calls();
        auto r = tavrin(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(stub.calls().size(), row.engine_calls);
        EXPECT_EQ(record_text(), before);
    }
}

// A box whose container is there but not running is refused alike on both
// engines, with no update run: docker would keep the limits for the next
// start where podman refuses them.
TEST_F(RecordOnly, ResizeOfAStoppedBox) {
    std::string c = "tavrin-" + name;
    // Docker and podman have different words for a container that is not running. Each of the four
    // is tried under both engines, eight runs in all, so the refusal cannot depend on which engine
    // uses which word.
    for (const char* engine : {"docker", "podman"})
        for (const char* state : {"exited", "created", "stopped", "configured"}) {
            SCOPED_TRACE(std::string(engine) + " " + state);
            StubEngine stub(engine);
            stub.answer("inspect", 0, std::string(state) + " 0 0\n");
            auto r = tavrin({"resize", name, "--cpus", "1"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, failed_err("error", "could not resize: box '" + name + "' is not running"));
            EXPECT_EQ(r.out, "");
            // The state word from the inspect is enough to refuse, so no update may follow it. A
            // paused box is not refused this way, as a row of the command line test shows.
            EXPECT_EQ(stub.calls(), (std::vector<Words>{limits_call(c)}));
        }
}

// ---------------------------------------------------------------- resize, real engine

// The box's CPU quota and period and its memory limit, read inside the box
// from whichever cgroup layout it has: "200000 100000 536870912".
const char* kLimitsScript =
    "if [ -f /sys/fs/cgroup/cpu.max ]; then c=$(cat /sys/fs/cgroup/cpu.max); m=$(cat /sys/fs/cgroup/memory.max);"
    " else c=\"$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us) $(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)\";"
    " m=$(cat /sys/fs/cgroup/memory/memory.limit_in_bytes); fi; echo \"$c $m\"";

// Reads the limits from inside the box, so it checks what the kernel enforces and not what the
// tool says. Two CPUs are a quota of 200000 microseconds in each period of 100000, and 512m is
// 536870912 bytes.
TEST(ResizeLive, RunningRefusedAndStopped) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string name = s.new_name("rsz");
    auto r = s.tavrin({"create", "--name", name, "--no-wait"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string before = slurp(s.record_path(name));

    r = s.tavrin({"resize", name, "--cpus", "2", "--memory", "512m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "resized box " + name + "\n");
    EXPECT_EQ(slurp(s.record_path(name)), before);
    auto inside = engine({"exec", "tavrin-" + name, "sh", "-c", kLimitsScript});
    EXPECT_EQ(inside.out, "200000 100000 536870912\n") << inside.err;

    // Up and down again, on a box made without limits: each value takes.
    const std::vector<std::pair<std::string, std::string>> sizes{
        {"256m", "268435456"}, {"1g", "1073741824"}, {"2g", "2147483648"}, {"6m", "6291456"}, {"512m", "536870912"}};
    // Each size starts from the one before. Going from 256m to 1g works under docker only if the
    // swap limit is raised in the same update, as docker refuses a memory limit above the swap
    // limit already set. The CPU figures must stay as they were, since only --memory is given. The
    // last size is 512m again, which the check after the refused value relies on.
    for (const auto& [value, bytes] : sizes) {
        SCOPED_TRACE(value);
        r = s.tavrin({"resize", name, "--memory", value});
        EXPECT_EQ(r.status, 0) << r.err;
        inside = engine({"exec", "tavrin-" + name, "sh", "-c", kLimitsScript});
        EXPECT_EQ(inside.out, "200000 100000 " + bytes + "\n") << inside.err;
    }

    r = s.tavrin({"resize", name, "--memory", "banana"});
    EXPECT_EQ(r.status, 1);
    // The rest of the message is the real engine's and differs between engines, so only the tool's
    // own prefix and the mention of the bad value are checked.
    EXPECT_TRUE(r.err.starts_with("tavrin: error error: could not resize: ")) << r.err;
    EXPECT_NE(r.err.find("banana"), std::string::npos) << r.err;
    // A refused update must leave the limits of the last good one in force, CPU quota included.
    inside = engine({"exec", "tavrin-" + name, "sh", "-c", kLimitsScript});
    EXPECT_EQ(inside.out, "200000 100000 536870912\n");

    // A stopped box is refused, under either engine.
    ASSERT_EQ(s.tavrin({"stop", name}).status, 0);
    // Read again because stop writes to the record, for one by setting running_since to 0; the
    // text kept from before it would no longer match.
    before = slurp(s.record_path(name));
    r = s.tavrin({"resize", name, "--cpus", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not resize: box '" + name + "' is not running\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(s.record_path(name)), before);
}

}  // namespace
}  // namespace tavrin::test
