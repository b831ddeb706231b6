// A push lands whole in the box: the engine's copy writes a private name
// beside the destination and a rename in the box puts it in place. So an
// interrupted push leaves the box's old file or the whole new one, a merge
// that cannot finish changes nothing, a folder pushed again merges into the
// one of its name, and only leftovers of the tool's own are swept.
#include "exec/box_fixture.h"

#include "support/tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

class PushLanding : public shared_box_test {
protected:
    static void SetUpTestSuite() { make_shared_box("pland"); }
    void SetUp() override {
        shared_box_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dir = "/tmp/" + unique_name("p");
        ASSERT_EQ(shared_->sh("mkdir -p " + dir).status, 0);
    }
    void TearDown() override {
        if (shared_ && shared_->made) shared_->sh("rm -rf " + dir);
    }
    tool_result at(Words args) { return run_tool(args, {.home = home.path, .cwd = work.path}); }
    // The box command's output; the test fails when it does.
    std::string in_box(const std::string& line) {
        tool_result r = shared_->sh(line);
        EXPECT_EQ(r.status, 0) << line << ": " << r.err;
        return r.out;
    }
    // The private names in a box folder (none once a push has ended).
    std::string private_names(const std::string& folder) {
        return in_box("ls -A " + folder + " | grep '^\\.tavrin-push' || true");
    }

    temp_dir work;
    std::string dir;
};

// The bytes' digest of a host file.
std::string host_md5(const std::string& path) {
    tool_result r = run_cmd({"md5sum", path});
    return r.out.substr(0, r.out.find(' '));
}

// Pushes of a big file over a box file, each interrupted at a random moment
// between its start and a little after a whole push's time: the box holds the
// old file or the whole new one, and no private name stays.
TEST_F(PushLanding, AnInterruptedPushLeavesTheOldFileOrTheWholeNewOne) {
    constexpr int kMiB = 120;
    const std::string big = work.path + "/big";
    ASSERT_EQ(run_cmd({"sh", "-c", "head -c " + std::to_string(kMiB) + "M /dev/urandom > " + big}).status, 0);
    const std::string want = host_md5(big);
    const std::string target = dir + "/big";
    // One whole push first: its time sets the range of the interrupts.
    in_box("echo old > " + target);
    auto start = std::chrono::steady_clock::now();
    tool_result whole = at({"push", box, "big", target});
    const int64_t took = ms_since(start);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(in_box("md5sum " + target + " | cut -d' ' -f1"), want + "\n");

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int64_t> when(0, took + took / 4);
    int old_seen = 0, new_seen = 0;
    for (int round = 0; round < 4; ++round) {
        const int64_t wait_ms = when(random);
        SCOPED_TRACE("interrupted after " + std::to_string(wait_ms) + " ms of " + std::to_string(took));
        in_box("echo old > " + target);
        {
            started_tool push({"push", box, "big", target}, {.home = home.path, .cwd = work.path});
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            push.signal(SIGINT);
            ASSERT_TRUE(push.wait(120000));
        }
        // The private name goes by a removal the interrupt left behind.
        EXPECT_TRUE(wait_until([&] { return private_names(dir).empty(); }, 60000, 200)) << private_names(dir);
        const std::string got = in_box("md5sum " + target + " | cut -d' ' -f1; cat " + target + " | head -c 4");
        if (got.starts_with(want)) {
            ++new_seen;
        } else {
            EXPECT_EQ(in_box("cat " + target), "old\n");
            ++old_seen;
        }
        EXPECT_EQ(in_box("ls -A " + dir), "big\n");
    }
    RecordProperty("old", old_seen);
    RecordProperty("new", new_seen);
}

