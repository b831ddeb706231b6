// The end-to-end helpers themselves: every end-to-end test trusts what they
// report, so status, signals, input, environment and time-outs are checked here.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/fixtures.h"
#include "support/tool.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::test {
namespace {

TEST(RunCmd, ReportsStatusSignalAndBothStreams) {
  struct row {
    std::string script;
    int status, signal;
    std::string out, err;
  };
  const row rows[] = {
      {"echo out; echo err >&2; exit 3", 3, 0, "out\n", "err\n"},
      {"printf x; kill -TERM $$", -1, SIGTERM, "x", ""},
      {"exit 0", 0, 0, "", ""},
  };
  for (const auto& c : rows) {
    auto r = run_cmd({"sh", "-c", c.script});
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
}

TEST(RunCmd, LargeOutputOnBothStreamsAndInputDoNotDeadlock) {
  std::string input(3 << 20, 'a');
  auto r = run_cmd({"sh", "-c", "cat; head -c 3145728 /dev/zero >&2"}, {.input = input, .timeout_ms = 30000});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_EQ(r.err.size(), 3u << 20);
}

TEST(RunCmd, StdinIsAnEmptyPipeByDefault) {
  auto r = run_cmd({"sh", "-c", "test -p /dev/stdin && echo pipe; wc -c"});
  EXPECT_EQ(r.out, "pipe\n0\n");
}

TEST(RunCmd, InputNotReadByTheChildIsNoError) {
  auto r = run_cmd({"true"}, {.input = std::string(1 << 20, 'x')});
  EXPECT_EQ(r.status, 0);
}

TEST(RunCmd, EnvironmentHomeUnsetAndCwd) {
  temp_dir d;
  ::setenv("TAVRIN_HELPER_GONE", "1", 1);
  auto r = run_cmd({"sh", "-c", "echo \"$TAVRIN_HOME|$A|${TAVRIN_HELPER_GONE-unset}\"; pwd"},
                   {.home = "/h", .env = {"A=1", "A=2"}, .unset = {"TAVRIN_HELPER_GONE"}, .cwd = d.path});
  ::unsetenv("TAVRIN_HELPER_GONE");
  EXPECT_EQ(r.out, "/h|2|unset\n" + d.path + "\n");
}

TEST(RunCmd, MissingProgramGives127) {
  EXPECT_EQ(run_cmd({"tavrin-no-such-program"}).status, 127);
  EXPECT_EQ(run_cmd({"/nonexistent/prog"}).status, 127);
}

// The run's children die with it. They are checked by their process ids
// rather than by what they would do a moment later: a run past its bound is
// first looked at for the hang report, which on a loaded machine takes
// seconds before the kill.
TEST(RunCmd, TimeOutKillsTheProcessAndItsChildren) {
  temp_dir d;
  const std::string pids = d.path + "/pids";
  auto start = std::chrono::steady_clock::now();
  // Each child's id and start time (field 22 of its stat): with both, a
  // process id taken again by another process is not taken for the child.
  const std::string note = "echo $! $(cut -d' ' -f22 /proc/$!/stat) >> \"$0\"";
  auto r = run_cmd({"sh", "-c", "sleep 600 & " + note + "; (sleep 600; :) & " + note + "; sleep 600", pids},
                   {.timeout_ms = 1000});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(300));  // far short of the 600 s sleeps
  // Those it started before the kill; killed, each is gone once init reaps it.
  std::istringstream started(slurp(pids));
  for (std::string pid, since; started >> pid >> since;) {
    EXPECT_TRUE(wait_until([&] {
      std::istringstream stat(slurp("/proc/" + pid + "/stat"));
      std::vector<std::string> fields;
      for (std::string f; stat >> f;) fields.push_back(f);
      return fields.size() < 22 || fields[2] == "Z" || fields[21] != since;
    }, 60000)) << pid;
  }
}

TEST(RunCmd, DetachedChildHoldingTheOutputDoesNotDelayTheResult) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_cmd({"sh", "-c", "echo before; sleep 60 & echo after"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.out, "before\nafter\n");
}

// A run killed past its bound says where it waited: its process tree with
// states and wait channels, and a stack of each thread of the tool. The engine
// here is a stand-in that never answers.
TEST(RunTool, AHungRunTellsWhereItWaited) {
  temp_dir d;
  spit(d.path + "/docker", "#!/bin/sh\nsleep 3600\n");
  ::chmod((d.path + "/docker").c_str(), 0755);
  const char* path = std::getenv("PATH");
  auto r = run_tool({"create", "--name", "hung"}, {.home = d.path + "/home",
                             .env = {"TAVRIN_RUNTIME=docker", "PATH=" + d.path + ":" + (path ? path : "/usr/bin:/bin")},
                             .timeout_ms = 2000});
  ASSERT_TRUE(r.timed_out);
  const size_t killed = r.err.find("[killed by the test after 2000 ms]\n[where it waited]");
  ASSERT_NE(killed, std::string::npos) << r.err;
  const std::string report = r.err.substr(killed);
  // The tool and the engine it waits for, each on a line of its own.
  EXPECT_NE(report.find(std::string(TAVRIN_BIN) + " create --name hung\n"), std::string::npos) << report;
  EXPECT_NE(report.find(" sleep 3600\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nstack of "), std::string::npos) << report;
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    EXPECT_NE(report.find("\n  Thread 1 "), std::string::npos) << report;
    EXPECT_NE(report.find("\n  #0 "), std::string::npos) << report;
  }
}

TEST(UniqueName, IsAValidBoxNameAndUnique) {
  std::set<std::string> seen;
  for (std::string_view prefix : {"smoke", "", "9Lives", "a_very_long_prefix_for_a_box_name_indeed"}) {
    for (int i = 0; i < 50; ++i) {
      auto n = unique_name(prefix);
      EXPECT_TRUE(seen.insert(n).second) << n;
      EXPECT_LE(n.size(), 40u) << n;
      EXPECT_TRUE(n[0] >= 'a' && n[0] <= 'z') << n;
      EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << n;
    }
  }
}

TEST(TempDir, IsRemovedWithItsContents) {
  std::string path;
  {
    temp_dir d;
    path = d.path;
    std::filesystem::create_directories(path + "/a/b");
    std::filesystem::permissions(path + "/a", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(path.rfind("/tmp/", 0), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tavrin::test
