// `tavrin run`: a throw-away box per command, removed on every road but an
// interrupt, kept on request, never touching a box it did not make.
#include "boxes/box_session.h"

#include "engine/stub_engine.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

// The run boxes the engine still has for this state directory's names.
bool container_exists(const std::string& name) { return engine_state(name) != "missing"; }

TEST(Run, StatusesAndTheBoxIsGoneAfterwards) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    temp_dir proj;
    std::filesystem::create_directories(proj.path + "/src");
    spit(proj.path + "/src/a.txt", "pushed\n");
    struct Case {
        Words args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string dir = proj.path + "/src";
    const std::vector<Case> cases = {
        {{"--", "sh", "-c", "echo in-box; exit 3"}, 3, "in-box\n", ""},
        {{"--", "echo $TAVRIN_BOX-$HOME"}, 0, "NAME-/data/home\n", ""},
        {{"--env", "A=1", "--", "echo $A; env | grep ^A="}, 0, "1\nA=1\n", ""},
        {{"--push", dir, "--cwd", "/data/home/src", "--", "cat", "a.txt"}, 0, "pushed\n", ""},
        {{"--push", proj.path + "/missing", "--", "true"}, 125, "",
         "tavrin: error error: no such file or directory '" + proj.path + "/missing'\n"},
        {{"ls"}, 125, "", "tavrin: error error: run needs a command: tavrin run -- CMD\n"},
        {{"--timeout", "601", "--", "true"}, 2, "", "tavrin: bad --timeout '601'\nrun `tavrin help` for usage\n"},
        {{"--keep", "--push", proj.path + "/missing", "--", "true"}, 125, "",
         "tavrin: error error: no such file or directory '" + proj.path + "/missing'\n"},
        // The limit's end reads as a time-out, as under exec: TERM (143), and
        // KILL (137) for a command that ignores TERM.
        {{"--timeout", "2", "--", "sleep", "30"}, 124, "", ""},
        {{"--timeout", "2", "--", "trap '' TERM; sleep 30"}, 124, "", ""},
        // Without a limit those statuses are the command's own.
        {{"--", "sh", "-c", "exit 143"}, 143, "", ""},
    };
    std::vector<std::string> made;
    for (const auto& c : cases) {
        std::string name = s.new_name("run");
        made.push_back(name);
        Words args{"run", "--name", name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = s.tavrin(args);
        SCOPED_TRACE(args.back());
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string expected_out = c.out;
        if (auto at = expected_out.find("NAME"); at != std::string::npos) expected_out.replace(at, 4, name);
        EXPECT_EQ(r.out, expected_out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(s.has_record(name));
    }
    // No run leaves its container: asked once for all, since no case
    // removes another's.
    for (const auto& [name, state] : engine_states(made)) EXPECT_EQ(state, "missing") << name;
}

// Interrupted at any moment, from the creation through the push to the
// command: the box is either there with its record (left, to look at or
// remove), or gone altogether; never a container that no record names.
TEST(Run, AnInterruptNeverLeavesAContainerWithoutItsRecord) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    temp_dir proj;
    // Enough files that the push takes a while.
    for (int d = 0; d < 20; ++d) {
        std::string dir = proj.path + "/tree/d" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < 50; ++f) spit(dir + "/f" + std::to_string(f), std::string(4096, 'x'));
    }
    for (int delay_ms : {50, 150, 300, 600, 1000, 2000}) {
        SCOPED_TRACE(delay_ms);
        std::string name = s.new_name("rint");
        started_tool run({"run", "--name", name, "--push", proj.path + "/tree", "--", "sleep", "30"},
                         {.home = s.home.path});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        run.signal(SIGINT);
        ASSERT_TRUE(run.wait(60000));
        bool recorded = s.has_record(name);
        EXPECT_EQ(container_exists(name), recorded) << "record " << recorded << ", state " << engine_state(name);
    }
}

// An engine whose daemon goes on making a container after the client that
// asked for it has gone (docker's does): the stand-in's `run` hands the
// request to a "daemon" process of its own, which holds the name at once (a
// `create` of it is refused, as the daemon refuses a name it is making a
// container under) and makes the container with the real engine a second
// later, whatever becomes of the client. Interrupted while the client waits,
// create and run still leave no container behind once the daemon is done.
TEST(Run, AnInterruptedCreationRemovesWhatTheEngineMakesAfterItsClientEnded) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    for (const Words& verb : {Words{"create"}, Words{"run", "--", "true"}}) {
        SCOPED_TRACE(verb[0]);
        temp_dir stand_in;
        const std::string d = stand_in.path;
        const std::string real = engine_program();
        spit(d + "/daemon", "#!/bin/sh\nsleep 1\n'" + real + "' \"$@\" >'" + d + "/made' 2>&1\nrm -f '" + d +
                                "/held'\n");
        spit(d + "/" + engine_name(),
             "#!/bin/sh\n"
             "d='" + d + "'\n"
             "if [ \"$1\" = run ]; then\n"
             "  : > \"$d/held\"\n"
             "  setsid \"$d/daemon\" \"$@\" </dev/null >/dev/null 2>&1 &\n"
             "  : > \"$d/asked\"\n"
             "  wait $!\n"
             "  s=$?; cat \"$d/made\"; exit $s\n"
             "fi\n"
             "if [ \"$1\" = create ] && [ -e \"$d/held\" ]; then\n"
             "  echo \"Error response from daemon: Conflict. The container name \\\"/$3\\\" is already in use\" >&2\n"
             "  exit 125\n"
             "fi\n"
             "exec '" + real + "' \"$@\"\n");
        ::chmod((d + "/daemon").c_str(), 0755);
        ::chmod((d + "/" + engine_name()).c_str(), 0755);
        std::string name = s.new_name("rcut");
        Words args{verb[0], "--name", name};
        args.insert(args.end(), verb.begin() + 1, verb.end());
        started_tool run(args, {.home = s.home.path, .env = {"PATH=" + d + ":" + std::getenv("PATH")}});
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(d + "/asked"); }, 120000));
        run.signal(SIGINT);
        ASSERT_TRUE(run.wait(120000));
        EXPECT_EQ(run.signal_of_end(), SIGINT) << "exit status " << run.exit_status();
        // The daemon's creation is over before anything is judged.
        ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(d + "/held"); }, 120000));
        EXPECT_FALSE(s.has_record(name));
        EXPECT_FALSE(container_exists(name)) << "state " << engine_state(name);
    }
}

