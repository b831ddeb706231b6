// The lifecycle words on a real box, as a user walks one box through them,
// with the record's memory of who paused it and since when it runs; then the
// exact engine command lines of each word against a stand-in engine.
#include "boxes/box_session.h"

#include "engine/stub_engine.h"
#include "store/records.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>

namespace tavrin::test {
namespace {

namespace json = boost::json;

struct Lifecycle : ::testing::Test {
    box_session s;
    std::string name;

    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        name = s.new_name("life");
        auto r = s.tavrin({"create", "--name", name, "--no-wait"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Runs a word and expects success with the given shown state.
    void word(const std::string& w, const std::string& shown) {
        SCOPED_TRACE(w);
        auto r = s.tavrin({w, name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "box " + name + " is " + shown + "\n");
    }
    // Runs a word and expects the failure message.
    void refused(const std::string& w, const std::string& message) {
        SCOPED_TRACE(w);
        auto r = s.tavrin({w, name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: " + message + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Marks the record as if housekeeping had paused the box.
    void pause_as_housekeeping() {
        ASSERT_EQ(engine({"pause", "tavrin-" + name}).status, 0);
        BoxConfig box = s.record(name);
        box.paused_by = "auto";
        s.save(box);
    }
};

TEST_F(Lifecycle, PauseStopStartAndTheRecordsMemory) {
    // Paused by the user: remembered as such, and no longer counted as running.
    word("pause", "paused");
    EXPECT_EQ(engine_state(name), "paused");
    BoxConfig box = s.record(name);
    EXPECT_EQ(box.paused_by, "user");
    EXPECT_EQ(box.running_since, 0);
    refused("suspend", "box '" + name + "' is paused, not running");

    // A paused box stops all the same (the engine may refuse a paused one).
    int64_t used = box.last_used_at;
    word("stop", "stopped");
    EXPECT_EQ(engine_state(name), "exited");
    box = s.record(name);
    EXPECT_EQ(box.paused_by, "");
    EXPECT_EQ(box.running_since, 0);
    EXPECT_EQ(box.last_used_at, used);
    word("stop", "stopped");  // again: the engine decides, and it agrees

    refused("wake", "box '" + name + "' is stopped; `tavrin start " + name + "` boots it");
    refused("pause", "box '" + name + "' is stopped, not running");

    int64_t before = rt::now_seconds();
    word("start", "running");
    box = s.record(name);
    EXPECT_GE(box.running_since, before);
    EXPECT_GE(box.last_used_at, before);
    EXPECT_EQ(box.paused_by, "");
    EXPECT_EQ(engine_state(name), "running");

    // Restart, also of a paused box.
    word("suspend", "paused");
    word("recover", "running");
    EXPECT_EQ(s.record(name).paused_by, "");
    EXPECT_GT(s.record(name).running_since, 0);
    word("restart", "running");
}

TEST_F(Lifecycle, ResumeWakeAndAutomaticPauses) {
    // Nothing to do for a running box: no record write.
    std::string stored = slurp(s.record_path(name));
    word("resume", "running");
    word("wake", "running");
    EXPECT_EQ(slurp(s.record_path(name)), stored);

    // A box housekeeping paused shows as such and is refused by pause.
    pause_as_housekeeping();
    refused("pause", "box '" + name + "' is auto-paused, not running");
    word("wake", "running");
    EXPECT_EQ(s.record(name).paused_by, "");

    pause_as_housekeeping();
    word("start", "running");  // start unpauses
    EXPECT_EQ(s.record(name).paused_by, "");
    EXPECT_EQ(engine_state(name), "running");

    word("pause", "paused");
    word("resume", "running");

    // resume starts a stopped box, where wake refuses.
    word("stop", "stopped");
    word("resume", "running");

    // JSON: the whole record, no text line.
    auto r = s.tavrin({"stop", name, "--no-wait", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(BoxConfig::from_json(json::parse(r.out)), s.record(name));
    EXPECT_EQ(s.record(name).running_since, 0);

    // The container gone behind the tool's back.
    ASSERT_EQ(engine({"rm", "-f", "-v", "tavrin-" + name}).status, 0);
    word("resume", "lost");
    refused("pause", "box '" + name + "' is lost, not running");
    auto start = s.tavrin({"start", name});
    EXPECT_EQ(start.status, 1);
    EXPECT_TRUE(start.err.starts_with("tavrin: error error: could not start: ")) << start.err;
}

// A box whose container cannot stay up once started again (its keep-alive
// cannot make the home folder) is no running box: start, restart and recover
// fail with the container's status and last words, and nothing says it runs.
TEST_F(Lifecycle, AContainerThatCannotStayUpFailsStartRestartAndRecover) {
    ASSERT_EQ(engine({"exec", "tavrin-" + name, "sh", "-c", "cd / && rm -rf /data/home && echo x > /data/home"}).status,
              0);
    word("stop", "stopped");
    for (const std::string w : {"start", "restart", "recover"}) {
        SCOPED_TRACE(w);
        auto r = s.tavrin({w, name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("tavrin: error error: box '" + name +
                                      "' stopped right after it started: its container exited with status 1: "))
            << r.err;
        EXPECT_TRUE(r.err.ends_with("mkdir: can't create directory '/data/home': File exists\n")) << r.err;
        EXPECT_EQ(s.record(name).running_since, 0);
    }
}

TEST(LifecycleWords, NeedAnExistingBox) {
    box_session s;
    auto r = s.tavrin({"stop"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("tavrin: missing box name\n")) << r.err;
    r = s.tavrin({"restart", "nosuch", "extra", "words"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such box 'nosuch'\n");
}

// ---------------------------------------------------------------- stand-in engine

// The container's processes as docker lists them: its init, then the
// keep-alive's shell at its first step or the sleep the shell became.
std::string keep_alive_listing(bool settled) {
    const std::string script = "mkdir -p /data/home && exec sleep 2147483647";
    return "PID                 COMMAND\n"
           "15073               /sbin/docker-init -- sh -c " + script + "\n" +
           (settled ? "15103               sleep 2147483647\n"
                    : "15103               sh -c " + script + "\n15104               mkdir -p /data/home\n");
}

struct LifecycleCalls : ::testing::Test {
    test::StubEngine stub{"docker"};
    box_session s;

    void SetUp() override {
        s.save(new_box_config("dev", "default", "img"));
        state("running");
        stub.answer("top", 0, keep_alive_listing(true));
    }
    void state(const std::string& word) { stub.answer("inspect", 0, word + "\n"); }
    tool_result run(const std::string& word) {
        stub.clear_calls();
        return s.tavrin({word, "dev"});
    }
};

const Words inspect = state_inspect("dev");
// The look after a start: the container's processes, for its keep-alive.
const Words top{"top", "tavrin-dev", "-o", "pid,args"};


TEST_F(LifecycleCalls, EachWordsEngineCommands) {
    struct Case {
        std::string word;
        std::string state;
        std::vector<Words> calls;
    };
    // stop and restart begin with no look of their own: the look that tells
    // whose the container is comes first.
    const Case cases[] = {
        {"stop", "running", {inspect, {"stop", "--time", "10", "tavrin-dev"}, inspect}},
        {"restart", "exited", {inspect, {"restart", "--time", "10", "tavrin-dev"}, top}},
        {"recover", "running", {inspect, {"restart", "--time", "10", "tavrin-dev"}, top}},
        {"start", "running", {inspect, {"start", "tavrin-dev"}, top}},
        {"start", "paused", {inspect, {"unpause", "tavrin-dev"}, inspect}},
        {"start", "exited", {inspect, {"start", "tavrin-dev"}, top}},
        {"pause", "running", {inspect, {"pause", "tavrin-dev"}, inspect}},
        {"suspend", "running", {inspect, {"pause", "tavrin-dev"}, inspect}},
        {"resume", "paused", {inspect, {"unpause", "tavrin-dev"}, inspect}},
        {"resume", "created", {inspect, {"start", "tavrin-dev"}, top}},
        {"resume", "running", {inspect, inspect}},
        {"wake", "paused", {inspect, {"unpause", "tavrin-dev"}, inspect}},
        {"wake", "restarting", {inspect, inspect}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word + " when " + c.state);
        state(c.state);
        // The look after a start finds the keep-alive asleep: the container
        // runs, and no state look follows.
        auto r = run(c.word);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stub.calls(), c.calls);
    }
}

// A loaded machine may list the keep-alive's shell still at its first step:
// the start waits it out, and a container that then ends is no running box.
TEST_F(LifecycleCalls, AStartWaitsForTheKeepAliveToSettle) {
    for (const std::string word : {"start", "restart"}) {
        SCOPED_TRACE(word);
        Words change = word == "start" ? Words{"start", "tavrin-dev"}
                                       : Words{"restart", "--time", "10", "tavrin-dev"};
        state(word == "start" ? "exited" : "running");
        stub.forget_call_answers();
        stub.answer_call("top", 1, 0, keep_alive_listing(false));
        stub.answer_call("top", 2, 0, keep_alive_listing(false));
        auto r = run(word);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "box dev is running\n");
        EXPECT_EQ(stub.calls(), (std::vector<Words>{inspect, change, top, top, top}));

        // The shell failed at its step: the listing is refused once the
        // container ended, and the state look tells why.
        stub.forget_call_answers();
        stub.answer_call("top", 1, 0, keep_alive_listing(false));
        stub.answer_call("top", 2, 1, "", "Error response from daemon: container is not running\n");
        stub.answer_call("inspect", 2, 0, "exited\n");
        stub.answer_call("inspect", 3, 0, "exited 1\n");
        stub.answer("logs", 0, "", "mkdir: can't create directory '/data/home': File exists\n");
        std::string before = slurp(s.record_path("dev"));
        r = run(word);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tavrin: error error: box 'dev' stopped right after it started: its container exited "
                         "with status 1: mkdir: can't create directory '/data/home': File exists\n");
        EXPECT_EQ(slurp(s.record_path("dev")), before);
        stub.answer("logs", 0);
    }
}

TEST_F(LifecycleCalls, StopAndRestartOfAPausedBoxUnpauseFirst) {
    for (const std::string verb : {"stop", "restart"}) {
        SCOPED_TRACE(verb);
        stub.answer(verb, 125, "", "Error: can only stop running containers: container state improper\n");
        state("paused");
        auto r = run(verb);
        // Still refused after the unpause: the engine's own words.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: could not " + verb +
                             ": Error: can only stop running containers: container state improper\n");
        Words ask{verb, "--time", "10", "tavrin-dev"};
        EXPECT_EQ(stub.calls(), (std::vector<Words>{inspect, ask, inspect, {"unpause", "tavrin-dev"}, ask}));

        // Refused for another reason: the state is read, nothing else is tried.
        state("running");
        r = run(verb);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(stub.calls(), (std::vector<Words>{inspect, ask, inspect}));
    }
}

TEST_F(LifecycleCalls, EngineFailuresNameTheWord) {
    struct Case {
        std::string word, state, verb, message;
    };
    const Case cases[] = {
        {"start", "exited", "start", "could not start: boom"},
        {"start", "paused", "unpause", "could not start: boom"},
        {"pause", "running", "pause", "could not pause: boom"},
        {"resume", "paused", "unpause", "could not resume: boom"},
        {"resume", "exited", "start", "could not start: boom"},
        {"restart", "running", "restart", "could not restart: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word + " " + c.state);
        test::StubEngine fresh("docker");
        fresh.answer("inspect", 0, c.state + "\n");
        fresh.answer(c.verb, 1, "", "  boom\n");
        std::string before = slurp(s.record_path("dev"));
        auto r = s.tavrin({c.word, "dev"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: " + c.message + "\n");
        EXPECT_EQ(slurp(s.record_path("dev")), before);
    }
}

}  // namespace
}  // namespace tavrin::test
