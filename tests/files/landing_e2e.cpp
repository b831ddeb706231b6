// A pull lands whole or not at all, and only under the name the user gave:
// a box that swaps the item for a link while it is copied, a destination that
// is a link, a pull interrupted halfway and one that meets a full disk.
#include "exec/box_fixture.h"

#include "support/tool.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Entry names of a host folder, sorted.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool has_staging(const std::string& dir) {
    for (const std::string& name : names_in(dir))
        if (name.starts_with(".tavrin-pull")) return true;
    return false;
}

// A failure says why in one line of words: no engine structure, no empty reason.
void expect_worded(const tool_result& r) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("copier."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("{"), std::string::npos) << r.err;
    EXPECT_FALSE(r.err.ends_with(": \n")) << r.err;
}

class Landing : public shared_box_test {
protected:
    static void SetUpTestSuite() { make_shared_box("land"); }
    void SetUp() override {
        shared_box_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dir = "/tmp/" + unique_name("l");
        ASSERT_EQ(shared_->sh("mkdir -p " + dir).status, 0);
    }
    void TearDown() override {
        if (shared_ && shared_->made) shared_->sh("rm -rf " + dir);
    }
    tool_result at(Words args) { return run_tool(args, {.home = home.path, .cwd = work.path}); }
    const live_box& box_() const { return *shared_; }

    temp_dir work;
    std::string dir;
};

// The box swaps its item between a file and a link to another file as fast
// as it can while the pulls run one after another: a pull may fail, but
// never writes the link target's name (a file of the user's), and a pull
// that succeeds leaves the item under the name asked for.
TEST_F(Landing, AnItemSwappedForALinkNeverWritesAnotherName) {
    const std::string sw = dir + "/sw";
    ASSERT_EQ(box_().sh("mkdir -p " + sw + " " + dir + "/t && echo EVIL > " + dir + "/t/victim && echo data > " +
                        sw + "/f0 && echo data > " + sw + "/r").status, 0);
    // Bounded in time, and ended by its pid when the pulls are done.
    const std::string loop = "cd " + sw + " && while :; do cp f0 r.f; mv -f r.f r; ln -sfn " + dir +
                             "/t/victim r.l; mv -fT r.l r; done";
    ASSERT_EQ(box_().sh("(echo $$ > " + dir + "/pid; exec timeout 600 sh -c '" + loop +
                        "') </dev/null >/dev/null 2>&1 &").status, 0);
    // Four pulls at a time, each into a folder of its own that holds two
    // files of the user's: 100 pulls in all.
    constexpr int kAtOnce = 4;
    std::vector<Words> runs;
    for (int k = 0; k < kAtOnce; ++k) {
        const std::string dst = work.path + "/dst" + std::to_string(k);
        spit(dst + "/victim", "mine\n");
        spit(dst + "/.bashrc", "mine\n");
        runs.push_back({"pull", box, sw + "/r", "dst" + std::to_string(k) + "/"});
    }
    int landed = 0;
    for (int round = 0; round < 100 / kAtOnce; ++round) {
        SCOPED_TRACE(round);
        std::vector<tool_result> results = run_tools_at_once(runs, {.home = home.path, .cwd = work.path});
        for (int k = 0; k < kAtOnce; ++k) {
            const tool_result& r = results[k];
            const std::string dst = work.path + "/dst" + std::to_string(k);
            std::vector<std::string> names = names_in(dst);
            const bool r_there = std::find(names.begin(), names.end(), "r") != names.end();
            if (r_there) names.erase(std::find(names.begin(), names.end(), "r"));
            ASSERT_EQ(names, (std::vector<std::string>{".bashrc", "victim"})) << r.err;
            ASSERT_EQ(slurp(dst + "/victim"), "mine\n") << r.err;
            ASSERT_EQ(slurp(dst + "/.bashrc"), "mine\n");
            if (r.status == 0) {
                ++landed;
                EXPECT_TRUE(r_there);
            } else {
                EXPECT_EQ(r.status, 1);
                expect_worded(r);
            }
            if (r_there) fs::remove(dst + "/r");
        }
    }
    box_().sh("kill $(cat " + dir + "/pid) 2>/dev/null; pkill -P $(cat " + dir + "/pid) 2>/dev/null; true");
    EXPECT_GT(landed, 0);
}