TEST(Run, DefaultNameKeepAndNameOfAnExistingBox) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    auto r = s.tavrin({"run", "--", "sh", "-c", "echo $TAVRIN_BOX"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string made = r.out.substr(0, r.out.find('\n'));
    s.names.push_back(made);
    EXPECT_TRUE(made.starts_with("run-")) << made;
    EXPECT_FALSE(container_exists(made));

    std::string kept = s.new_name("runkeep");
    r = s.tavrin({"run", "--keep", "--name", kept, "--", "sh", "-c", "exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "tavrin: kept box " + kept + "\n");
    EXPECT_EQ(engine_state(kept), "running");
    EXPECT_EQ(s.record(kept).auto_suspend_secs, 0);

    // A box that is there already is refused and left as it was.
    r = s.tavrin({"run", "--name", kept, "--", "true"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "tavrin: error error: box '" + kept + "' already exists\n");
    EXPECT_EQ(engine_state(kept), "running");
    EXPECT_TRUE(s.has_record(kept));

    r = s.tavrin({"run", "--template", "nope", "--", "true"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tavrin: unknown template 'nope'\nrun `tavrin help` for usage\n");
}

// An engine that does not answer: creating the run's box is run's own step,
// so the failure ends with 125, never with a status the command could give.
TEST(Run, AnEngineThatDoesNotAnswerEndsWith125) {
    StubEngine stub("docker");
    const std::string down = "Cannot connect to the Docker daemon. Is the docker daemon running?\n";
    for (const char* verb : {"info", "version", "image-inspect", "inspect", "run", "create", "pull", "ps"})
        stub.answer(verb, 1, "", down);
    temp_dir home;
    auto r = run_tool({"run", "--name", unique_name("rdown"), "--", "true"}, {.home = home.path});
    EXPECT_EQ(r.status, 125) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("tavrin: error error: ")) << r.err;
}

// An engine that will not remove the run's box: the run fails with 125
// naming the box, and the box keeps its record, so `ls` shows it and `rm`
// removes it once the engine can. What ended the run before is said first.
TEST(Run, ABoxTheEngineWouldNotRemoveIsReportedAndKeptOnRecord) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    // The real engine for everything but "rm".
    temp_dir stub;
    std::string script = stub.path + "/" + engine_name();
    spit(script, "#!/bin/sh\nif [ \"$1\" = rm ]; then echo 'stub: cannot remove' >&2; exit 1; fi\n"
                 "exec '" + engine_program() + "' \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    const std::string path = "PATH=" + stub.path + ":" + std::getenv("PATH");
    struct Case {
        Words args;
        std::string out;
        std::string before;  // what ended the run, said before the removal's failure
    };
    const std::vector<Case> cases = {
        {{"--", "echo", "hi"}, "hi\n", ""},
        {{"--", "sh", "-c", "exit 3"}, "", ""},
        {{"ls"}, "", "tavrin: run needs a command: tavrin run -- CMD\n"},
        {{"--timeout", "0", "--", "true"}, "", "tavrin: bad --timeout '0'\n"},
    };
    for (const auto& c : cases) {
        std::string name = s.new_name("rmfail");
        Words args{"run", "--name", name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        auto r = s.tavrin(args, {.env = {path}});
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.before + "tavrin: error error: could not remove run box '" + name +
                             "': stub: cannot remove; remove it with `tavrin rm " + name + "`\n");
        EXPECT_EQ(engine_state(name), "running");
        ASSERT_TRUE(s.has_record(name));
        EXPECT_NE(s.tavrin({"ls"}).out.find(name), std::string::npos);
        auto removed = s.tavrin({"rm", name, "--yes"});
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_FALSE(container_exists(name));
        EXPECT_FALSE(s.has_record(name));
    }

    // Without --name the message is the only place the box's name shows.
    auto r = s.tavrin({"run", "--", "true"}, {.env = {path}});
    EXPECT_EQ(r.status, 125);
    std::string prefix = "tavrin: error error: could not remove run box '";
    ASSERT_TRUE(r.err.starts_with(prefix)) << r.err;
    std::string made = r.err.substr(prefix.size(), r.err.find('\'', prefix.size()) - prefix.size());
    s.names.push_back(made);
    EXPECT_TRUE(made.starts_with("run-")) << made;
    EXPECT_TRUE(s.has_record(made));
    EXPECT_EQ(s.tavrin({"rm", made, "--yes"}).status, 0);
}

}  // namespace
}  // namespace tavrin::test
