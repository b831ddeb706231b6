// The test environment itself: the engine runs the offline test image under
// every template image name, and the private sshd lets the test alias in.
// When these fail, every other end-to-end test fails for the same reason.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/tool.h"

namespace tavrin::test {
namespace {

TEST(TestEnv, ContainerOfTestImageRunsACommand) {
  TAVRIN_REQUIRE_TESTENV();
  for (const char* image : {"localhost/testbox:latest", "docker.io/library/debian:bookworm-slim"}) {
    std::string name = unique_name("smoke");
    auto r = run_cmd({engine_name(), "run", "--rm", "--name", name, image, "sh", "-c",
                      "echo ok; bash -c 'echo bash ${BASH_VERSINFO[0]}'; cat; exit 3"},
                     {.input = "from-stdin\n"});
    // A run that did not end leaves its container behind; only ours is removed.
    if (r.timed_out) engine({"rm", "-f", name});
    EXPECT_EQ(r.status, 3) << image << ": " << r.err;
    EXPECT_EQ(r.out, "ok\nbash 5\n") << image;
  }
}

// The engine program found on PATH is the environment's own: podman with the
// private storage, docker the package's client of the same version as the
// private dockerd (a machine may carry another docker client on PATH).
TEST(TestEnv, EngineOnPathIsTheEnvironments) {
  TAVRIN_REQUIRE_TESTENV();
  std::string testenv = std::getenv("TAVRIN_TESTENV");
  if (engine_name() == "docker") {
    auto r = engine({"version", "--format", "{{.Client.Version}} {{.Server.Version}}"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto space = r.out.find(' ');
    ASSERT_NE(space, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, space) + "\n", r.out.substr(space + 1));
    r = engine({"info", "--format", "{{.DockerRootDir}}"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(testenv + "/")) << r.out;
  } else {
    ASSERT_EQ(engine_name(), "podman");
    auto r = engine({"info", "--format", "{{.Store.GraphRoot}}"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(testenv + "/")) << r.out;
  }
}

// The far side of the alias reaches an engine of the environment with the
// test image in it (the environment's first engine, whichever one the local
// side runs).
TEST(TestEnv, SshLoginThroughTheAliasRunsACommand) {
  TAVRIN_REQUIRE_TESTENV();
  const char* target = std::getenv("TAVRIN_TEST_SSH_TARGET");
  ASSERT_TRUE(target && *target);
  const char* remote =
      "echo ok; \"$TAVRIN_RUNTIME\" image inspect localhost/testbox:latest >/dev/null && echo image; exit 4";
  auto r = run_cmd({"ssh", "-o", "BatchMode=yes", target, remote}, {.timeout_ms = 30000});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "ok\nimage\n");
}

// Neither side finds a tavrin the machine has installed (scripts/setup puts
// one in /usr/local/bin): the client runs the one it built by its path, and
// the server has one only when a test puts it on the server's PATH.
TEST(TestEnv, NoInstalledTavrinOnEitherSide) {
  TAVRIN_REQUIRE_TESTENV();
  const char* target = std::getenv("TAVRIN_TEST_SSH_TARGET");
  ASSERT_TRUE(target && *target);
  auto local = run_cmd({"sh", "-c", "command -v tavrin"});
  EXPECT_NE(local.status, 0) << local.out;
  EXPECT_EQ(local.out, "");
  auto remote = run_cmd({"ssh", "-o", "BatchMode=yes", target, "command -v tavrin; echo \"PATH=$PATH\""},
                        {.timeout_ms = 30000});
  ASSERT_EQ(remote.status, 0) << remote.err;
  EXPECT_TRUE(remote.out.starts_with("PATH=")) << remote.out;
  EXPECT_EQ(remote.out.find("/usr/local/"), std::string::npos) << remote.out;
}

TEST(TestEnv, ScpCopiesAFileThroughTheAlias) {
  TAVRIN_REQUIRE_TESTENV();
  const char* target = std::getenv("TAVRIN_TEST_SSH_TARGET");
  ASSERT_TRUE(target && *target);
  temp_dir dir;
  auto src = dir.path + "/in.txt";
  ASSERT_EQ(run_cmd({"sh", "-c", "printf 'a b\\n' > \"$1\"", "sh", src}).status, 0);
  auto r = run_cmd({"scp", "-q", "-o", "BatchMode=yes", src, std::string(target) + ":" + dir.path + "/out.txt"},
                   {.timeout_ms = 30000});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_cmd({"cat", dir.path + "/out.txt"}).out, "a b\n");
}

}  // namespace
}  // namespace tavrin::test
