// A command that uses a box meets a change of that box in progress, one the
// engine takes longer over than a state file's wait (a loaded machine's rm or
// pause can): it waits for the change, then acts on what the change left. A
// removed box is "no such box", a box gc paused is woken and used, a renamed
// box is not found under its old name; none of them is "busy", and no
// message names a file of the tool's own. The slow engine step is made, not
// waited for: the real engine sits behind a stand-in that holds the calls of
// one verb at a gate until the test opens it.
#include "boxes/box_session.h"
#include "boxes/gated_engine.h"

#include "store/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Longer than a command waits for a state file (10 s): a command that took
// the change for a busy state file would have given up by then.
constexpr auto kPastTheStateFileWait = std::chrono::milliseconds(11500);

int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Side by side, so the whole test waits past the state file's wait once:
// gc first, whose pass settles renames before it looks at the boxes (a
// rename under way would hold it there), then the rename, then the rm.
TEST(BusyBox, AUseThatMeetsASlowChangeWaitsForItAndActsOnWhatItLeft) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    gated_engine gate;
    ASSERT_TRUE(gate.ready) << "no " << engine_name() << " on PATH";
    const std::string paused = s.new_name("slowgc"), renamed = s.new_name("slowmv"), removed = s.new_name("slowrm");
    const std::string saved = s.new_name("slowsave"), snapshot = unique_name("slowsnap");
    const std::string new_name = s.new_name("slowmv");
    for (const std::string& box : {paused, renamed, removed, saved}) {
        Words args{"create", "--name", box, "--no-wait"};
        if (box == paused) args.insert(args.end(), {"--auto-suspend", "1m"});
        auto r = s.tavrin(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    BoxConfig idle = s.record(paused);
    idle.last_used_at = now_secs() - 100000;
    s.save(idle);

    struct Case {
        std::string verb;  // the engine verb held at the gate
        Words change;
        std::string box;   // the box the exec names
        std::string change_out;
        int exec_status;
        std::string exec_out, exec_err;
    };
    const Case cases[] = {
        {"pause", {"gc"}, paused, R"({"box":")" + paused + R"(","action":"auto-pause"})" "\n", 0, "ok\n", ""},
        {"rename", {"rename", renamed, new_name}, renamed, "renamed to " + new_name + "\n", 4, "",
         "tavrin: error not_found: no such box '" + renamed + "'\n"},
        {"rm", {"rm", removed, "--yes"}, removed, "removed box " + removed + "\n", 4, "",
         "tavrin: error not_found: no such box '" + removed + "'\n"},
        // A save's commit is a change of the box: no exec goes into the box
        // while the engine copies it.
        {"commit", {"snapshot", "save", saved, "--name", snapshot}, saved,
         "saved snapshot " + snapshot + " from " + saved + "\n", 0, "ok\n", ""},
    };
    struct Running {
        std::unique_ptr<bg_run> change, exec;
    };
    std::vector<Running> runs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        gate.close(c.verb);
        Running run;
        run.change = std::make_unique<bg_run>(s, c.verb + "-change", c.change, gate.through(s.home.path));
        ASSERT_TRUE(wait_until([&] { return gate.waiting(c.verb) || run.change->tool->ended(); }, 300000));
        ASSERT_TRUE(gate.waiting(c.verb)) << run.change->err();
        run.exec = std::make_unique<bg_run>(s, c.verb + "-exec", Words{"exec", c.box, "--", "sh", "-c", "echo ok"},
                                            gate.through(s.home.path));
        int pid = run.exec->tool->pid();
        ASSERT_TRUE(wait_until([&] { return waits_for_a_lock(pid) || run.exec->tool->ended(); }, 300000));
        ASSERT_TRUE(waits_for_a_lock(pid)) << run.exec->err();
        runs.push_back(std::move(run));
    }
    std::this_thread::sleep_for(kPastTheStateFileWait);
    for (size_t i = 0; i < runs.size(); ++i)
        EXPECT_FALSE(runs[i].exec->tool->ended()) << cases[i].verb << ": " << runs[i].exec->err();
    for (const Case& c : cases) gate.lift(c.verb);

    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.verb);
        Running& run = runs[i];
        ASSERT_TRUE(run.change->finish());
        ASSERT_TRUE(run.exec->finish());
        EXPECT_EQ(run.change->status(), 0) << run.change->err();
        EXPECT_EQ(run.change->out(), c.change_out);
        EXPECT_EQ(run.exec->status(), c.exec_status) << run.exec->err();
        EXPECT_EQ(run.exec->out(), c.exec_out);
        EXPECT_EQ(run.exec->err(), c.exec_err);
    }
    // What each change left: the paused box woken by the exec, the renamed
    // box under its new name alone, the removed box gone with its lock folder.
    EXPECT_EQ(engine_state(paused), "running");
    EXPECT_EQ(s.record(paused).paused_by, "");
    EXPECT_TRUE(s.has_record(new_name));
    EXPECT_FALSE(s.has_record(renamed));
    EXPECT_FALSE(s.has_record(removed));
    EXPECT_FALSE(fs::exists(s.home.path + "/leases/" + removed));
    auto r = s.tavrin({"snapshot", "rm", snapshot, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Docker freezes a container it commits unless told not to, and an exec
// started into a frozen box fails ("is paused") or hangs. Execs started
// around a save, some before its commit, some while it runs, all run.
TEST(BusyBox, ExecsStartedAroundASaveAllRun) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    const std::string box = s.new_name("savexec"), snapshot = unique_name("savexec");
    auto r = s.tavrin({"create", "--name", box, "--no-wait"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Enough data that the commit takes a moment.
    r = s.tavrin({"exec", box, "--", "sh", "-c", "dd if=/dev/urandom of=/data/home/fill bs=1M count=40 2>/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    bg_run save(s, "save", {"snapshot", "save", box, "--name", snapshot}, tool_options{.home = s.home.path});
    std::vector<std::unique_ptr<bg_run>> execs;
    for (int i = 0; i < 8; ++i)
        execs.push_back(std::make_unique<bg_run>(s, "exec" + std::to_string(i), Words{"exec", box, "--", "echo", "ok"},
                                                 tool_options{.home = s.home.path}));
    ASSERT_TRUE(save.finish());
    EXPECT_EQ(save.status(), 0) << save.err();
    for (auto& exec : execs) {
        ASSERT_TRUE(exec->finish());
        EXPECT_EQ(exec->status(), 0) << exec->err();
        EXPECT_EQ(exec->out(), "ok\n");
        EXPECT_EQ(exec->err(), "");
    }
    EXPECT_EQ(engine_state(box), "running");
    r = s.tavrin({"snapshot", "rm", snapshot, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace tavrin::test
