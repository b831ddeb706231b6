// The box state model: shown states, the usable and committable gates (with
// the automatic resume), and the liveness of processes the tool started.
#include "engine/state.h"

#include "cli/error.h"
#include "engine/stub_engine.h"
#include "store/boxes_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

namespace tavrin {
namespace {

using test::run;
using test::scoped_env;
using test::StubEngine;
using Argv = std::vector<std::string>;

TEST(DisplayState, Table) {
    struct Case {
        std::string engine, paused_by, want;
    };
    const Case cases[] = {
        {"running", "auto", "running"},   {"paused", "auto", "auto-paused"},
        {"paused", "user", "paused"},     {"paused", "", "paused"},
        {"created", "", "stopped"},       {"exited", "user", "stopped"},
        {"restarting", "", "restarting"}, {"missing", "", "lost"},
        {"unknown", "", "unknown"},       {"dead", "", "dead"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_state(c.engine, c.paused_by), c.want) << c.engine << "/" << c.paused_by;
}

// A box record in a private state directory, with a stub engine.
class BoxGate : public ::testing::Test {
protected:
    BoxGate() {
        box_ = new_box_config("dev", "default", "img");
        box_.running_since = 0;
        box_.last_used_at = 1000;
    }

    // What the stand-in engine says to "info" when its service is gone.
    static constexpr const char* kSilentInfo =
        "\nError: Cannot connect to the service at unix:///nonexistent\nerrors pretty printing info\n";
    static std::string silent_engine() {
        return "the container runtime is not answering (Error: Cannot connect to the service at "
               "unix:///nonexistent); check it with `tavrin doctor`";
    }

    std::optional<std::string> reason() {
        return run([&] { return box_blocked_reason(box_); });
    }

    test::temp_dir home_;
    scoped_env env_{"TAVRIN_HOME", home_.path};
    StubEngine stub_{"podman"};
    BoxConfig box_;
};

TEST_F(BoxGate, ReasonsByEngineState) {
    struct Case {
        int code;
        std::string out, err, paused_by;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {0, "running\n", "", "", std::nullopt},
        {0, "restarting\n", "", "", std::nullopt},
        {0, "dead\n", "", "", std::nullopt},  // the engine decides
        {0, "paused\n", "", "user", "box 'dev' is paused; run `tavrin resume dev` first"},
        {0, "paused\n", "", "", "box 'dev' is paused; run `tavrin resume dev` first"},
        {0, "created\n", "", "", "box 'dev' is stopped; run `tavrin start dev` first"},
        {0, "exited\n", "", "", "box 'dev' is stopped; run `tavrin start dev` first"},
        {125, "", "Error: no such container tavrin-dev\n", "",
         no_container_reason("dev")},
        // No state at all: the engine's own word when asked, and no other
        // engine answers here.
        {1, "", "Cannot connect to the Docker daemon\n", "", silent_engine()},
    };
    stub_.answer("info", 1, "", kSilentInfo);
    for (const auto& c : cases) {
        stub_.clear_calls();
        stub_.answer("inspect", c.code, c.out, c.err);
        box_.paused_by = c.paused_by;
        EXPECT_EQ(reason(), c.want) << c.out << c.err;
        // One state read, nothing resumed.
        auto calls = stub_.calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Argv& a) { return a[0] != "info"; }), 1);
        try {
            run([&] { return require_usable(box_); });
            EXPECT_FALSE(c.want);
        } catch (const CliError& e) {
            ASSERT_TRUE(c.want);
            EXPECT_EQ(e.code, 1);
            EXPECT_EQ(e.message, *c.want);
        }
    }
}

TEST_F(BoxGate, AutoPausedBoxIsResumedAndSaved) {
    stub_.answer("inspect", 0, "paused\n");
    stub_.answer("unpause", 0, "tavrin-dev\n");
    box_.paused_by = "auto";
    run([&] { return save_box(box_); });
    // Changed by another command meanwhile: kept.
    run([] { return update_box("dev", [](BoxConfig& b) { b.secrets = {"API"}; }); });
    int64_t before = rt::now_seconds();
    run([&] { return require_usable(box_); });
    auto calls = stub_.calls();
    // The state is read again under the box's lock before the wake.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1][0], "inspect");
    EXPECT_EQ(calls[2], (Argv{"unpause", "tavrin-dev"}));
    EXPECT_EQ(box_.paused_by, "");
    EXPECT_GE(box_.running_since, before);
    EXPECT_GE(box_.last_used_at, before);
    auto saved = run([] { return load_box("dev"); });
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->paused_by, "");
    EXPECT_EQ(saved->running_since, box_.running_since);
    EXPECT_EQ(saved->secrets, std::vector<std::string>{"API"});
    EXPECT_EQ(box_.secrets, std::vector<std::string>{"API"});
}

