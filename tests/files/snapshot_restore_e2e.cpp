// snapshot restore on the real engine: which snapshot it takes, what the new
// container gets from the box record, boxes in every state, and the failures
// that must leave the box as it was or leave nothing behind.
#include "files/snapshot_session.h"

#include "boxes/gated_engine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace tavrin::test {
namespace {

namespace json = boost::json;

struct Restore : ::testing::Test {
    snap_session s;

    void SetUp() override { TAVRIN_REQUIRE_TESTENV(); }

    tool_result restore(const std::string& box, Words more = {}) {
        Words args{"snapshot", "restore", box, "--yes"};
        args.insert(args.end(), more.begin(), more.end());
        return s.tavrin(args);
    }
    std::string file(const std::string& box) { return in_box(box, "cat /data/home/f 2>/dev/null || echo none"); }
};

TEST_F(Restore, TakesTheBoxsNewestSnapshotAndKeepsItsRecord) {
    std::string box = s.make_box("rs", {"--env", "A=1"});
    in_box(box, "echo one > /data/home/f");
    std::string first = s.take_snapshot(box);
    in_box(box, "echo two > /data/home/f");
    // Snapshot times are whole seconds: the newer one must be in a later one.
    int64_t first_at = std::time(nullptr);
    while (std::time(nullptr) == first_at) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string second = s.take_snapshot(box);
    in_box(box, "echo three > /data/home/f");
    BoxConfig before = s.record(box);

    auto r = s.tavrin({"snapshot", "restore", box});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: not restored (pass --yes to confirm)\n");
    EXPECT_EQ(file(box), "three");

    r = restore(box);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "restored " + box + " from " + second + "\n");
    EXPECT_EQ(file(box), "two");
    EXPECT_EQ(in_box(box, "echo $A $TAVRIN_BOX $HOME; hostname"), "1 " + box + " /data/home\n" + box);
    EXPECT_EQ(engine_state(box), "running");
    BoxConfig after = s.record(box);
    EXPECT_EQ(after.image, before.image);
    EXPECT_GE(after.running_since, before.running_since);
    after.running_since = before.running_since;
    after.last_used_at = before.last_used_at;
    EXPECT_EQ(after, before);

    r = s.tavrin({"--json", "snapshot", "restore", box, "--snapshot", first, "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::parse(slurp(s.record_path(box))));
    EXPECT_EQ(file(box), "one");
}

TEST_F(Restore, FromAnotherBoxsSnapshotOrAnImport) {
    ASSERT_EQ(s.tavrin({"secrets", "set", "FROM_A"}, {.input = "a-secret\n"}).status, 0);
    ASSERT_EQ(s.tavrin({"secrets", "set", "FROM_B"}, {.input = "b-secret\n"}).status, 0);
    std::string a = s.make_box("ra", {"--secrets", "FROM_A", "--env", "WHO=a"});
    std::string b = s.make_box("rb", {"--secrets", "FROM_B", "--env", "WHO=b"});
    in_box(a, "echo from-a > /data/home/f");
    std::string of_a = s.take_snapshot(a);

    auto r = restore(b, {"--snapshot", of_a});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "restored " + b + " from " + of_a + "\n");
    EXPECT_EQ(file(b), "from-a");
    // b's own name, environment and secret; a's secret does not come along.
    EXPECT_EQ(in_box(b, "echo \"$TAVRIN_BOX $WHO [$FROM_A] $FROM_B\"; hostname"),
              b + " b [] b-secret\n" + b);

    // An import is taken only by name: here the test engine's base image,
    // whose record goes with the state directory.
    std::string imported = unique_name("base");
    ASSERT_EQ(s.tavrin({"snapshot", "import", "localhost/testbox:latest", "--name", imported}).status, 0);
    r = restore(b);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no snapshot of '" + b + "' to restore\n");
    r = restore(b, {"--snapshot", imported});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file(b), "none");
    EXPECT_EQ(in_box(b, "echo $TAVRIN_BOX $FROM_B"), b + " b-secret");
}

TEST_F(Restore, AfterARenameTheNewContainerTakesTheCurrentName) {
    std::string old_name = s.make_box("ren");
    std::string snap = s.take_snapshot(old_name);
    std::string new_name = s.new_name("ren-new");
    ASSERT_EQ(s.tavrin({"rename", old_name, new_name}).status, 0);
    auto r = restore(new_name, {"--snapshot", snap});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(in_box(new_name, "echo $TAVRIN_BOX; hostname"), new_name + "\n" + new_name);
    auto label = engine({"inspect", "--type", "container", "--format", "{{index .Config.Labels \"tavrin-name\"}}",
                         "tavrin-" + new_name});
    EXPECT_EQ(trimmed(label.out), new_name);
    EXPECT_EQ(engine_state(old_name), "missing");
}

TEST_F(Restore, BringsBackBoxesThatArePausedStoppedOrWithoutContainer) {
    std::string box = s.make_box("state");
    std::string snap = s.take_snapshot(box);
    struct Case {
        std::string what;
        Words before;  // engine words run past the tool first, or tool words
        bool engine_side;
    };
    const Case cases[] = {
        {"paused", {"pause", box}, false},
        {"stopped", {"stop", box}, false},
        {"container gone", {"rm", "-f", "-v", "tavrin-" + box}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.engine_side)
            ASSERT_EQ(engine(c.before).status, 0);
        else
            ASSERT_EQ(s.tavrin(c.before).status, 0);
        auto r = restore(box);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "restored " + box + " from " + snap + "\n");
        EXPECT_EQ(engine_state(box), "running");
        BoxConfig rec = s.record(box);
        EXPECT_EQ(rec.paused_by, "");
        EXPECT_GT(rec.running_since, 0);
    }
}

