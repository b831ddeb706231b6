// A pull lands whole or not at all, and only under the name the user gave:
// a box that swaps the item for a link while it is copied, a destination that
// is a link, a pull interrupted halfway and one that meets a full disk.
#include "exec/box_fixture.h"

#include "boxes/gated_engine.h"

#include "support/tool.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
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
    // Never the tool's private folders.
    EXPECT_EQ(r.err.find(".tavrin-pull"), std::string::npos) << r.err;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every entry under a folder with its bytes (links as their targets), sorted.
std::vector<std::string> tree_lines(const std::string& root) {
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root).string();
        if (e.is_symlink()) lines.push_back(rel + " -> " + fs::read_symlink(e.path()).string());
        else if (e.is_directory()) lines.push_back(rel + "/");
        else lines.push_back(rel + ": " + slurp(e.path().string()));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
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

// The box swaps its item for another kind (a file, a folder, a link to a file
// of the box's, a link to a folder of the box's) between the pull's look at it
// and the engine's copy of it: the copy (or, for a link podman's copy would
// follow, the read of the link) waits at a gate while the box swaps, so every
// run meets the moment. A pull may fail, in words, but never writes a name
// other than the one asked for, nor through a file of the user's, and one
// that succeeds leaves the item under that name.
TEST_F(Landing, AnItemSwappedBetweenTheLookAndTheCopyNeverWritesAnotherName) {
    gated_engine gate;
    ASSERT_TRUE(gate.ready);
    ASSERT_EQ(box_().sh("cd " + dir + " && mkdir -p t/sub && echo EVIL > t/victim && echo EVIL > t/sub/victim")
                  .status,
              0);
    // How each kind of item is made as `r` in the current folder of the box.
    const std::map<std::string, std::string> make = {
        {"file", "echo data > r"},
        {"folder", "mkdir r && echo data > r/victim"},
        {"link", "ln -s " + dir + "/t/victim r"},
        {"folder link", "ln -s " + dir + "/t/sub r"},
    };
    const std::pair<std::string, std::string> swaps[] = {
        {"file", "link"},          {"link", "file"},          {"folder", "folder link"},
        {"folder link", "folder"}, {"file", "folder link"},   {"folder", "link"},
        {"link", "folder link"},
    };
    const bool podman = engine_name() == "podman";
    int n = 0;
    for (const auto& [before, after] : swaps) {
        SCOPED_TRACE(before + " swapped for a " + after);
        const std::string sw = dir + "/sw" + std::to_string(n);
        const std::string dst = work.path + "/dst" + std::to_string(n++);
        ASSERT_EQ(box_().sh("mkdir -p " + sw + " && cd " + sw + " && " + make.at(before)).status, 0);
        spit(dst + "/victim", "mine\n");
        spit(dst + "/.bashrc", "mine\n");
        // podman reads a link item in the box (the second exec, after the
        // look); everything else is the engine's copy.
        const bool read_link = podman && before.ends_with("link");
        const std::string verb = read_link ? "exec" : "cp";
        gate.close(verb, read_link ? 1 : 0);
        tool_options o = gate.through(home.path);
        o.cwd = work.path;
        background_tool pull({"pull", box, sw + "/r", dst + "/"}, o, work.path + "/out", work.path + "/err");
        ASSERT_TRUE(wait_until([&] { return gate.waiting(verb) || pull.ended(); }, 300000));
        ASSERT_TRUE(gate.waiting(verb)) << slurp(work.path + "/err");
        ASSERT_EQ(box_().sh("cd " + sw + " && rm -rf r && " + make.at(after)).status, 0);
        gate.lift(verb);
        ASSERT_TRUE(wait_until([&] { return pull.ended(); }, 300000));
        tool_result r = pull.result();
        r.err = slurp(work.path + "/err");

        std::vector<std::string> names = names_in(dst);
        const bool r_there = std::find(names.begin(), names.end(), "r") != names.end();
        if (r_there) names.erase(std::find(names.begin(), names.end(), "r"));
        EXPECT_EQ(names, (std::vector<std::string>{".bashrc", "victim"})) << r.err;
        EXPECT_EQ(slurp(dst + "/victim"), "mine\n") << r.err;
        EXPECT_EQ(slurp(dst + "/.bashrc"), "mine\n");
        if (r.status == 0) {
            EXPECT_TRUE(r_there);
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_FALSE(r_there);
            expect_worded(r);
        }
    }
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
    // "tree/" is the folder's contents: into the folder the link leads to.
    const Case cases[] = {
        {"notes.txt", "victim", ""},
        {"notes.txt", "missing/dangling", ""},
        {"notes.txt", "folder", "folder/notes.txt"},
        {"tree", "victim", ""},
        {"tree", "missing/dangling", ""},
        {"tree", "folder", "folder/tree"},
        {"tree/", "folder", "folder"},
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
        const bool tree = c.item.starts_with("tree");
        EXPECT_EQ(slurp(tree ? landed + "/b" : landed), tree ? "b\n" : "box\n");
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
    // The engine's reason, on both engines (podman's list of one error is
    // its one item).
    EXPECT_NE(lower(r.err).find("no space left on device"), std::string::npos) << r.err;
    ASSERT_EQ(fs::file_size(small + "/got"), 4u);
    EXPECT_EQ(slurp(small + "/got"), "old\n");
    EXPECT_EQ(names_in(small), std::vector<std::string>{"got"});
    box_().sh("rm -f " + dir + "/big");
}

// A merge that cannot finish changes nothing: a folder of 50 entries whose
// last (in any order) clashes with the user's entry of the other kind fails
// before any of the 49 others is replaced, here on both engines. The user's
// link to a folder, where the box has a folder, is such an entry (as cp -a
// has it): neither replaced nor written through.
TEST_F(Landing, AClashingMergeChangesNothing) {
    enum class Mine { file, folder, link_to_folder };
    struct Case {
        std::string what;
        std::string box_clash;  // makes "zconf" in the box folder
        Mine host_clash;        // the user's "zconf"
        std::string said;
    };
    const Case cases[] = {
        {"a folder over a file", "mkdir zconf && echo box > zconf/in", Mine::file, "cannot copy a folder over the file"},
        {"a file over a folder", "echo box > zconf", Mine::folder, "cannot copy a file over the folder"},
        {"a folder over a link to a folder", "mkdir zconf && echo box > zconf/in", Mine::link_to_folder,
         "cannot copy a folder over the link"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = dir + "/mg" + std::to_string(n);
        const std::string mine = "mg" + std::to_string(n++);
        ASSERT_EQ(box_().sh("mkdir -p " + from + " && cd " + from + " && for i in $(seq 10 58); do echo box > f$i; "
                            "done && " + c.box_clash).status, 0);
        for (int i = 10; i <= 58; ++i) spit(work.path + "/" + mine + "/f" + std::to_string(i), "host\n");
        const std::string elsewhere = work.path + "/" + mine + "-mine";
        switch (c.host_clash) {
            case Mine::file: spit(work.path + "/" + mine + "/zconf", "host\n"); break;
            case Mine::folder: spit(work.path + "/" + mine + "/zconf/keep", "host\n"); break;
            case Mine::link_to_folder:
                spit(elsewhere + "/keep", "host\n");
                fs::create_symlink("../" + mine + "-mine", work.path + "/" + mine + "/zconf");
                break;
        }
        const std::vector<std::string> before = tree_lines(work.path + "/" + mine);
        tool_result r = at({"pull", box, from + "/", mine});
        EXPECT_EQ(r.status, 1);
        expect_worded(r);
        EXPECT_NE(r.err.find(c.said + " '" + mine + "/zconf'"), std::string::npos) << r.err;
        EXPECT_EQ(tree_lines(work.path + "/" + mine), before);
        EXPECT_EQ(before.size(), c.host_clash == Mine::folder ? 51u : 50u);
        if (c.host_clash == Mine::link_to_folder) {
            EXPECT_EQ(fs::read_symlink(work.path + "/" + mine + "/zconf"), "../" + mine + "-mine");
            EXPECT_EQ(tree_lines(elsewhere), std::vector<std::string>{"keep: host\n"});
        }
        EXPECT_FALSE(has_staging(work.path));
        EXPECT_FALSE(has_staging(work.path + "/" + mine));
    }
    // The user's link two levels down, as a whole folder pulled into its
    // parent meets it: the same.
    ASSERT_EQ(box_().sh("mkdir -p " + dir + "/t/z && echo box > " + dir + "/t/z/f").status, 0);
    spit(work.path + "/mine/keep", "mine\n");
    fs::create_directories(work.path + "/dst/t");
    fs::create_symlink("../../mine", work.path + "/dst/t/z");
    tool_result r = at({"pull", box, dir + "/t", "dst"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot copy a folder over the link 'dst/t/z'"), std::string::npos) << r.err;
    EXPECT_EQ(fs::read_symlink(work.path + "/dst/t/z"), "../../mine");
    EXPECT_EQ(tree_lines(work.path + "/mine"), std::vector<std::string>{"keep: mine\n"});
}

// A folder pulled into a folder that holds an entry of its name merges into
// it, as cp -a and the engines' cp do: the same pull twice gives t/d only;
// the user's own file in it stays, a file of the box replaces its old copy.
TEST_F(Landing, AFolderPulledAgainMergesIntoItsName) {
    ASSERT_EQ(box_().sh("mkdir -p " + dir + "/d/sub && echo one > " + dir + "/d/f && echo s > " + dir + "/d/sub/s")
                  .status, 0);
    for (const std::string dest : {"t/", "t", "t/."}) {
        SCOPED_TRACE(dest);
        fs::remove_all(work.path + "/t");
        fs::create_directories(work.path + "/t");
        ASSERT_EQ(at({"pull", box, dir + "/d", dest}).status, 0);
        spit(work.path + "/t/d/mine", "mine\n");
        ASSERT_EQ(box_().sh("echo two > " + dir + "/d/f").status, 0);
        tool_result r = at({"pull", box, dir + "/d", dest});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tree_lines(work.path + "/t"),
                  (std::vector<std::string>{"d/", "d/f: two\n", "d/mine: mine\n", "d/sub/", "d/sub/s: s\n"}));
        ASSERT_EQ(box_().sh("echo one > " + dir + "/d/f").status, 0);
    }
}

// Only what a pull of the tool made is swept: the exact name form, a folder
// owned by the user, mode 0700, not locked. Everything else of a like name is
// the user's and stays as it was, contents included.
TEST_F(Landing, TheSweepTakesOnlyThePullsOwnFolders) {
    ASSERT_EQ(box_().sh("echo box > " + dir + "/item").status, 0);
    const std::string w = work.path;
    struct LookAlike {
        std::string name;
        std::function<void(const std::string&)> make;
        bool swept;
    };
    auto folder = [](unsigned mode, bool with_file) {
        return [mode, with_file](const std::string& path) {
            fs::create_directories(path);
            if (with_file) spit(path + "/important.txt", "keep\n");
            ::chmod(path.c_str(), mode);
        };
    };
    auto old = [](std::function<void(const std::string&)> make) {
        return [make](const std::string& path) {
            make(path);
            struct utimbuf t {1577836800, 1577836800};  // 2020
            ::utime(path.c_str(), &t);
        };
    };
    const LookAlike cases[] = {
        {".tavrin-pull-x", folder(0755, true), false},                      // a user's folder with files
        {".tavrin-pull-", folder(0700, false), false},                      // an empty one, no tag
        {".tavrin-pull-0123456789abcdef", folder(0500, true), false},       // a read-only tree
        {".tavrin-pulling-mine", old(folder(0700, true)), false},           // an old one of another form
        {".tavrin-pull-00112233445566aa", folder(0755, true), false},       // the form, but not 0700
        {".tavrin-pull-00112233445566AA", folder(0700, true), false},       // not the tool's hex
        {".tavrin-pull-fedcba9876543210",                                   // a link named like one
         [&](const std::string& path) {
             folder(0700, true)(w + "/linked");
             fs::create_symlink(w + "/linked", path);
         },
         false},
        {".tavrin-pull-aaaaaaaaaaaaaaaa", folder(0700, true), true},        // a killed pull's
        {".tavrin-pulling-bbbbbbbbbbbbbbbb", old(folder(0700, true)), true},  // a pull killed while making it
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> kept;
    for (const LookAlike& c : cases) c.make(w + "/" + c.name);
    for (const LookAlike& c : cases)
        if (!c.swept) kept.emplace_back(c.name, fs::is_symlink(w + "/" + c.name) ? std::vector<std::string>{}
                                                                                  : tree_lines(w + "/" + c.name));
    tool_result r = at({"pull", box, dir + "/item", "got"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(w + "/got"), "box\n");
    for (const LookAlike& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(w + "/" + c.name)), !c.swept);
    }
    for (const auto& [name, lines] : kept) {
        SCOPED_TRACE(name);
        if (!fs::is_symlink(w + "/" + name)) {
            EXPECT_EQ(tree_lines(w + "/" + name), lines);
        }
    }
    EXPECT_EQ(slurp(w + "/.tavrin-pull-x/important.txt"), "keep\n");
    EXPECT_EQ(slurp(w + "/linked/important.txt"), "keep\n");
    ::chmod((w + "/.tavrin-pull-0123456789abcdef").c_str(), 0700);
}

// A destination under a file is named as the user wrote it, never as the
// tool's private folder, and nothing is made.
TEST_F(Landing, ADestinationUnderAFileIsNamed) {
    ASSERT_EQ(box_().sh("mkdir -p " + dir + "/d && echo box > " + dir + "/d/f").status, 0);
    spit(work.path + "/afile", "mine\n");
    for (const std::string& item : {dir + "/d", dir + "/d/f"}) {
        for (const std::string dest : {"afile/x", "afile/", "afile/x/y"}) {
            SCOPED_TRACE(item + " to " + dest);
            tool_result r = at({"pull", box, item, dest});
            EXPECT_EQ(r.status, 1);
            expect_worded(r);
            EXPECT_NE(r.err.find("pull failed: 'afile' is not a folder"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(slurp(work.path + "/afile"), "mine\n");
    EXPECT_EQ(names_in(work.path), std::vector<std::string>{"afile"});
}

}  // namespace
}  // namespace tavrin::test
