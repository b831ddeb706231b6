// rm killed outright (SIGKILL, so none of the tool's own clean-up runs)
// while the engine removes the box's container: the engine's client outlives
// the tool and removes it. The next command that lists or reads the box, or
// gc, finishes the removal, so no box is shown lost for ever; an rm whose
// engine client did nothing leaves the box as it was.
#include "boxes/gated_engine.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>

namespace tavrin::test {
namespace {

struct RemoveKills : ::testing::Test {
    box_session s;

    void SetUp() override { TAVRIN_REQUIRE_TESTENV(); }

    std::string make_box() {
        std::string name = s.new_name("rmk");
        auto r = s.tavrin({"create", "--name", name, "--no-wait"});
        EXPECT_EQ(r.status, 0) << r.err;
        return name;
    }

    // rm of `box` killed once its engine client waits at the gate.
    void kill_rm_at_gate(const gated_engine& gate, const std::string& box) {
        gate.close("rm");
        bg_run rm(s, "rm-" + box, {"rm", box, "--yes"}, gate.through(s.home.path));
        ASSERT_TRUE(wait_until([&] { return gate.waiting("rm") || rm.tool->ended(); }, 300000));
        ASSERT_TRUE(gate.waiting("rm")) << rm.err();
        ASSERT_EQ(::kill(rm.tool->pid(), SIGKILL), 0);
        ASSERT_TRUE(rm.finish());
        EXPECT_EQ(rm.tool->result().signal, SIGKILL);
    }

    bool listed(const std::string& box) {
        auto r = s.tavrin({"ls"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.find(box) != std::string::npos;
    }
};

// The engine finishes the removal after the tool is gone; whichever of gc,
// ls or get comes next (each waits for that client's end) drops the record.
TEST_F(RemoveKills, AnRmKilledWhileTheEngineRemovesIsFinishedByTheNextLookAtTheBox) {
    struct Next {
        Words args;  // "BOX" stands for the box
        int status;
        std::string out;  // "BOX" as above; empty: not compared
    };
    const Next cases[] = {
        {{"gc"}, 0, R"({"box":"BOX","action":"rm-settled"})" "\n"},
        {{"ls"}, 0, ""},
        {{"get", "BOX"}, 4, ""},
    };
    for (const Next& c : cases) {
        gated_engine gate;
        ASSERT_TRUE(gate.ready);
        std::string box = make_box();
        auto named = [&](std::string text) {
            for (size_t at; (at = text.find("BOX")) != std::string::npos;) text.replace(at, 3, box);
            return text;
        };
        Words args;
        for (const std::string& word : c.args) args.push_back(named(word));
        SCOPED_TRACE(args[0]);
        kill_rm_at_gate(gate, box);
        EXPECT_TRUE(s.has_record(box));

        auto doctor = s.tavrin({"doctor"});
        EXPECT_NE(doctor.out.find("an interrupted rm of box '" + box + "' is not settled yet"), std::string::npos)
            << doctor.out;
        EXPECT_NE(doctor.status, 0);

        // The client goes on as the engine would once the tool is gone; the
        // next command does not wait for the test to see it end.
        gate.lift("rm");
        auto r = s.tavrin(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, named(c.out));
        }
        if (args[0] == "ls") {
            EXPECT_EQ(r.out.find(box), std::string::npos) << r.out;
        }
        if (args[0] == "get") {
            EXPECT_EQ(r.err, "tavrin: error not_found: no such box '" + box + "'\n");
        }
        EXPECT_EQ(engine_state(box), "missing");
        EXPECT_FALSE(s.has_record(box));
        EXPECT_FALSE(listed(box));
        EXPECT_FALSE(std::filesystem::exists(s.home.path + "/intents/remove-" + box + ".json"));
        EXPECT_FALSE(std::filesystem::exists(s.home.path + "/leases/" + box));
        doctor = s.tavrin({"doctor"});
        EXPECT_EQ(doctor.out.find("box changes"), std::string::npos) << doctor.out;
    }
}

// Killed while its engine client waited, and the client then did nothing
// (it fails as an engine that refused would): the box is as it was, listed,
// running and removable, and nothing names an unsettled change.
TEST_F(RemoveKills, AnRmKilledBeforeTheEngineRemovedAnythingLeavesTheBox) {
    std::string box = make_box();
    {
        gated_engine gate;
        ASSERT_TRUE(gate.ready);
        kill_rm_at_gate(gate, box);
    }  // the waiting client ends with status 1, having removed nothing
    EXPECT_TRUE(listed(box));
    EXPECT_TRUE(s.has_record(box));
    EXPECT_EQ(engine_state(box), "running");
    EXPECT_FALSE(std::filesystem::exists(s.home.path + "/intents/remove-" + box + ".json"));
    auto r = s.tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(box), std::string::npos) << r.out;
    r = s.tavrin({"exec", box, "--", "true"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = s.tavrin({"rm", box, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(engine_state(box), "missing");
    EXPECT_FALSE(listed(box));
}

}  // namespace
}  // namespace tavrin::test