// One rule for a destination that is a link: a link to a folder is the
// folder; a link to a file and a dangling link are replaced by the item,
// their targets untouched and never made.
TEST_F(Landing, ADestinationLinkIsAFolderOrIsReplaced) {
    ASSERT_EQ(box_().sh("cd " + dir + " && echo box > notes.txt && mkdir -p tree && echo b > tree/b").status, 0);
    spit(work.path + "/victim", "mine\n");
    fs::create_directories(work.path + "/folder");
    struct Case {
        std::string item;    // in the box folder
        std::string target;  // of the link L-<n> here
        std::string landed;  // where the item is afterwards, relative to work; empty: the link's place
    };
    const Case cases[] = {
        {"notes.txt", "victim", ""},
        {"notes.txt", "missing/dangling", ""},
        {"notes.txt", "folder", "folder/notes.txt"},
        {"tree", "victim", ""},
        {"tree", "missing/dangling", ""},
        {"tree", "folder", "folder/tree"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string link = "L-" + std::to_string(n++);
        SCOPED_TRACE(c.item + " onto a link to " + c.target);
        fs::create_symlink(c.target, work.path + "/" + link);
        tool_result r = at({"pull", box, dir + "/" + c.item, link});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string landed = work.path + "/" + (c.landed.empty() ? link : c.landed);
        EXPECT_FALSE(fs::is_symlink(landed));
        EXPECT_EQ(slurp(c.item == "tree" ? landed + "/b" : landed), c.item == "tree" ? "b\n" : "box\n");
        if (!c.landed.empty()) {
            EXPECT_TRUE(fs::is_symlink(work.path + "/" + link));
        }
    }
    EXPECT_EQ(slurp(work.path + "/victim"), "mine\n");
    EXPECT_FALSE(fs::exists(work.path + "/missing"));
    EXPECT_FALSE(has_staging(work.path));
    EXPECT_FALSE(has_staging(work.path + "/folder"));
}

// Interrupted while the engine copies, a pull leaves the old file (or, when
// the signal comes too late, the whole new one), and its private folder goes.
TEST_F(Landing, AnInterruptedPullLeavesTheOldFile) {
    constexpr uintmax_t kBig = 400u << 20;
    ASSERT_EQ(box_().sh("head -c " + std::to_string(kBig) + " /dev/zero > " + dir + "/big").status, 0);
    const std::string got = work.path + "/got";
    spit(got, "old\n");
    // Copying has begun when the destination or a private folder beside it
    // holds some of the new bytes.
    auto copying = [&] {
        if (fs::file_size(got) != 4) return true;
        for (const std::string& name : names_in(work.path)) {
            if (!name.starts_with(".tavrin-pull")) continue;
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(work.path + "/" + name, ec))
                if (e.is_regular_file(ec) && e.file_size(ec) > 0) return true;
        }
        return false;
    };
    started_tool pull({"pull", box, dir + "/big", "got"}, {.home = home.path, .cwd = work.path});
    ASSERT_TRUE(wait_until(copying, 300000, 5));
    pull.signal(SIGINT);
    ASSERT_TRUE(pull.wait(300000));
    const uintmax_t size = fs::file_size(got);
    EXPECT_TRUE(size == kBig || slurp(got) == "old\n") << size;
    EXPECT_EQ(names_in(work.path), std::vector<std::string>{"got"});
    box_().sh("rm -f " + dir + "/big");
}

// A destination on a disk too small for the item: the pull fails in words
// and the old file stays as it was, with nothing beside it.
TEST_F(Landing, AFullDiskLeavesTheOldFile) {
    ASSERT_EQ(box_().sh("head -c 20000000 /dev/zero > " + dir + "/big").status, 0);
    const std::string small = work.path + "/small";
    fs::create_directories(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m"), 0) << "mount: " << errno;
    struct unmount {
        std::string path;
        ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmounted{small};
    spit(small + "/got", "old\n");
    tool_result r = at({"pull", box, dir + "/big", "small/got"});
    EXPECT_EQ(r.status, 1) << r.err;
    expect_worded(r);
    ASSERT_EQ(fs::file_size(small + "/got"), 4u);
    EXPECT_EQ(slurp(small + "/got"), "old\n");
    EXPECT_EQ(names_in(small), std::vector<std::string>{"got"});
    box_().sh("rm -f " + dir + "/big");
}

}  // namespace
}  // namespace tavrin::test
