// gc as a user runs it, e.g. from cron: first the engine commands and the
// faults of a stand-in engine (exact calls, a removal or pause the engine
// refuses, a record that cannot be written), then one state directory of real
// boxes, each due for a different rule or for none. Times sit far from every
// boundary, since the wall clock moves between setting them and the run.
#include "boxes/box_session.h"

#include "engine/stub_engine.h"
#include "store/records.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kLongAgo = 100000;  // seconds: far past every limit used here

std::string action_line(const std::string& box, const std::string& action) {
    return R"({"box":")" + box + R"(","action":")" + action + "\"}\n";
}

std::vector<std::string> inspect_call(const std::string& box) {
    return {"inspect", "--type", "container", "--format", "{{.State.Status}}", "tavrin-" + box};
}

// A state directory of records only, against a stand-in engine.
struct GcStub : ::testing::Test {
    StubEngine stub;
    temp_dir home;

    // A record with no limit due at all.
    BoxConfig quiet(const std::string& prefix) {
        BoxConfig box = new_box_config(unique_name(prefix), "default", "img");
        box.auto_suspend_secs = 0;
        box.last_used_at = 1;
        box.running_since = now_secs();
        return box;
    }
    void save(const BoxConfig& box) const { save_record(home.path, box); }
    std::string record_text(const BoxConfig& box) const { return slurp(box_record_path(home.path, box.name)); }
    tool_result tavrin(const Words& args) const { return run_tool(args, {.home = home.path, .timeout_ms = 30000}); }
};