// A new container that cannot start (its host port is taken) gives the box
// its old container back, running as before, and leaves nothing under
// another name.
TEST_F(Restore, ATakenHostPortLeavesTheBoxAsItWas) {
    ASSERT_EQ(s.tavrin({"secrets", "set", "TOK"}, {.input = "t\n"}).status, 0);
    std::string box = s.make_box("port", {"--secrets", "TOK"});
    in_box(box, "echo before > /data/home/f");
    std::string snap = s.take_snapshot(box);
    in_box(box, "echo after > /data/home/f");
    held_port held;
    BoxConfig rec = s.record(box);
    rec.ports = {{8080, held.port}};
    s.save(rec);
    std::string stored = slurp(s.record_path(box));

    auto r = restore(box);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("tavrin: error error: could not restore the box: ")) << r.err;
    EXPECT_EQ(engine_state(box), "running");
    EXPECT_EQ(file(box), "after");
    auto listed = engine({"ps", "-a", "--format", "{{.Names}}"});
    EXPECT_EQ(listed.out.find("tavrin-" + box + "."), std::string::npos) << listed.out;
    EXPECT_EQ(slurp(s.record_path(box)), stored);
    EXPECT_TRUE(s.staging_files().empty());
}

TEST_F(Restore, ASnapshotWhoseImageIsGoneChangesNothing) {
    std::string box = s.make_box("img");
    in_box(box, "echo mine > /data/home/f");
    std::string snap = s.take_snapshot(box);
    ASSERT_EQ(engine({"image", "rm", s.snapshot_image(snap)}).status, 0);
    std::string stored = slurp(s.record_path(box));
    auto r = restore(box);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: the image 'tavrin-snap-" + snap + ":latest' of snapshot '" +
                         snap + "' is missing; nothing was changed\n");
    EXPECT_EQ(file(box), "mine");
    EXPECT_EQ(slurp(s.record_path(box)), stored);
}

// The new container has an address of its own: the box's forwarder is told
// to read it again, and serves the restored box.
TEST_F(Restore, APublishedPortServesTheRestoredBox) {
    std::string box = s.make_box("fw");
    std::string snap = s.take_snapshot(box);
    std::string port = std::to_string(20000 + ::getpid() % 20000);
    auto r = s.tavrin({"port", "publish", box, port});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(restore(box).status, 0);
    in_box(box, "mkdir -p /srv && echo restored > /srv/f && httpd -p " + port + " -h /srv");
    auto listed = json::parse(s.tavrin({"--json", "port", "ls", box}).out).as_array();
    ASSERT_EQ(listed.size(), 1u);
    std::string host = std::to_string(listed[0].at("host").to_number<int>());
    std::string fetch = "exec 3<>/dev/tcp/127.0.0.1/" + host +
                        " && printf 'GET /f HTTP/1.0\\r\\n\\r\\n' >&3 && cat <&3";
    bool served = wait_until([&] { return run_cmd({"bash", "-c", fetch}).out.ends_with("restored\n"); }, 30000, 100);
    EXPECT_TRUE(served);
    EXPECT_EQ(s.tavrin({"port", "unpublish", box, port}).status, 0);
}

}  // namespace
// A restore holds the box through its swap: a stop, a second restore or an rm
// started meanwhile waits for it, then acts on the box as the restore left
// it. The restore is held at its first rename, the moment its swap begins.
TEST_F(Restore, OtherChangesOfTheBoxWaitForIt) {
    gated_engine gate;
    ASSERT_TRUE(gate.ready);
    ASSERT_EQ(s.tavrin({"secrets", "set", "RACE_TOK"}, {.input = "race-value\n"}).status, 0);
    std::string box = s.make_box("race", {"--secrets", "RACE_TOK"});
    std::string snap = s.take_snapshot(box);
    std::string lock_dir = s.home.path + "/leases/" + box;
    struct Case {
        std::string what;
        Words args;
        std::string state;  // the box's container afterwards
    };
    const Case cases[] = {
        {"stop", {"stop", box}, "exited"},
        {"second restore", {"snapshot", "restore", box, "--yes"}, "running"},
        {"rm", {"rm", box, "--yes"}, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gate.close("rename");
        bg_run first(s, "first", {"snapshot", "restore", box, "--snapshot", snap, "--yes"},
                     gate.through(s.home.path));
        ASSERT_TRUE(wait_until([&] { return gate.waiting("rename") || first.tool->ended(); }, 300000));
        ASSERT_FALSE(first.tool->ended()) << first.err();
        bg_run other(s, "other", c.args, gate.through(s.home.path));
        // Waiting on the box's lock, or done when nothing holds it back.
        EXPECT_TRUE(wait_until([&] { return holds_open(other.tool->pid(), lock_dir) || other.tool->ended(); },
                               300000));
        gate.lift("rename");
        ASSERT_TRUE(first.finish());
        ASSERT_TRUE(other.finish());
        EXPECT_EQ(first.status(), 0) << first.err();
        EXPECT_EQ(other.status(), 0) << other.err();
        EXPECT_EQ(engine_state(box), c.state);
        EXPECT_EQ(s.has_record(box), c.state != "missing");
        auto listed = engine({"ps", "-a", "--format", "{{.Names}}"});
        EXPECT_EQ(listed.out.find("tavrin-" + box + "."), std::string::npos) << listed.out;
    }
}

}  // namespace tavrin::test
