// gc against the commands that work in or on a box, on real boxes: a command
// started around gc's idle pause is never refused for it, and gc never pauses
// a box while a copy, a look or a save runs in it. The moments are made, not
// waited for: the real engine sits behind a stand-in first on PATH that holds
// the calls of a chosen verb at a gate until the test opens it, so "gc has
// decided and is about to pause" or "the copy is under way" lasts as long as
// the test needs, on any machine.
#include "boxes/box_session.h"
#include "boxes/gated_engine.h"

#include "store/records.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kLongAgo = 100000;  // seconds: far past the one-minute idle limit used here

std::string action_line(const std::string& box, const std::string& action) {
    return R"({"box":")" + box + R"(","action":")" + action + "\"}\n";
}

bool has_lease(const box_session& s, const std::string& box) {
    std::string dir = s.home.path + "/leases/" + box;
    if (!fs::exists(dir)) return false;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "lock") return true;
    return false;
}

// The record made idle for ages.
void make_idle(const box_session& s, const std::string& box) {
    BoxConfig rec = s.record(box);
    rec.last_used_at = now_secs() - kLongAgo;
    s.save(rec);
}

struct GcAndUse : ::testing::Test {
    box_session s;
    gated_engine gate;
    std::string box;

    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        ASSERT_TRUE(gate.ready) << "no " << engine_name() << " on PATH";
        box = s.new_name("gcuse");
        auto r = s.tavrin({"create", "--name", box, "--no-wait", "--auto-suspend", "1m"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void expect_running_unmarked() {
        EXPECT_EQ(engine_state(box), "running");
        EXPECT_EQ(s.record(box).paused_by, "");
    }
};

// gc has looked at the idle box and is about to pause it when an exec
// starts; it pauses and marks the box, and only then does the exec get on.
// The exec finds the box paused by gc and resumes it, however long it
// waited for gc: the record it acts on is read once its lease is taken.
TEST_F(GcAndUse, AnExecStartedWhileGcPausesResumesTheBox) {
    for (int delay_ms : {0, 100, 300, 600}) {
        SCOPED_TRACE("exec started " + std::to_string(delay_ms) + " ms before the pause");
        make_idle(s, box);
        gate.close("pause");
        bg_run gc(s, "gc", {"gc"}, gate.through(s.home.path));
        ASSERT_TRUE(wait_until([&] { return gate.waiting("pause"); }, 300000)) << gc.err();
        bg_run exec(s, "exec", {"exec", box, "--", "sh", "-c", "echo ok"}, gate.through(s.home.path));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        gate.open("pause");

        ASSERT_TRUE(gc.finish());
        ASSERT_TRUE(exec.finish());
        EXPECT_EQ(gc.status(), 0) << gc.err();
        EXPECT_EQ(gc.out(), action_line(box, "auto-pause"));
        EXPECT_EQ(exec.status(), 0) << exec.err();
        EXPECT_EQ(exec.out(), "ok\n");
        EXPECT_EQ(exec.err(), "");
        expect_running_unmarked();
        EXPECT_FALSE(has_lease(s, box));
    }
    gate.lift("pause");
}

// The same race left to the machine, as cron and a user meet it: exec
// started at several moments after gc. Whichever comes first, no exec is
// refused and the box ends running.
TEST_F(GcAndUse, AnExecStartedAroundGcIsNeverRefused) {
    for (int delay_ms : {0, 50, 100, 200, 400}) {
        SCOPED_TRACE("exec started " + std::to_string(delay_ms) + " ms after gc");
        make_idle(s, box);
        bg_run gc(s, "gc", {"gc"}, {.home = s.home.path});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        auto r = s.tavrin({"exec", box, "--", "sh", "-c", "echo ok"});
        ASSERT_TRUE(gc.finish());
        EXPECT_EQ(gc.status(), 0) << gc.err();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ok\n");
        expect_running_unmarked();
    }
    // After gc's pause: the next exec resumes the box.
    make_idle(s, box);
    auto r = s.tavrin({"gc"});
    EXPECT_EQ(r.out, action_line(box, "auto-pause")) << r.err;
    r = s.tavrin({"exec", box, "--", "sh", "-c", "echo ok"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    expect_running_unmarked();

    // A box the user paused stays refused.
    ASSERT_EQ(s.tavrin({"pause", box}).status, 0);
    r = s.tavrin({"exec", box, "--", "true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: box '" + box + "' is paused; run `tavrin resume " + box + "` first\n");
    EXPECT_EQ(engine_state(box), "paused");
}

// Many commands that need a box gc paused, all at once: each sees it paused,
// but only one wakes it; the others wait for that wake and use the box. The
// engine's unpause is held at the gate until every command has had time to
// come to it, so without one wake they would all unpause at once, and all
// but one would be refused.
TEST_F(GcAndUse, ManyCommandsAtOnceWakeABoxGcPausedOnce) {
    make_idle(s, box);
    auto r = s.tavrin({"gc"});
    ASSERT_EQ(r.out, action_line(box, "auto-pause")) << r.err;
    ASSERT_EQ(engine_state(box), "paused");

    gate.close("unpause");
    std::vector<std::unique_ptr<bg_run>> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::make_unique<bg_run>(s, "exec" + std::to_string(i),
                                                Words{"exec", box, "--", "sh", "-c", "echo ok"},
                                                gate.through(s.home.path)));
    ASSERT_TRUE(wait_until([&] { return gate.waiting("unpause"); }, 300000)) << runs[0]->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    gate.lift("unpause");
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("exec " + std::to_string(i));
        ASSERT_TRUE(runs[i]->finish());
        EXPECT_EQ(runs[i]->status(), 0) << runs[i]->err();
        EXPECT_EQ(runs[i]->out(), "ok\n");
        EXPECT_EQ(runs[i]->err(), "");
    }
    expect_running_unmarked();
    EXPECT_FALSE(has_lease(s, box));

    // Every command that wakes such a box does it the same way.
    std::string host_file = s.home.path + "/wake.txt";
    spit(host_file, "pushed\n");
    const Words others[] = {
        {"exec", box, "--background", "--", "true"},
        {"push", box, host_file, "/data/home/wake.txt"},
        {"jobs", "ls", box},
        {"disk", box},
        {"exec", box, "--stream", "--", "true"},
        {"exec", box, "--", "true"},
        {"exec", box, "--", "true"},
        {"exec", box, "--", "true"},
    };
    make_idle(s, box);
    r = s.tavrin({"gc"});
    ASSERT_EQ(r.out, action_line(box, "auto-pause")) << r.err;
    gate.close("unpause");
    runs.clear();
    for (size_t i = 0; i < std::size(others); ++i)
        runs.push_back(std::make_unique<bg_run>(s, "other" + std::to_string(i), others[i], gate.through(s.home.path)));
    ASSERT_TRUE(wait_until([&] { return gate.waiting("unpause"); }, 300000)) << runs[0]->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    gate.lift("unpause");
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(others[i][0] + " " + others[i][1]);
        ASSERT_TRUE(runs[i]->finish());
        EXPECT_EQ(runs[i]->status(), 0) << runs[i]->err();
        EXPECT_EQ(runs[i]->err(), "");
    }
    expect_running_unmarked();
}

// While a copy, a look or a save runs, the box is in use: gc, run while the
// command's engine call is held, leaves the box running, and the command
// then ends as usual. A copy into the box counts as use from its end; a look
// does not count as use at all.
TEST_F(GcAndUse, GcLeavesABoxAloneWhileACommandWorksInIt) {
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string host_file = s.home.path + "/big.bin";
    spit(host_file, data);
    auto r = s.tavrin({"push", box, host_file, "/data/home/big.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string snapshot = unique_name("gcsnap");

    struct Case {
        std::string what;
        Words args;
        std::string verb;      // the engine verb held at the gate
        bool counts_as_use;    // last use stamped at its end
        bool follows = false;  // runs until it is stopped
    };
    const Case cases[] = {
        {"push", {"push", box, host_file, "/data/home/pushed.bin"}, "cp", true},
        {"cp into the box", {"cp", host_file, box + ":/data/home/copied.bin"}, "cp", true},
        {"pull", {"pull", box, "/data/home/big.bin", s.home.path + "/pulled.bin"}, "cp", false},
        {"cp out of the box", {"cp", box + ":/data/home/big.bin", s.home.path + "/out.bin"}, "cp", false},
        {"cat", {"cat", box, "/data/home/big.bin"}, "exec", false},
        {"files", {"files", box, "/data/home"}, "exec", false},
        {"snapshot save", {"snapshot", "save", box, "--name", snapshot}, "commit", false},
        {"logs --follow", {"logs", box, "--follow"}, "logs", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gate.close(c.verb);
        bg_run cmd(s, "cmd", c.args, gate.through(s.home.path));
        ASSERT_TRUE(wait_until([&] { return gate.waiting(c.verb) || cmd.tool->ended(); }, 300000));
        ASSERT_TRUE(gate.waiting(c.verb)) << cmd.err();
        make_idle(s, box);
        int64_t idle_stamp = s.record(box).last_used_at;

        r = s.tavrin({"gc"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "nothing to do\n");
        EXPECT_EQ(engine_state(box), "running");

        int64_t opened = now_secs();
        gate.lift(c.verb);
        if (c.follows) {
            // Following until stopped: it still holds the box once the log flows.
            r = s.tavrin({"gc"});
            EXPECT_EQ(r.out, "nothing to do\n") << r.err;
            ::kill(cmd.tool->pid(), SIGTERM);
        }
        ASSERT_TRUE(cmd.finish());
        if (c.follows) {
            EXPECT_EQ(cmd.tool->result().signal, SIGTERM) << cmd.err();
        } else {
            EXPECT_EQ(cmd.status(), 0) << cmd.err();
            EXPECT_FALSE(has_lease(s, box));
        }
        expect_running_unmarked();
        if (c.counts_as_use)
            EXPECT_GE(s.record(box).last_used_at, opened);
        else
            EXPECT_EQ(s.record(box).last_used_at, idle_stamp);
    }
    EXPECT_EQ(slurp(s.home.path + "/pulled.bin"), data);
    EXPECT_EQ(slurp(s.home.path + "/out.bin"), data);
    r = s.tavrin({"exec", box, "--", "sh", "-c", "cmp /data/home/big.bin /data/home/pushed.bin && "
                                                 "cmp /data/home/big.bin /data/home/copied.bin && echo same"});
    EXPECT_EQ(r.out, "same\n") << r.err;
    r = s.tavrin({"snapshot", "rm", snapshot, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace tavrin::test