TEST_F(GcStub, TheEngineIsAskedOnlyForTheIdleRule) {
    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to do\n");
    r = tavrin({"gc", "--json"});
    EXPECT_EQ(r.out, "[]\n");

    // Unused for ages, but without an idle limit: not even a state read.
    BoxConfig unlimited = quiet("nolim");
    save(unlimited);
    r = tavrin({"gc"});
    EXPECT_EQ(r.out, "nothing to do\n");
    EXPECT_TRUE(stub.calls().empty());

    // With one, the state is read, in a dry run too; nothing is paused.
    BoxConfig idle = quiet("idle");
    idle.auto_suspend_secs = 60;
    idle.created_at = unlimited.created_at + 1;
    save(idle);
    stub.answer("inspect", 0, "running\n");
    r = tavrin({"gc", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, action_line(idle.name, "auto-pause"));
    EXPECT_EQ(stub.calls(), std::vector<Words>{inspect_call(idle.name)});

    // --keep takes a value and changes nothing; without one it is refused.
    stub.clear_calls();
    r = tavrin({"gc", "--dry-run", "--keep", "3"});
    EXPECT_EQ(r.out, action_line(idle.name, "auto-pause"));
    r = tavrin({"gc", "--keep"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(stub.calls().size(), 1u);  // the dry run's inspect only
}

TEST_F(GcStub, AFailedRemovalIsReportedAndTheRecordKept) {
    BoxConfig expired = quiet("exp");
    expired.delete_at = now_secs() - kLongAgo;
    save(expired);
    std::string before = record_text(expired);
    stub.answer("rm", 1, "", "  Error: boom \n");

    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, action_line(expired.name, "delete"));
    EXPECT_EQ(r.err, "tavrin: could not remove box '" + expired.name + "': Error: boom\n");
    EXPECT_EQ(stub.calls(), (std::vector<Words>{{"rm", "-f", "-v", "tavrin-" + expired.name}}));
    EXPECT_EQ(record_text(expired), before);

    // Due again at the next run, which tries once more.
    stub.clear_calls();
    r = tavrin({"gc", "--json"});
    EXPECT_EQ(r.out, "[" + action_line(expired.name, "delete").substr(0, action_line(expired.name, "delete").size() - 1) + "]\n");
    EXPECT_EQ(stub.calls().size(), 1u);
}

TEST_F(GcStub, AFailedPauseReportsNothingAndSkipsTheIdleTest) {
    BoxConfig box = quiet("mr");
    box.max_run_secs = 60;
    box.running_since = now_secs() - kLongAgo;
    box.auto_suspend_secs = 60;  // due for idleness as well
    save(box);
    std::string before = record_text(box);
    stub.answer("pause", 125, "", "Error: cannot pause\n");
    stub.answer("inspect", 0, "running\n");

    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to do\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stub.calls(), (std::vector<Words>{{"pause", "tavrin-" + box.name}}));
    EXPECT_EQ(record_text(box), before);
}

TEST_F(GcStub, ARecordThatCannotBeWrittenStillReportsThePause) {
    BoxConfig box = quiet("ro");
    box.max_run_secs = 60;
    box.running_since = now_secs() - kLongAgo;
    save(box);
    std::string before = record_text(box);
    frozen_dir frozen(home.path + "/boxes");
    if (!frozen.frozen) GTEST_SKIP() << "no immutable folders on this file system";

    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, action_line(box.name, "max-run"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(record_text(box), before);
}

// ---------------------------------------------------------------- real engine

// True while the process runs (a zombie counts as gone).
bool process_running(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(GcLive, EachRuleOnRealBoxes) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    // Made in one order, listed in another (by created_at).
    std::string expiring = s.new_name("gcexp"), max_run = s.new_name("gcmr"), user_paused = s.new_name("gcup"),
                idle = s.new_name("gcidle"), stopped = s.new_name("gcst");
    for (const auto& n : {expiring, max_run, user_paused, idle, stopped}) {
        auto r = s.tavrin({"create", "--name", n, "--no-wait"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    auto r = s.tavrin({"port", "publish", expiring, "8080"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string port_record = s.home.path + "/ports/" + expiring + "-8080.json";
    PortForward forward = PortForward::from_json(boost::json::parse(slurp(port_record)));
    struct KillForwarder {
        int pid;
        ~KillForwarder() {
            if (process_running(pid)) ::kill(pid, SIGKILL);
        }
    } kill_forwarder{forward.pid};
    ASSERT_TRUE(process_running(forward.pid));
    ASSERT_EQ(s.tavrin({"pause", user_paused}).status, 0);
    ASSERT_EQ(s.tavrin({"stop", stopped}).status, 0);

    int64_t now = now_secs();
    auto edit = [&](const std::string& name, int64_t created_at, auto change) {
        BoxConfig box = s.record(name);
        box.created_at = created_at;
        box.auto_suspend_secs = 60;
        box.last_used_at = now - kLongAgo;  // idle for ages: every box
        change(box);
        s.save(box);
    };
    edit(idle, 10, [](BoxConfig&) {});
    edit(max_run, 20, [&](BoxConfig& b) {
        b.max_run_secs = 60;
        b.running_since = now - kLongAgo;
    });
    edit(expiring, 30, [&](BoxConfig& b) { b.delete_at = now - kLongAgo; });
    edit(user_paused, 40, [](BoxConfig&) {});
    edit(stopped, 50, [](BoxConfig&) {});
    const int64_t idle_since = s.record(idle).running_since;

    auto snapshot = [&] {
        std::string all;
        for (const auto& n : s.names)
            all += (s.has_record(n) ? slurp(s.record_path(n)) : "-") + engine_state(n) + "\n";
        return all;
    };

    // A dry run reports what a run would do, and changes nothing.
    std::string before = snapshot();
    r = s.tavrin({"gc", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, action_line(idle, "auto-pause") + action_line(max_run, "max-run") +
                         action_line(expiring, "delete"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(process_running(forward.pid));
    EXPECT_TRUE(std::filesystem::exists(port_record));

    r = s.tavrin({"gc", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(boost::json::parse(r.out),
              boost::json::parse(R"([{"box":")" + idle + R"(","action":"auto-pause"},{"box":")" + max_run +
                                 R"(","action":"max-run"},{"box":")" + expiring + R"(","action":"delete"}])"));

    // Idle: paused by housekeeping, its clock kept.
    EXPECT_EQ(engine_state(idle), "paused");
    EXPECT_EQ(s.record(idle).paused_by, "auto");
    EXPECT_EQ(s.record(idle).running_since, idle_since);
    // Run-time limit: paused, its clock stopped.
    EXPECT_EQ(engine_state(max_run), "paused");
    EXPECT_EQ(s.record(max_run).paused_by, "auto");
    EXPECT_EQ(s.record(max_run).running_since, 0);
    // Expired: forwarder, port record, box record and container all gone.
    EXPECT_TRUE(wait_until([&] { return !process_running(forward.pid); }, 30000));
    EXPECT_FALSE(std::filesystem::exists(port_record));
    EXPECT_FALSE(s.has_record(expiring));
    EXPECT_EQ(engine_state(expiring), "missing");
    // Paused by the user, or stopped: left alone.
    EXPECT_EQ(engine_state(user_paused), "paused");
    EXPECT_EQ(s.record(user_paused).paused_by, "user");
    EXPECT_EQ(engine_state(stopped), "exited");

    // Nothing is due any more.
    r = s.tavrin({"gc"});
    EXPECT_EQ(r.out, "nothing to do\n");
}

}  // namespace
}  // namespace tavrin::test
