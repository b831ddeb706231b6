// doctor on the test environment's host, on a host without any engine
// program, with a state directory that cannot be written, in JSON, and on a
// terminal with colour; doctor and create when the chosen engine does not
// answer and the other one does.
#include "support/fixtures.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

std::string uname_sm() {
    auto r = run_cmd({"uname", "-sm"});
    std::string s = r.out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::string engine_version() {
    auto r = engine({"--version"});
    std::string s = r.out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// A folder holding only `uname`, to be the whole PATH: no engine program.
struct NoEngine {
    temp_dir bin;
    NoEngine() {
        std::string uname = run_cmd({"sh", "-c", "command -v uname"}).out;
        uname.pop_back();
        std::filesystem::create_symlink(uname, bin.path + "/uname");
    }
    tool_options options(const std::string& home) const {
        return {.home = home, .env = {"PATH=" + bin.path, "TAVRIN_RUNTIME=docker", "NO_COLOR=1"}};
    }
};

TEST(Doctor, OnTheTestHost) {
    TAVRIN_REQUIRE_TESTENV();
    temp_dir base;
    std::string home = base.path + "/fresh/state";  // made by doctor
    auto r = run_tool({"doctor", "extra", "words"}, {.home = home});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // This host has no unified cgroup hierarchy, so no cgroups line. docker is
    // the default engine, so only podman's line carries the hint.
    std::string engine_lines =
        engine_name() == "docker"
            ? "ok     docker CLI       " + engine_version() + "\n"
              "ok     docker daemon    reachable\n"
            : "ok     podman CLI       " + engine_version() + "\n"
              "ok     podman daemon    reachable (set TAVRIN_RUNTIME=podman to make this the default)\n";
    EXPECT_EQ(r.out, engine_lines +
                     "ok     state directory  " + home + "\n"
                     "ok     box containers   every container has its box record\n"
                     "ok     images           no temporary image is left\n"
                     "ok     kernel           " + uname_sm() + "\n");
    ASSERT_TRUE(std::filesystem::is_directory(home));
    EXPECT_FALSE(std::filesystem::exists(home + "/.doctor-probe"));
    EXPECT_TRUE(std::filesystem::is_empty(home));
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    r = run_tool({"doctor", "--json"}, {.home = home});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto doc = boost::json::parse(r.out);
    EXPECT_EQ(doc.at("ok"), true);
    ASSERT_EQ(doc.at("checks").as_array().size(), 6u);
    EXPECT_EQ(doc.at("checks").as_array()[2],
              boost::json::parse(R"({"name":"state directory","ok":true,"detail":")" + home + "\"}"));
}

TEST(Doctor, NoEngineProgram) {
    NoEngine host;
    temp_dir home;
    auto r = run_tool({"doctor"}, host.options(home.path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "fail   docker CLI       not found; install Docker (https://docs.docker.com/engine/install/)\n"
              "fail   docker daemon    unreachable; is the service running and is this user in the docker group?\n"
              "ok     state directory  " + home.path + "\n"
              "ok     kernel           " + uname_sm() + "\n");
    // Only the count: no failure report of the frame.
    EXPECT_EQ(r.err, "tavrin: 2 check(s) failed\n");

    r = run_tool({"doctor", "--json"}, host.options(home.path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    auto doc = boost::json::parse(r.out);
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("checks").as_array()[0],
              boost::json::parse(R"j({"name":"docker CLI","ok":false,)j"
                                 R"j("detail":"not found; install Docker (https://docs.docker.com/engine/install/)"})j"));
}

TEST(Doctor, StateDirectoryUnderARegularFile) {
    NoEngine host;
    temp_dir base;
    spit(base.path + "/file", "x");
    std::string home = base.path + "/file/state";
    auto r = run_tool({"doctor"}, host.options(home));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("fail   state directory  the state folder '" + home + "' cannot be used: '" +
                         std::filesystem::canonical(base.path).string() + "/file' is not a folder\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("ok     kernel"), std::string::npos) << r.out;  // the checks go on
    EXPECT_EQ(r.err, "tavrin: 3 check(s) failed\n");
}

// A state directory others may read or enter fails its line, naming the fix;
// through a symbolic link, the folder it leads to is judged.
TEST(Doctor, StateDirectoryOthersCanEnterFails) {
    NoEngine host;
    struct Case {
        unsigned mode;
        bool ok;
        bool linked;
    };
    for (Case c : {Case{0755, false, false}, Case{0750, false, false}, Case{0701, false, false},
                   Case{0700, true, false}, Case{0755, false, true}, Case{0700, true, true}}) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.linked ? " linked" : ""));
        temp_dir base;
        const std::string home = base.path + "/state";
        const std::string folder = c.linked ? base.path + "/real" : home;
        std::filesystem::create_directories(folder);
        if (c.linked) std::filesystem::create_symlink(folder, home);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        auto r = run_tool({"doctor"}, host.options(home));
        const std::string line =
            c.ok ? "ok     state directory  " + home + "\n"
                 : "fail   state directory  " + home + " can be read or entered by other users; run `chmod 700 '" +
                       home + "'`\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        // doctor only looks.
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
}

// A state directory made by hand with the usual 0755, or a symbolic link to
// such a folder: the first command that writes there narrows the folder, so
// a box record holding an --env value is unreadable to another local user,
// and doctor passes.
TEST(Doctor, StateDirectoryMadeWideIsNarrowedOnFirstWrite) {
    TAVRIN_REQUIRE_TESTENV();
    if (::getuid() != 0) GTEST_SKIP() << "reading as another user needs root";
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked" : "plain");
        temp_dir base;
        ASSERT_EQ(::chmod(base.path.c_str(), 0755), 0);
        const std::string home = base.path + "/state";
        const std::string folder = linked ? base.path + "/real" : home;
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        if (linked) std::filesystem::create_symlink(folder, home);
        const std::string name = unique_name("envbox");
        auto r = run_tool({"create", "--name", name, "--env", "API_KEY=supersecret123", "--no-wait"},
                          {.home = home});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string record = home + "/boxes/" + name + ".json";
        ASSERT_NE(slurp(record).find("supersecret123"), std::string::npos);

        auto other = run_cmd({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat", record});
        EXPECT_NE(other.status, 0);
        EXPECT_EQ(other.out.find("supersecret123"), std::string::npos) << other.out;
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        r = run_tool({"doctor"}, {.home = home});
        EXPECT_NE(r.out.find("ok     state directory  " + home + "\n"), std::string::npos) << r.out;

        EXPECT_EQ(run_tool({"rm", name, "--yes"}, {.home = home}).status, 0);
    }
}

TEST(Doctor, AnUnknownFlagRunsNoCheck) {
    temp_dir base;
    std::string home = base.path + "/state";
    auto r = run_tool({"doctor", "--bogus"}, {.home = home});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrin: unknown flag --bogus\nrun `tavrin help` for usage\n");
    EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(Doctor, SameColumnsWithColourOnATerminal) {
    if (run_cmd({"script", "--version"}).status != 0) GTEST_SKIP() << "script(1) is not installed";
    NoEngine host;
    temp_dir home;
    tool_options o = host.options(home.path);
    o.env = {"PATH=" + host.bin.path + ":" + std::string(std::getenv("PATH")), "TAVRIN_RUNTIME=docker"};
    o.unset = {"NO_COLOR"};
    // script(1) itself is found on the caller's PATH; the tool gets the bare one.
    std::string cmd = "PATH='" + host.bin.path + "' '" + std::string(TAVRIN_BIN) + "' doctor";
    auto tty = run_cmd({"script", "-qec", cmd, "/dev/null"}, o);
    const std::string red = "\x1b[31mfail  \x1b[0m ", green = "\x1b[32mok    \x1b[0m ";
    EXPECT_EQ(tty.out,
              red + "docker CLI       not found; install Docker (https://docs.docker.com/engine/install/)\r\n" +
                  red + "docker daemon    unreachable; is the service running and is this user in the docker group?\r\n" +
                  green + "state directory  " + home.path + "\r\n" + green + "kernel           " + uname_sm() +
                  "\r\n" + "tavrin: 2 check(s) failed\r\n");
}

// ---------------------------------------------------------------- the other engine

// A check's name as doctor's line sets it: its column, then the space.
std::string pad_name(const std::string& name) { return name + std::string(16 - name.size(), ' ') + " "; }

// Engine programs in a folder first on PATH: `silent` knows its version but
// no service answers it (a docker program without a docker service); `hangs`
// never answers at all.
struct StandIns {
    temp_dir bin;
    void add(const std::string& engine, const std::string& kind) {
        std::string script = bin.path + "/" + engine;
        if (kind == "silent")
            spit(script,
                 "#!/bin/sh\n"
                 "[ \"$1\" = --version ] && { echo '" + engine + " version stand-in'; exit 0; }\n"
                 "echo 'Cannot connect to the " + engine + " service. Is it running?' >&2\n"
                 "exit 1\n");
        else
            spit(script, "#!/bin/sh\nexec sleep 600\n");
        ::chmod(script.c_str(), 0755);
    }
    tool_options options(const std::string& home, const std::string& chosen) const {
        return {.home = home,
                .env = {"PATH=" + bin.path + ":" + std::string(std::getenv("PATH")), "TAVRIN_RUNTIME=" + chosen,
                        "NO_COLOR=1"}};
    }
};

// The chosen engine is a silent stand-in; the other one is the real engine of
// this run (it answers), a silent stand-in, or a stand-in that hangs. Only an
// answering one is named, with the setting that picks it, in create's failure
// and in doctor's failing line; a hung one costs a few seconds, never the
// command.
TEST(Doctor, ChosenEngineSilentNamesTheOtherWhenItAnswers) {
    TAVRIN_REQUIRE_TESTENV();
    const std::string real = engine_name();
    const std::string chosen = real == "podman" ? "docker" : "podman";
    const std::string plain_daemon =
        chosen == "podman" ? "unreachable; run `podman info` and check rootless setup"
                           : "unreachable; is the service running and is this user in the docker group?";
    struct row {
        std::string other;  // "real", "silent" or "hangs"
        std::string create_error, doctor_daemon;
    };
    const std::string hint = real + " answers: export TAVRIN_RUNTIME=" + real;
    const row rows[] = {
        {"real", "the container runtime is not reachable; " + hint, "unreachable; " + hint},
        {"silent", "the container runtime is not reachable; run `tavrin doctor`", plain_daemon},
        {"hangs", "the container runtime is not reachable; run `tavrin doctor`", plain_daemon},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.other);
        StandIns engines;
        engines.add(chosen, "silent");
        if (c.other != "real") engines.add(real, c.other);
        temp_dir home;
        tool_options o = engines.options(home.path, chosen);
        std::string name = unique_name("other");

        auto start = std::chrono::steady_clock::now();
        auto r = run_tool({"create", "--name", name}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tavrin: error error: " + c.create_error + "\n");
        EXPECT_FALSE(std::filesystem::exists(home.path + "/boxes/" + name + ".json"));

        r = run_tool({"doctor"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("ok     " + pad_name(chosen + " CLI") + chosen + " version stand-in\n"
                             "fail   " + pad_name(chosen + " daemon") + c.doctor_daemon + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.err, "tavrin: 1 check(s) failed\n");
        // Two runs, each with one probe of the other engine at most, which
        // a hung one ends in seconds.
        EXPECT_LT(ms_since(start), 100000);

        // A box of the chosen engine: a command that needs it says what the
        // engine said and names the one that answers; a listing says it once
        // beside the unknown states. (The hung engine would only add waits.)
        if (c.other != "real") continue;
        save_record(home.path, new_box_config(name, "default", "img"));
        const std::string silent = "the container runtime is not answering (Cannot connect to the " + chosen +
                                   " service. Is it running?); " + hint;
        r = run_tool({"exec", name, "--", "true"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: " + silent + "\n");
        r = run_tool({"ls"}, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("unknown"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "tavrin: every state shown is unknown: " + silent + "\n");
    }
}

}  // namespace
}  // namespace tavrin::test
