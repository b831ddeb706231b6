// `tavrin create --setup-file`: the script runs once in the new box with its
// output on the terminal (standard error in JSON mode), its status lands in
// the record, a box whose script failed stays, and a script that cannot be
// read fails before any box is made.
#include "boxes/box_session.h"

#include "engine/stub_engine.h"
#include "store/records.h"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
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

// In JSON mode the record is the only thing on standard output: the
// script's output goes to standard error there, so a JSON reader gets one
// document. Without --json the script's output stays on standard output.
TEST(SetupFile, InJsonModeTheScriptsOutputGoesToStandardError) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string script = s.home.path + "/setup.sh";
    spit(script, "#!/usr/bin/env python3\necho ready > /data/home/marker\necho done\necho to-err >&2\n");

    std::string name = s.new_name("setup");
    auto r = s.tavrin({"create", "--name", name, "--setup-file", script, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    BoxConfig printed = BoxConfig::from_json(json::parse(r.out));  // the whole output, one document
    EXPECT_EQ(printed.setup_exit, 0);
    EXPECT_EQ(printed, s.record(name));
    // Both of the script's streams reach standard error; the engine relays
    // them through pipes of their own, so nothing orders one against the other.
    EXPECT_THAT(r.err, testing::AnyOf("done\nto-err\n", "to-err\ndone\n"));
    EXPECT_EQ(trimmed(engine({"exec", "tavrin-" + name, "cat", "/data/home/marker"}).out), "ready");
    EXPECT_TRUE(s.staging_files().empty());

    // A failing script in JSON mode: the error document is all there is.
    std::string failing = s.home.path + "/fail.sh";
    spit(failing, "echo partial\nexit 3\n");
    std::string failed = s.new_name("setup");
    auto f = s.tavrin({"--json", "create", "--name", failed, "--setup-file", failing});
    EXPECT_EQ(f.status, 3);
    json::value doc = json::parse(f.out);
    EXPECT_EQ(doc.at("error").at("message").as_string(), "setup script failed");
    EXPECT_TRUE(f.err.starts_with("partial\n")) << f.err;

    std::string plain = s.new_name("setup");
    auto t = s.tavrin({"create", "--name", plain, "--setup-file", script, "--no-wait"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "done\ncreated box " + plain + "\n");
    EXPECT_EQ(t.err, "to-err\n");
}

// A setup file that cannot be read fails the creation before anything is
// made: no container, no record.
TEST(SetupFile, AScriptThatCannotBeReadMakesNoBox) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    // Missing, and a folder where a file should be.
    const std::string paths[] = {s.home.path + "/nosuch.sh", s.home.path};
    for (const auto& path : paths) {
        for (bool json_mode : {false, true}) {
            std::string name = s.new_name("setup");
            Words args{"create", "--name", name, "--setup-file", path};
            if (json_mode) args.push_back("--json");
            auto r = s.tavrin(args);
            SCOPED_TRACE(path + (json_mode ? " --json" : ""));
            EXPECT_EQ(r.status, 1);
            std::string message = "cannot read setup file '" + path + "'";
            if (json_mode) {
                EXPECT_EQ(json::parse(r.out).at("error").at("message").as_string(), message);
            } else {
                EXPECT_EQ(r.err, "tavrin: error error: " + message + "\n");
                EXPECT_EQ(r.out, "");
            }
            EXPECT_FALSE(s.has_record(name));
            EXPECT_EQ(engine_state(name), "missing");
            EXPECT_TRUE(s.staging_files().empty());
        }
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
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[4], (Words{"exec", "tavrin-dev", "mkdir", "-p", "/data/.tavrin"}));
    ASSERT_EQ(calls[5].size(), 3u);
    EXPECT_EQ(calls[5][0], "cp");
    EXPECT_TRUE(calls[5][1].starts_with(s.home.path + "/setup")) << calls[5][1];
    EXPECT_EQ(calls[5][2], "tavrin-dev:/data/.tavrin/setup.sh");
    // The box's shell as the probe found it.
    EXPECT_EQ(calls[6], (Words{"exec", "-w", "/data/home", "tavrin-dev", "sh", "/data/.tavrin/setup.sh"}));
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
            300000, 100);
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
