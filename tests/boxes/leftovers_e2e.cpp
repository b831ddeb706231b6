// What a command killed outright leaves behind, found and cleared: a
// container the tool labelled that no record names is reported by doctor
// and removed by gc once it is older than the grace period, and so is
// the unnamed image a fork's copy ran on.

#include "boxes/gated_engine.h"
#include "boxes/killing_engine.h"
#include "files/snapshot_session.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace tavrin::test {
namespace {

constexpr const char* kNoGrace = "TAVRIN_GC_GRACE=0";

bool container_there(const std::string& name) {
    return engine({"inspect", "--type", "container", "--format", "{{.Id}}", name}).status == 0;
}

struct Leftovers : ::testing::Test {
    snap_session s;
    killing_engine killer;

    // A run of the tool that the killing engine ends by SIGKILL.
    void killed(const Words& args) {
        auto r = s.tavrin(args, {.env = killer.through(s.home.path).env});
        EXPECT_EQ(r.signal, SIGKILL) << r.status << " " << r.err;
    }
    tool_result gc(bool grace_over) {
        tool_options o;
        if (grace_over) o.env.push_back(kNoGrace);
        return s.tavrin({"--json", "gc"}, o);
    }
};

// create and fork killed right after the engine started the container: the
// container lives on with the secret and no record. doctor names it,
// gc leaves it while it is young and removes it, and the fork's image, once
// it is old enough.
TEST_F(Leftovers, AContainerNoRecordNamesIsReportedThenRemovedByGc) {
    TAVRIN_REQUIRE_TESTENV();
    ASSERT_TRUE(killer.ready);
    std::string box = s.make_box("lo");
    std::string lone = s.new_name("lone"), copy = s.new_name("locopy");

    killer.kill_after("run");
    killed({"create", "--name", lone, "--no-wait"});
    killer.kill_after("run");
    killed({"fork", box, "--name", copy});
    for (const auto& [name, state] : engine_states({lone, copy})) {
        EXPECT_NE(state, "missing") << name;
        EXPECT_FALSE(s.has_record(name)) << name;
    }
    EXPECT_EQ(s.fork_images(box).size(), 1u);

    auto doctor = s.tavrin({"doctor"});
    EXPECT_EQ(doctor.status, 1) << doctor.out;
    for (const std::string& name : {lone, copy})
        EXPECT_NE(doctor.out.find("tavrin-" + name), std::string::npos) << doctor.out;

    // Young: a creation may still be about to record it.
    auto early = gc(false);
    EXPECT_EQ(early.status, 0) << early.err;
    EXPECT_TRUE(container_there("tavrin-" + lone));

    auto late = gc(true);
    EXPECT_EQ(late.status, 0) << late.err;
    auto states = engine_states({lone, copy, box});
    for (const std::string& name : {lone, copy}) {
        EXPECT_EQ(states[name], "missing") << name;
        EXPECT_NE(late.out.find(R"({"container":"tavrin-)" + name + R"(","action":"remove"})"), std::string::npos)
            << late.out;
    }
    EXPECT_TRUE(s.fork_images(box).empty());
    // gc locked their names to judge them; no lock folder stays for them.
    for (const std::string& name : {lone, copy})
        EXPECT_FALSE(std::filesystem::exists(s.home.path + "/leases/" + name)) << name;
    // The box with a record is no leftover.
    EXPECT_EQ(states[box], "running");
    auto clean = s.tavrin({"doctor"});
    EXPECT_EQ(clean.status, 0) << clean.out;

    // The lease the killed fork held on the box goes at the next command's,
    // and the box's lease folder with the box.
    auto used = s.tavrin({"exec", box, "--", "true"});
    EXPECT_EQ(used.status, 0) << used.err;
    std::string leases = s.home.path + "/leases/" + box;
    size_t left = 0;
    if (std::filesystem::exists(leases))
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(leases)) ++left;
    EXPECT_EQ(left, 0u);
    auto rm = s.tavrin({"rm", box, "--yes"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_FALSE(std::filesystem::exists(leases));
}

// rm of a fork's copy killed once the engine removed its container: the next
// rm clears the record, and gc the unnamed image the copy ran on, which no
// name or record holds any more. A box's own image stays.
TEST_F(Leftovers, TheImageOfAForkCopyWhoseRemovalWasCutShortGoesWithGc) {
    TAVRIN_REQUIRE_TESTENV();
    ASSERT_TRUE(killer.ready);
    std::string box = s.make_box("lo");
    std::string copy = s.new_name("locopy");
    auto forked = s.tavrin({"fork", box, "--name", copy});
    ASSERT_EQ(forked.status, 0) << forked.err;
    auto id = engine({"inspect", "--type", "container", "--format", "{{.Image}}", "tavrin-" + copy});
    ASSERT_EQ(id.status, 0);
    std::string image = trimmed(id.out);
    s.images.push_back(image);

    killer.kill_after("rm");
    killed({"rm", copy, "--yes"});
    EXPECT_FALSE(container_there("tavrin-" + copy));
    auto again = s.tavrin({"rm", copy, "--yes"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(image_present(image));

    auto r = gc(true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(image_present(image));
    EXPECT_EQ(engine_state(box), "running");
}

// gc killed right after the engine paused an idle box: the box was marked
// as paused by housekeeping before the pause, so ls says so and the next
// command that needs the box wakes it (it once showed "paused" as by the
// user, and exec refused it until a manual resume).
TEST_F(Leftovers, AGcKilledAfterItsPauseLeavesABoxTheNextCommandWakes) {
    TAVRIN_REQUIRE_TESTENV();
    ASSERT_TRUE(killer.ready);
    std::string box = s.make_box("lo", {"--auto-suspend", "1s"});
    BoxConfig idle = s.record(box);
    idle.last_used_at = 1;  // idle long since, without waiting for it
    s.save(idle);

    killer.kill_after("pause");
    killed({"gc"});
    EXPECT_EQ(engine_state(box), "paused");
    EXPECT_EQ(s.record(box).paused_by, "auto");
    auto ls = s.tavrin({"ls"});
    EXPECT_NE(ls.out.find("auto-paused"), std::string::npos) << ls.out;

    auto r = s.tavrin({"exec", box, "--", "echo", "awake"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "awake\n");
    EXPECT_EQ(engine_state(box), "running");
    EXPECT_EQ(s.record(box).paused_by, "");
}

// A gc pass whose listing of the containers was made before a rename ended
// (the engine answered it late): the listing names the renamed box's
// container under the old name, which no record names any more. gc judges
// the container again as it is when it would remove it, and keeps it: the
// box runs under its new name with its files. A rename away from the name in
// the container's name label, once or twice.
TEST_F(Leftovers, ABoxRenamedWhileAPassListsKeepsItsContainerAndFiles) {
    TAVRIN_REQUIRE_TESTENV();
    gated_engine late;
    ASSERT_TRUE(late.ready);
    for (int renames : {1, 2}) {
        SCOPED_TRACE(std::to_string(renames) + " rename(s)");
        std::string box = s.make_box("lorn");
        in_box(box, "echo kept > /data/home/f");
        std::string id = trimmed(engine({"inspect", "--type", "container", "--format", "{{.Id}}", "tavrin-" + box}).out);

        late.answer_late("ps");
        tool_options o = late.through(s.home.path);
        o.env.push_back(kNoGrace);
        bg_run pass(s, "gc-" + box, {"--json", "gc"}, o);
        ASSERT_TRUE(wait_until([&] { return late.waiting("ps") || pass.tool->ended(); }, 300000));
        ASSERT_FALSE(pass.tool->ended()) << pass.err();
        std::string name = box;
        for (int i = 0; i < renames; ++i) {
            std::string to = s.new_name("lorn");
            auto r = s.tavrin({"rename", name, to});
            ASSERT_EQ(r.status, 0) << r.err;
            name = to;
        }
        late.open("ps");
        ASSERT_TRUE(pass.finish());

        EXPECT_EQ(pass.status(), 0) << pass.err();
        EXPECT_EQ(pass.out().find("remove"), std::string::npos) << pass.out();
        EXPECT_EQ(trimmed(engine({"inspect", "--type", "container", "--format", "{{.Id}}", "tavrin-" + name}).out), id);
        auto files = s.tavrin({"exec", name, "--", "cat", "/data/home/f"});
        EXPECT_EQ(files.status, 0) << files.err;
        EXPECT_EQ(files.out, "kept\n");
        auto ls = s.tavrin({"ls"});
        EXPECT_EQ(ls.out.find("lost"), std::string::npos) << ls.out;
    }
}

}  // namespace
}  // namespace tavrin::test
