// `tavrin files` (and `cat`) on a real box: the listing of a directory, the
// bytes of a file, its JSON form, and the paths that are missing or cannot
// be read.
#include "exec/box_fixture.h"

#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

class Files : public shared_box_test {
protected:
    static void SetUpTestSuite() { make_shared_box("fls"); }
    const live_box& box_() const { return *shared_; }
};

TEST_F(Files, DirectoriesAreListed) {
    std::string dir = "/tmp/" + unique_name("d");
    ASSERT_EQ(box_().sh("mkdir -p " + dir + "/sub && echo x > " + dir + "/x.txt").status, 0);
    // What the box's own ls says, byte for byte; the default path is the home.
    struct Case {
        Words args;
        std::string listed;
    };
    const Case cases[] = {
        {{"files", box}, "/data/home"},
        {{"files", box, dir}, dir},
        {{"cat", box, dir + "/"}, dir + "/"},  // cat of a directory lists it too
        {{"files", box, dir, "extra", "--all"}, dir},
    };
    for (const auto& c : cases) {
        auto want = engine({"exec", box_().container(), "ls", "-la", c.listed});
        ASSERT_EQ(want.status, 0) << want.err;
        auto r = tavrin(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want.out) << c.listed;
    }
    EXPECT_NE(tavrin({"files", box, dir}).out.find(" x.txt\n"), std::string::npos);
}

TEST_F(Files, FilesComeOutAsStored) {
    std::string dir = "/tmp/" + unique_name("f");
    // Every byte value, no newline at the end.
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    temp_dir host;
    spit(host.path + "/all.bin", bytes);
    spit(host.path + "/a.txt", "a\n");
    ASSERT_EQ(box_().sh("mkdir -p " + dir).status, 0);
    ASSERT_EQ(engine({"cp", host.path + "/all.bin", box_().container() + ":" + dir + "/all.bin"}).status, 0);
    ASSERT_EQ(engine({"cp", host.path + "/a.txt", box_().container() + ":" + dir + "/a.txt"}).status, 0);

    auto r = tavrin({"cat", box, dir + "/all.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), bytes.size());
    EXPECT_TRUE(r.out == bytes);

    r = tavrin({"files", box, dir + "/a.txt"});
    EXPECT_EQ(r.out, "a\n");
    r = tavrin({"--json", "files", box, dir + "/a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\"a\\n\"\n");
    // In JSON, bytes that are not text are replaced and the document stays valid.
    r = tavrin({"--json", "cat", box, dir + "/all.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text(boost::json::parse(r.out).as_string());
    EXPECT_EQ(text.substr(0, 128), bytes.substr(0, 128));
    EXPECT_EQ(text.substr(128, 3), "\xef\xbf\xbd");
}

TEST_F(Files, BigAndEndlessFilesFlowThrough) {
    // About 100 MB with the tool held to 64 MiB: every byte comes out.
    std::string big = "/tmp/" + unique_name("big");
    ASSERT_EQ(box_().sh("seq 1 12000000 > " + big).status, 0);
    temp_dir files;
    std::string out_path = files.path + "/out", err_path = files.path + "/err";
    auto r = run_tool_held({"cat", box, big}, home.path, 64, out_path, err_path);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << slurp(err_path);
    EXPECT_EQ(slurp(err_path), "");
    EXPECT_EQ(run_cmd({"md5sum", out_path}).out.substr(0, 32),
              box_().sh("md5sum " + big + "; rm -f " + big).out.substr(0, 32));

    // A file without end, to a reader that stops after a few bytes: the run
    // ends as for any closed output, status 0 and no message.
    r = run_cmd({"bash", "-c", "\"$0\" cat \"$1\" /dev/zero | head -c 10 | wc -c; echo \"${PIPESTATUS[0]}\"",
                 TAVRIN_BIN, box},
                {.home = home.path, .timeout_ms = 60000});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "10\n0\n");
    EXPECT_EQ(r.err, "");
    // The engine keeps the box's cat running, as its own exec in a pipeline
    // does; this test ends it.
    box_().sh("ps -o pid,args | grep '[c]at /dev/zero' | while read p rest; do kill $p; done");
}

TEST_F(Files, MissingAndUnreadablePathsFail) {
    auto r = tavrin({"files", box, "/tmp/no/such/path"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such path in the box: '/tmp/no/such/path'\n");
    EXPECT_EQ(r.out, "");

    // It exists but reading fails: the message is cat's own error, trimmed.
    auto direct = engine({"exec", box_().container(), "cat", "/proc/self/mem"});
    ASSERT_NE(direct.status, 0);
    std::string reason = direct.err;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    ASSERT_NE(reason, "");
    r = tavrin({"cat", box, "/proc/self/mem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: " + reason + "\n");
    EXPECT_EQ(r.out, "");

    r = tavrin({"files"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing box name"), std::string::npos) << r.err;
    r = tavrin({"files", "nobox-here"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("no such box 'nobox-here'"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tavrin::test
