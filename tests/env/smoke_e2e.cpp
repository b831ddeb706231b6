// The test environment itself: the engine runs the offline test image under
// every template image name, and the private sshd lets the test alias in.
// When these fail, every other end-to-end test fails for the same reason.
#include <gtest/gtest.h>

#include "support/tool.h"

namespace tavrin::test {
namespace {

TEST(TestEnv, ContainerOfTestImageRunsACommand) {
  TAVRIN_REQUIRE_TESTENV();
  for (const char* image : {"localhost/testbox:latest", "docker.io/library/debian:bookworm-slim"}) {
    std::string name = unique_name("smoke");
    auto r = run_cmd({"podman", "run", "--rm", "--name", name, image, "sh", "-c",
                      "echo ok; bash -c 'echo bash ${BASH_VERSINFO[0]}'; cat; exit 3"},
                     {.input = "from-stdin\n", .timeout_ms = 60000});
    // A run that did not end leaves its container behind; only ours is removed.
    if (r.timed_out) run_cmd({"podman", "rm", "-f", "-t", "0", name});
    EXPECT_EQ(r.status, 3) << image << ": " << r.err;
    EXPECT_EQ(r.out, "ok\nbash 5\n") << image;
  }
}

TEST(TestEnv, SshLoginThroughTheAliasRunsACommand) {
  TAVRIN_REQUIRE_TESTENV();
  const char* target = std::getenv("TAVRIN_TEST_SSH_TARGET");
  ASSERT_TRUE(target && *target);
  auto r = run_cmd({"ssh", "-o", "BatchMode=yes", target, "echo ok; echo $TAVRIN_RUNTIME; exit 4"},
                   {.timeout_ms = 30000});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "ok\npodman\n");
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
