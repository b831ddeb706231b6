// doctor on the test environment's host, on a host without any engine
// program, with a state directory that cannot be written, in JSON, and on a
// terminal with colour.
#include "support/fixtures.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    ASSERT_EQ(doc.at("checks").as_array().size(), 4u);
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
    EXPECT_NE(r.out.find("fail   state directory  " + home + " is not writable\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ok     kernel"), std::string::npos) << r.out;  // the checks go on
    EXPECT_EQ(r.err, "tavrin: 3 check(s) failed\n");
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

}  // namespace
}  // namespace tavrin::test
