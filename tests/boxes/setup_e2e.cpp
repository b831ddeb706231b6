// `tavrin create --setup-file`: the script runs once in the new box with its
// output on the terminal, its status lands in the record, and a box whose
// script failed, or never ran, stays.
#include "boxes/box_session.h"

#include "engine/stub_engine.h"
#include "store/records.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

namespace json = boost::json;

// The exit status of the tool run with standard error a pipe whose reader is
// already gone.
int status_with_stderr_gone(const std::string& home, const Words& args) {
    return run_tool(args, {.home = home, .out_end = stream_end::captured,
                           .err_end = stream_end::reader_gone})
        .status;
}

TEST(SetupFile, AFailingScriptKeepsTheBoxAndEndsWithItsStatus) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string name = s.new_name("setup");
    std::string script = s.home.path + "/setup.sh";
    // No "#!" line: the box's shell runs it as a file all the same.
    spit(script, "echo \"out $(pwd) $TAVRIN_BOX\"\necho oops >&2\nexit 3\n");
    auto r = s.tavrin({"create", "--name", name, "--setup-file", script});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out /data/home " + name + "\n");  // no summary after a failed setup
    EXPECT_EQ(r.err, "oops\ntavrin: setup script exited 3; box " + name +
                         " was kept\ntavrin: error error: setup script failed\n");
    EXPECT_EQ(s.record(name).setup_exit, 3);
    EXPECT_EQ(engine_state(name), "running");
    auto kept = engine({"exec", "tavrin-" + name, "cat", "/data/.tavrin/setup.sh"});
    EXPECT_EQ(kept.out, slurp(script));
    EXPECT_TRUE(s.staging_files().empty());

    // With no one reading standard error the notice cannot be written; the
    // script's status must still be the outcome, never a quiet success.
    std::string quiet = s.home.path + "/quiet.sh";
    spit(quiet, "exit 3\n");
    std::string closed = s.new_name("setup");
    EXPECT_EQ(status_with_stderr_gone(s.home.path, {"create", "--name", closed, "--setup-file", quiet}), 3);
    EXPECT_EQ(s.record(closed).setup_exit, 3);
}

TEST(SetupFile, ASucceedingScriptAddsOnlyItsOwnOutputToTheJsonResult) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string name = s.new_name("setup");
    std::string script = s.home.path + "/setup.sh";
    spit(script, "#!/usr/bin/env python3\necho ready > /data/home/marker\necho done\n");
    auto r = s.tavrin({"create", "--name", name, "--setup-file", script, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with("done\n")) << r.out;
    BoxConfig printed = BoxConfig::from_json(json::parse(r.out.substr(5)));
    EXPECT_EQ(printed.setup_exit, 0);
    EXPECT_EQ(printed, s.record(name));
    EXPECT_EQ(trimmed(engine({"exec", "tavrin-" + name, "cat", "/data/home/marker"}).out), "ready");
    EXPECT_TRUE(s.staging_files().empty());
}

TEST(SetupFile, AScriptThatCannotBeReadLeavesTheBoxUntouched) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    // Missing, and a folder where a file should be.
    const std::string paths[] = {s.home.path + "/nosuch.sh", s.home.path};
    for (const auto& path : paths) {
        std::string name = s.new_name("setup");
        auto r = s.tavrin({"create", "--name", name, "--setup-file", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: cannot read setup file '" + path + "'\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(s.record(name).setup_exit, -1);
        EXPECT_EQ(engine_state(name), "running");
        EXPECT_TRUE(s.staging_files().empty());
    }
}

// The engine command lines of a setup run, against a stand-in engine.
TEST(SetupFile, EngineCommandLines) {
    test::StubEngine stub("docker");
    stub.answer("inspect", 1, "", "Error: No such object\n");
    stub.answer("exec", 0, "sh\n");
    box_session s;
    std::string script = s.home.path + "/s.sh";
    spit(script, "true\n");
    auto r = s.tavrin({"create", "--name", "dev", "--setup-file", script, "--no-wait"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[5], (Words{"exec", "tavrin-dev", "mkdir", "-p", "/data/.tavrin"}));
    ASSERT_EQ(calls[6].size(), 3u);
    EXPECT_EQ(calls[6][0], "cp");
    EXPECT_TRUE(calls[6][1].starts_with(s.home.path + "/setup")) << calls[6][1];
    EXPECT_EQ(calls[6][2], "tavrin-dev:/data/.tavrin/setup.sh");
    // The box's shell as the probe found it.
    EXPECT_EQ(calls[7], (Words{"exec", "-w", "/data/home", "tavrin-dev", "sh", "/data/.tavrin/setup.sh"}));
    EXPECT_EQ(s.record("dev").setup_exit, 0);
    EXPECT_TRUE(s.staging_files().empty());

    // A copy the engine refuses: the script never ran.
    stub.answer("cp", 125, "", "Error: no space left\n");
    r = s.tavrin({"create", "--name", "dev2", "--setup-file", script});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not copy the setup script: Error: no space left\n");
    EXPECT_EQ(s.record("dev2").setup_exit, -1);
    EXPECT_TRUE(s.staging_files().empty());
}

// A change made to the record while the script runs is kept: only the
// script's status is stored, on the record as it is then, and nothing is
// stored for a box that was renamed meanwhile.
TEST(SetupFile, ChangesMadeDuringTheScriptAreKept) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string script = s.home.path + "/slow.sh";
    spit(script, "touch /data/home/started\nwhile [ ! -e /data/home/go ]; do sleep 0.1; done\nexit 4\n");
    struct Case {
        std::string what;
        Words change;  // after the box name
    };
    for (const Case& c : {Case{"select", {}}, Case{"rename", {}}}) {
        SCOPED_TRACE(c.what);
        std::string name = s.new_name("setup");
        std::string other = s.new_name("moved");
        tool_result created;
        std::thread create([&] { created = s.tavrin({"create", "--name", name, "--setup-file", script}); });
        bool started = wait_until(
            [&] { return engine({"exec", "tavrin-" + name, "test", "-e", "/data/home/started"}).status == 0; },
            60000, 100);
        EXPECT_TRUE(started);
        std::string now_named = name;
        if (c.what == "select") {
            EXPECT_EQ(s.tavrin({"secrets", "select", name, "API,DB"}).status, 0);
        } else {
            auto r = s.tavrin({"rename", name, other});
            EXPECT_EQ(r.status, 0) << r.err;
            now_named = other;
        }
        engine({"exec", "tavrin-" + now_named, "touch", "/data/home/go"});
        create.join();
        EXPECT_EQ(created.status, 4) << created.err;
        if (c.what == "select") {
            EXPECT_EQ(s.record(name).secrets, (std::vector<std::string>{"API", "DB"}));
            EXPECT_EQ(s.record(name).setup_exit, 4);
        } else {
            EXPECT_FALSE(s.has_record(name));  // no "lost" box under the old name
            EXPECT_EQ(s.record(other).setup_exit, -1);
            EXPECT_NE(created.err.find("tavrin: warning: box '" + name +
                                       "' was removed or renamed during its setup"),
                      std::string::npos)
                << created.err;
        }
    }
}

}  // namespace
}  // namespace tavrin::test
