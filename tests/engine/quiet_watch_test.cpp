// The watch of silent engine clients, against a stand-in engine that holds a
// verb silent: a step of the tool's is told of on standard error, a user's
// command in a box (whose silence is its own) never is.
#include "engine/engine.h"

#include "engine/stub_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using test::run;
using test::StubEngine;
using Argv = std::vector<std::string>;

// Notices on, for "probe", for the life of the object.
struct QuietTold {
    explicit QuietTold(int64_t after_ms) { tell_quiet_engine("probe", after_ms); }
    ~QuietTold() { tell_quiet_engine("", 0); }
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

OutputSinks dropped() {
    OutputSinks sinks;
    sinks.out = [](std::string_view) -> rt::task<void> { co_return; };
    sinks.err = sinks.out;
    return sinks;
}

TEST(QuietWatch, TellsOfTheEnginesSilenceNotOfACommandsOwn) {
    StubEngine stub("docker");
    // Each held call is one silent stretch, far past the span.
    for (const char* verb : {"inspect", "start", "exec", "logs"}) stub.delay(verb, "2");
    const QuietTold told(300);
    const Argv inspect{"inspect", "tavrin-b1"};
    const Argv start{"start", "tavrin-b1"};
    const Argv follow{"logs", "--follow", "tavrin-b1"};
    const Argv command{"sleep", "2"};
    const Argv nothing{"true"};
    const Argv into{"exec", "-i", "tavrin-b1", "cat"};
    struct Case {
        std::string what;
        std::function<rt::task<void>()> call;
        bool told;
    };
    const Case cases[] = {
        // The tool's own steps: a look, a change, a command of the tool's in the box.
        {"captured look", [&]() -> rt::task<void> { co_await docker_capture(inspect); }, true},
        {"change on our streams", [&]() -> rt::task<void> { co_await docker_inherit(start); }, true},
        {"tool's step in the box", [&]() -> rt::task<void> { co_await exec_in_box_capture("b1", command); }, true},
        {"stream into the box",
         [&]() -> rt::task<void> { co_await relay_with_engine(nothing, into, false); },
         true},
        // A user's command and a follow: their pace is their own.
        {"user's command", [&]() -> rt::task<void> { co_await exec_in_box("b1", command); }, false},
        {"user's command captured",
         [&]() -> rt::task<void> { co_await exec_in_box_capture_argv("b1", command); }, false},
        {"user's command relayed",
         [&]() -> rt::task<void> { co_await exec_in_box_relay_argv("b1", command, std::nullopt, {}, false, dropped()); },
         false},
        {"follow", [&]() -> rt::task<void> { co_await docker_inherit(follow, Silence::command); }, false},
    };
    const std::string notice = "tavrin: probe is still waiting: docker has not answered for ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStderr();
        run([&] { return c.call(); });
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.told) {
            EXPECT_EQ(count_of(err, notice), 0u) << err;
            continue;
        }
        EXPECT_EQ(err.find(notice), 0u) << err;
        EXPECT_TRUE(err.ends_with(" s\n")) << err;
        // Once for the silent stretch, not at every look of the watch (some
        // six of them): a stub starved on a loaded machine may add one.
        EXPECT_LE(count_of(err, notice), 2u) << err;
    }
}

// The span comes from TAVRIN_ENGINE_QUIET (whole seconds, at least one);
// anything else leaves the minute.
TEST(QuietWatch, SpanOfTheSetting) {
    struct Case {
        std::optional<std::string> value;
        int64_t ms;
    };
    const Case cases[] = {
        {std::nullopt, 60000}, {"5", 5000}, {" 2 ", 2000}, {"0", 60000}, {"-3", 60000}, {"1.5", 60000}, {"x", 60000},
    };
    for (const Case& c : cases) {
        test::scoped_env env("TAVRIN_ENGINE_QUIET", c.value);
        EXPECT_EQ(engine_quiet_ms(), c.ms) << c.value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace tavrin