TEST_F(BoxGate, FailedResumeLeavesTheRecord) {
    stub_.answer("inspect", 0, "paused\n");
    stub_.answer("unpause", 125, "", "  Error: can not unpause\n");
    box_.paused_by = "auto";
    BoxConfig before = box_;
    EXPECT_EQ(reason(), "could not resume the box: Error: can not unpause");
    EXPECT_EQ(box_, before);
    EXPECT_FALSE(run([] { return load_box("dev"); }));  // nothing saved
}

// Another command woke the box between the looks: the engine refuses the
// unpause of a box that runs, and that is no failure; a refusal while the
// box stays paused is.
TEST_F(BoxGate, AnUnpauseRefusedWhileTheBoxRunsIsNoFailure) {
    box_.paused_by = "auto";
    run([&] { return save_box(box_); });
    stub_.answer("inspect", 0, "paused\n");
    stub_.answer_call("inspect", 3, 0, "running\n");
    stub_.answer("unpause", 125, "", "Error: \"x\" is not paused, can't unpause: container state improper\n");
    EXPECT_EQ(reason(), std::nullopt);
    EXPECT_EQ(box_.paused_by, "");
    auto saved = run([] { return load_box("dev"); });
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->paused_by, "");
}

// Woken by another command while this one waited for the box's lock: the
// state read under the lock says so, and no unpause is asked for.
TEST_F(BoxGate, ABoxWokenMeanwhileIsUsedWithoutAWake) {
    box_.paused_by = "auto";
    stub_.answer("inspect", 0, "paused\n");
    stub_.answer_call("inspect", 2, 0, "running\n");
    EXPECT_EQ(reason(), std::nullopt);
    for (const Argv& call : stub_.calls()) EXPECT_NE(call[0], "unpause");
}

TEST_F(BoxGate, Committable) {
    for (std::string state : {"running", "paused", "exited", "created"}) {
        stub_.clear_calls();
        stub_.answer("inspect", 0, state + "\n");
        box_.paused_by = "auto";
        run([&] { return require_committable(box_); });
        EXPECT_EQ(stub_.calls().size(), 1u) << state;  // never resumed
    }
    struct Case {
        int code;
        std::string err;
        int want_code;
        std::string want;
    };
    const Case cases[] = {
        {125, "Error: No such container: tavrin-dev\n", 4,
         no_container_reason("dev")},
        {1, "Cannot connect to the Docker daemon\n", 1, silent_engine()},
    };
    stub_.answer("info", 1, "", kSilentInfo);
    for (const auto& c : cases) {
        stub_.answer("inspect", c.code, "", c.err);
        try {
            run([&] { return require_committable(box_); });
            ADD_FAILURE() << "no error for " << c.err;
        } catch (const CliError& e) {
            EXPECT_EQ(e.code, c.want_code);
            EXPECT_EQ(e.message, c.want);
        }
    }
}

TEST_F(BoxGate, BoxStateShowsTheRecordMark) {
    stub_.answer("inspect", 0, "paused\n");
    box_.paused_by = "auto";
    EXPECT_EQ(run([&] { return box_state(box_); }), "auto-paused");
    stub_.answer("inspect", 125, "", "Error: No such object: tavrin-dev\n");
    EXPECT_EQ(run([&] { return box_state(box_); }), "lost");
}

TEST(ProcessAlive, IsTheRuntimesLiveness) {
    for (int32_t pid : {0, -1}) EXPECT_FALSE(run([&] { return process_alive(pid); }));
    int32_t self = ::getpid();
    EXPECT_TRUE(run([&] { return process_alive(self); }));
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Exited, not reaped: the forwarder or tunnel it stands for is gone.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(run([&] { return process_alive(child); }));
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tavrin