// A push that clashes (a folder over a box file, a file over a box folder)
// fails before any of the 49 other entries is replaced.
TEST_F(PushLanding, AClashingMergeChangesNothing) {
    struct Case {
        std::string what;
        bool host_clash_dir;  // the pushed "zconf" is a folder (the box's a file)
        std::string said;
    };
    const Case cases[] = {{"a folder over a file", true, "cannot copy a folder over the file"},
                          {"a file over a folder", false, "cannot copy a file over the folder"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "mg" + std::to_string(n++);
        for (int i = 10; i <= 58; ++i) spit(work.path + "/" + name + "/f" + std::to_string(i), "host\n");
        if (c.host_clash_dir) spit(work.path + "/" + name + "/zconf/in", "host\n");
        else spit(work.path + "/" + name + "/zconf", "host\n");
        const std::string there = dir + "/" + name;
        in_box("mkdir -p " + there + " && cd " + there + " && for i in $(seq 10 58); do echo box > f$i; done && " +
               (c.host_clash_dir ? "echo box > zconf" : "mkdir zconf && echo box > zconf/in"));
        const std::string before = in_box("cd " + there + " && find . | sort && cat $(find . -type f | sort)");
        tool_result r = at({"push", box, name, dir});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("push failed: " + c.said + " '" + there + "/zconf'"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(".tavrin-push"), std::string::npos) << r.err;
        EXPECT_EQ(in_box("cd " + there + " && find . | sort && cat $(find . -type f | sort)"), before);
        EXPECT_EQ(private_names(dir), "");
        EXPECT_EQ(private_names(there), "");
    }
}

// A folder pushed again merges into the box folder of its name, as the
// engines' cp does: /d only, never /d/d; also with "/" as the destination.
TEST_F(PushLanding, AFolderPushedAgainMergesIntoItsName) {
    const std::string name = unique_name("d");
    spit(work.path + "/" + name + "/f", "one\n");
    spit(work.path + "/" + name + "/sub/s", "s\n");
    for (const std::string& dest : {dir, dir + "/", std::string("/")}) {
        SCOPED_TRACE(dest);
        const std::string landed = (dest == "/" ? "" : dir) + "/" + name;
        spit(work.path + "/" + name + "/f", "one\n");
        ASSERT_EQ(at({"push", box, name, dest}).status, 0);
        in_box("echo mine > " + landed + "/mine");
        spit(work.path + "/" + name + "/f", "two\n");
        tool_result r = at({"push", box, name, dest});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(in_box("cd " + landed + " && find . | sort && cat f mine sub/s"),
                  ".\n./f\n./mine\n./sub\n./sub/s\ntwo\nmine\ns\n");
        EXPECT_EQ(private_names(dest == "/" ? "/" : dir), "");
        in_box("rm -rf " + landed);
    }
}

// What a push killed outright left (a regular file of a private name whose
// push has ended) goes at the next push there; look-alikes of the user's
// stay as they were: every folder and link, also of the exact name form.
TEST_F(PushLanding, OnlyTheToolsOwnLeftoversAreSwept) {
    in_box("cd " + dir +
           " && mkdir .tavrin-push-x && echo keep > .tavrin-push-x/important.txt"  // a user's folder
           " && mkdir .tavrin-push-"                                               // an empty one
           " && echo keep > .tavrin-push-1-2-notthetoolsform"                      // another form
           " && ln -s .tavrin-push-x .tavrin-push-2-3-0123456789abcdef0"           // a link, a longer tag
           " && mkdir -p .tavrin-push-2147483646-5-0123456789abcdef/in"            // a folder of the form
           " && echo keep > .tavrin-push-2147483646-5-0123456789abcdef/in/f"
           " && ln -s .tavrin-push-x .tavrin-push-2147483644-1-00112233445566aa"   // a link of the form
           " && ln -s nowhere .tavrin-push-2147483643-1-00112233445566bb"          // a dangling one
           " && echo cut > .tavrin-push-2147483645-7-fedcba9876543210");           // a killed push's
    spit(work.path + "/notes.txt", "notes\n");
    tool_result r = at({"push", box, "notes.txt", dir + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(in_box("cd " + dir + " && ls -A | sort && cat .tavrin-push-x/important.txt "
                     ".tavrin-push-2147483646-5-0123456789abcdef/in/f && readlink .tavrin-push-2147483644-1-*"),
              ".tavrin-push-\n.tavrin-push-1-2-notthetoolsform\n.tavrin-push-2-3-0123456789abcdef0\n"
              ".tavrin-push-2147483643-1-00112233445566bb\n.tavrin-push-2147483644-1-00112233445566aa\n"
              ".tavrin-push-2147483646-5-0123456789abcdef\n"
              ".tavrin-push-x\nnotes.txt\nkeep\nkeep\n.tavrin-push-x\n");
}

// A push killed outright while the engine copies leaves at most its private
// name; the next push there removes it and lands whole.
TEST_F(PushLanding, AKilledPushLeavesWhatTheNextRemoves) {
    const std::string big = work.path + "/big";
    ASSERT_EQ(run_cmd({"sh", "-c", "head -c 60M /dev/zero > " + big}).status, 0);
    in_box("echo old > " + dir + "/big");
    {
        started_tool push({"push", box, "big", dir + "/"}, {.home = home.path, .cwd = work.path});
        wait_until([&] { return !private_names(dir).empty(); }, 60000, 20);
        push.signal(SIGKILL);
        ASSERT_TRUE(push.wait(120000));
    }
    // An engine copy the kill orphaned may still be writing.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string size = in_box("wc -c < " + dir + "/big");
    EXPECT_TRUE(size == "4\n" || size == "62914560\n") << size;
    spit(work.path + "/small", "small\n");
    tool_result r = at({"push", box, "small", dir + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(private_names(dir), "");
}

// A box whose user is not root, with a folder on a file system of its own
// (a volume): the engine's copy and the move into place are the box root's,
// so a push lands wherever it did; into the other file system the item is
// copied beside its place first, so it still lands by rename.
TEST_F(PushLanding, ABoxOfAnotherUserAndAMountedFolder) {
    live_box other("pusr", {"--user", "1000:1000", "--tmpfs", "/data/home"});
    ASSERT_TRUE(other.made) << other.error;
    save_record(home.path, record_for(other.name));
    auto in_other = [&](const std::string& line) {
        tool_result r = other.sh(line);
        EXPECT_EQ(r.status, 0) << line << ": " << r.err;
        return r.out;
    };
    ASSERT_EQ(in_other("id -u"), "1000\n");
    ASSERT_NE(in_other("stat -c %d /data"), in_other("stat -c %d /data/home"));
    const std::string mid = work.path + "/mid";
    ASSERT_EQ(run_cmd({"sh", "-c", "head -c 5M /dev/urandom > " + mid}).status, 0);
    const std::string want = host_md5(mid);
    for (int round = 0; round < 2; ++round) {
        tool_result r = at({"push", other.name, "mid", "/data/home"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(in_other("md5sum /data/home/mid | cut -d' ' -f1"), want + "\n");
    }
    const std::string name = unique_name("s");
    spit(work.path + "/" + name + "/f", "one\n");
    for (int round = 0; round < 2; ++round) ASSERT_EQ(at({"push", other.name, name, "/"}).status, 0);
    // Owned as each engine's copy gives it (podman: the box's user).
    EXPECT_EQ(in_other("cd /" + name + " && find . | sort && cat f"), ".\n./f\none\n");
    EXPECT_EQ(in_other("ls -A / /data /data/home | grep -c tavrin-push || true"), "0\n");
    EXPECT_EQ(in_other("ls -A /data/home"), "mid\n");
}

}  // namespace
}  // namespace tavrin::test
