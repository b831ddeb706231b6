// A restore or a rename killed outright (SIGKILL, so none of the tool's own
// clean-up runs) right after one of its engine steps: the next command on the
// box, or gc, finishes or undoes it. The box keeps one container under its
// own name, running, with its old files or the snapshot's; no ".new-" or
// ".old-" container is left holding the box's secrets or host port.
#include "files/snapshot_session.h"

#include "boxes/gated_engine.h"
#include "boxes/killing_engine.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tavrin::test {
namespace {

struct Kills : ::testing::Test {
    snap_session s;
    killing_engine killer;

    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        ASSERT_TRUE(killer.ready);
    }

    void killed(const Words& args) {
        auto r = s.tavrin(args, {.env = killer.through(s.home.path).env});
        EXPECT_EQ(r.signal, SIGKILL) << r.status << " " << r.err;
    }

    // The containers whose names begin with the box's own and go on.
    static std::vector<std::string> swap_containers(const std::string& box) {
        std::vector<std::string> found;
        auto r = engine({"ps", "-a", "--format", "{{.Names}}"});
        for (const std::string& name : lines_of(r.out))
            if (name.starts_with("tavrin-" + box + ".")) found.push_back(name);
        return found;
    }
};

TEST_F(Kills, ARestoreKilledAfterAnyEngineStepIsPutRightByTheNextCommandOrGc) {
    std::string port = std::to_string(free_port());
    std::string box = s.make_box("rk", {"--publish", "8080:" + port});
    in_box(box, "echo snap > /data/home/f");
    std::string snap = s.take_snapshot(box);
    struct Step {
        std::string verb;
        int pass;
    };
    const Step steps[] = {{"create", 0}, {"rename", 0}, {"rename", 1}, {"stop", 0}, {"start", 0}, {"rm", 0}};
    bool by_gc = false;
    in_box(box, "echo old > /data/home/f");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.verb + " " + std::to_string(step.pass) + (by_gc ? " then gc" : " then start"));
        killer.kill_after(step.verb, step.pass);
        killed({"snapshot", "restore", box, "--snapshot", snap, "--yes"});
        bool pending = std::filesystem::exists(s.home.path + "/intents/swap-" + box + ".json");
        auto next = by_gc ? s.tavrin({"gc"}) : s.tavrin({"start", box});
        EXPECT_EQ(next.status, 0) << next.err;
        // gc says what it put right (it once said "nothing to do").
        if (by_gc) {
            EXPECT_EQ(next.out, pending ? R"({"box":")" + box + R"(","action":"restore-settled"})" "\n"
                                        : std::string("nothing to do\n"));
        }
        EXPECT_EQ(swap_containers(box), std::vector<std::string>());
        EXPECT_EQ(engine_state(box), "running");
        // Read, and made old again for the next step, in one call.
        std::string f = in_box(box, "cat /data/home/f; echo old > /data/home/f");
        EXPECT_TRUE(f == "old" || f == "snap") << f;
        EXPECT_TRUE(s.has_record(box));
        EXPECT_FALSE(std::filesystem::exists(s.home.path + "/intents/swap-" + box + ".json"));
        by_gc = !by_gc;
    }
    // No container aside holds the box's host port.
    auto r = s.tavrin({"restart", box});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A restore killed outright right after one of its engine steps, then a
// command that uses the box: doctor names the change while it is unsettled,
// and the next command on the box (whichever) settles it as gc would, then
// does its own work on the box's one container.
TEST_F(Kills, ARestoreKilledPartWayIsSettledByTheNextCommandOnTheBox) {
    std::string box = s.make_box("rx");
    in_box(box, "echo snap > /data/home/f");
    std::string snap = s.take_snapshot(box);
    struct Step {
        std::string verb;
        int pass;
        Words next;  // "BOX" stands for the box
    };
    const Step steps[] = {
        {"rename", 0, {"exec", "BOX", "--", "cat", "/data/home/f"}},
        {"rename", 1, {"files", "BOX", "/data/home"}},
        {"stop", 0, {"exec", "BOX", "--", "cat", "/data/home/f"}},
        {"start", 0, {"get", "BOX"}},
    };
    in_box(box, "echo old > /data/home/f");
    for (const Step& step : steps) {
        Words next;
        for (const std::string& word : step.next) next.push_back(word == "BOX" ? box : word);
        SCOPED_TRACE(step.verb + " " + std::to_string(step.pass) + " then " + next[0]);
        killer.kill_after(step.verb, step.pass);
        killed({"snapshot", "restore", box, "--snapshot", snap, "--yes"});
        ASSERT_TRUE(std::filesystem::exists(s.home.path + "/intents/swap-" + box + ".json"));
        auto doctor = s.tavrin({"doctor"});
        EXPECT_NE(doctor.out.find("an interrupted restore of box '" + box + "' is not settled yet"),
                  std::string::npos) << doctor.out;

        auto r = s.tavrin(next);
        EXPECT_EQ(r.status, 0) << r.err;
        if (next[0] == "exec") {
            EXPECT_TRUE(r.out == "old\n" || r.out == "snap\n") << r.out;
        }
        if (next[0] == "files") {
            EXPECT_NE(r.out.find(" f\n"), std::string::npos) << r.out;
        }
        EXPECT_EQ(swap_containers(box), std::vector<std::string>());
        EXPECT_EQ(engine_state(box), "running");
        EXPECT_FALSE(std::filesystem::exists(s.home.path + "/intents/swap-" + box + ".json"));
        doctor = s.tavrin({"doctor"});
        EXPECT_EQ(doctor.out.find("box changes"), std::string::npos) << doctor.out;
        // Read, and made old again for the next step, in one call.
        std::string f = in_box(box, "cat /data/home/f; echo old > /data/home/f");
        EXPECT_TRUE(f == "old" || f == "snap") << f;
    }
}

// rename killed right after the engine's rename: the record follows the
// container, whether the next command names the box by its old name, its
// new one, or gc comes first.
TEST_F(Kills, ARenameKilledAfterTheEnginesRenameIsFinishedNext) {
    std::string a = s.make_box("rn");
    std::string b = s.new_name("rn"), c = s.new_name("rn");
    killer.kill_after("rename");
    killed({"rename", a, b});
    EXPECT_EQ(engine_state(b), "running");
    EXPECT_TRUE(s.has_record(a));
    auto stopped = s.tavrin({"stop", b});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_FALSE(s.has_record(a));
    EXPECT_TRUE(s.has_record(b));
    EXPECT_EQ(engine_state(b), "exited");

    killer.kill_after("rename");
    killed({"rename", b, c});
    auto r = s.tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    // gc says what it put right (it once said "nothing to do").
    EXPECT_EQ(r.out, R"({"box":")" + c + R"(","action":"rename-settled"})" "\n");
    EXPECT_FALSE(s.has_record(b));
    ASSERT_TRUE(s.has_record(c));
    EXPECT_EQ(s.record(c).name, c);
    r = s.tavrin({"rm", c, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(engine_state(c), "missing");
    // No name of the box keeps a lock folder once the box is gone.
    for (const std::string& name : {a, b, c})
        EXPECT_FALSE(std::filesystem::exists(s.home.path + "/leases/" + name)) << name;
}

// rename killed right after the engine's rename: the new name is the box's,
// so a command that would use it settles the rename first and finds the box
// there. A create under it names the box as existing, never sending the user
// to `rm` (which would take the box away under its new name).
TEST_F(Kills, TheNameOfARenameKilledAfterTheEnginesRenameIsTheBoxs) {
    std::string box = s.make_box("rn");
    in_box(box, "echo mine > /data/home/f");
    struct Next {
        Words args;  // "NEW" stands for the name the rename was killed on
        int status;
        std::string out, err;
    };
    const Next cases[] = {
        {{"create", "--name", "NEW"}, 1, "", "tavrin: error error: box 'NEW' already exists\n"},
        {{"exec", "NEW", "--", "cat", "/data/home/f"}, 0, "mine\n", ""},
        {{"get", "NEW", "--json"}, 0, "", ""},
    };
    for (const Next& c : cases) {
        std::string next = s.new_name("rn");
        auto named = [&](std::string text) {
            for (size_t at; (at = text.find("NEW")) != std::string::npos;) text.replace(at, 3, next);
            return text;
        };
        Words args;
        for (const std::string& word : c.args) args.push_back(named(word));
        SCOPED_TRACE(args[0] + " " + args[1]);
        killer.kill_after("rename");
        killed({"rename", box, next});
        auto r = s.tavrin(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, named(c.err));
        if (args[0] == "get") {
            EXPECT_NE(r.out.find("\"name\":\"" + next + "\""), std::string::npos) << r.out;
        }
        else EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(s.has_record(box));
        ASSERT_TRUE(s.has_record(next));
        EXPECT_EQ(s.record(next).name, next);
        EXPECT_EQ(in_box(next, "cat /data/home/f"), "mine");
        EXPECT_FALSE(std::filesystem::exists(s.home.path + "/intents/rename-" + box + ".json"));
        box = next;
    }
}

// A rename, or a restore's rename of a container, killed while the engine's
// client still runs: the client outlives the tool and may finish the step
// after the next command looked. That command (and gc) waits for the client
// to end before judging what the step did, so the box's files are reached
// under one of its names, no container is left without its record, and gc
// removes nothing of the box. The client is held at a gate until the next
// command is under way, as a slow engine holds it.
TEST_F(Kills, AChangeKilledWhileTheEnginesClientRunsIsJudgedOnceTheClientEnds) {
    gated_engine gate;
    ASSERT_TRUE(gate.ready);
    std::string box = s.make_box("rc");
    in_box(box, "echo snap > /data/home/f");
    std::string snap = s.take_snapshot(box);
    in_box(box, "echo old > /data/home/f");
    std::string renamed = s.new_name("rc");
    struct Case {
        std::string what;
        Words args;
        int pass;  // rename calls let through before the one held
        Words next;
    };
    const Case cases[] = {
        {"rename, then exec under the old name", {"rename", box, renamed}, 0, {"exec", box, "--", "true"}},
        {"restore's first rename, then start", {"snapshot", "restore", box, "--snapshot", snap, "--yes"}, 0,
         {"start", box}},
        {"restore's second rename, then gc", {"snapshot", "restore", box, "--snapshot", snap, "--yes"}, 1,
         {"gc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gate.close("rename", c.pass);
        bg_run killed(s, "killed", c.args, gate.through(s.home.path));
        ASSERT_TRUE(wait_until([&] { return gate.waiting("rename") || killed.tool->ended(); }, 300000));
        ASSERT_TRUE(gate.waiting("rename")) << killed.err();
        ASSERT_EQ(::kill(killed.tool->pid(), SIGKILL), 0);
        ASSERT_TRUE(killed.finish());

        bg_run next(s, "next", c.next, {.home = s.home.path});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        gate.lift("rename");
        ASSERT_TRUE(next.finish());

        // The box is reached under the one name it has now.
        std::string name = s.has_record(renamed) ? renamed : box;
        EXPECT_NE(s.has_record(box), s.has_record(renamed));
        if (name == renamed) {
            EXPECT_EQ(next.status(), 4) << next.err();
        } else {
            EXPECT_EQ(next.status(), 0) << next.err();
        }
        auto r = s.tavrin({"exec", name, "--", "cat", "/data/home/f"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == "old\n" || r.out == "snap\n") << r.out;
        EXPECT_EQ(engine_state(name), "running");
        r = s.tavrin({"doctor"});
        EXPECT_EQ(r.out.find("no box record"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("no box record"), std::string::npos) << r.err;
        r = s.tavrin({"gc", "--dry-run"}, {.env = {"TAVRIN_GC_GRACE=0"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("remove"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(s.home.path + "/intents/swap-" + box + ".json"));
        EXPECT_FALSE(std::filesystem::exists(s.home.path + "/intents/rename-" + box + ".json"));
        // Back to the first name for the next case.
        if (name == renamed) {
            r = s.tavrin({"rename", renamed, box});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        r = s.tavrin({"exec", box, "--", "sh", "-c", "echo old > /data/home/f"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

// A container the engine renamed with no intent left to say so (the tool
// that asked was gone, and its intent with it): the box's record reaches no
// container, and the container under the new name carries the box's name
// label. doctor names it, gc never removes it, and gc gives the box that
// name, so its files are reached again.
TEST_F(Kills, AContainerRenamedBehindTheToolsBackIsTheBoxsNotALeftover) {
    std::string box = s.make_box("rb");
    in_box(box, "echo mine > /data/home/f");
    std::string renamed = s.new_name("rb");
    auto moved = engine({"rename", "tavrin-" + box, "tavrin-" + renamed});
    ASSERT_EQ(moved.status, 0) << moved.err;

    auto r = s.tavrin({"doctor"});
    std::string said = r.out + r.err;
    EXPECT_NE(said.find("container tavrin-" + renamed + " holds box '" + box + "' under another name"),
              std::string::npos) << said;
    EXPECT_EQ(said.find("no box record"), std::string::npos) << said;
    r = s.tavrin({"gc", "--dry-run"}, {.env = {"TAVRIN_GC_GRACE=0"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("remove"), std::string::npos) << r.out;

    r = s.tavrin({"gc"}, {.env = {"TAVRIN_GC_GRACE=0"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"box":")" + renamed + R"(","action":"rename-settled"})" "\n");
    EXPECT_FALSE(s.has_record(box));
    ASSERT_TRUE(s.has_record(renamed));
    r = s.tavrin({"exec", renamed, "--", "cat", "/data/home/f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mine\n");
    r = s.tavrin({"doctor"});
    EXPECT_NE((r.out + r.err).find("every container has its box record"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace tavrin::test
