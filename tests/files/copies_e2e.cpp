// Copying between the host and a real box with push, pull and cp: where the
// copies land, what each command prints, the paths that are missing, names
// the engine would misread, the box states that refuse or wake, and which
// commands count as use of the box.
#include "exec/box_fixture.h"

#include "store/records.h"
#include "support/tar_bytes.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// The box's files from the engine itself: every path under `dir`, relative
// and sorted, files with their content after "=".
std::string box_tree_line(const std::string& dir) {
    return "cd '" + dir + "' 2>/dev/null || exit 0; find . -mindepth 1 | sort | "
           "while read -r p; do if [ -f \"$p\" ]; then echo \"$p=$(cat \"$p\")\"; "
           "else echo \"$p\"; fi; done";
}
std::string box_tree(const live_box& b, const std::string& dir) { return b.sh(box_tree_line(dir)).out; }

// The same for several box folders in one engine call, each listing after
// a line "== DIR". A later folder is listed as it is after all the copies.
std::string box_trees(const live_box& b, const std::vector<std::string>& dirs) {
    std::string line;
    for (const std::string& dir : dirs)
        line += "echo '== " + dir + "'; (" + box_tree_line(dir) + ");";
    return b.sh(line).out;
}

// The same listing of a host folder.
std::string host_tree(const std::string& dir) {
    std::vector<std::string> lines;
    if (fs::exists(dir)) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            std::string rel = "./" + fs::relative(e.path(), dir).string();
            if (!e.is_regular_file()) {
                lines.push_back(rel);
                continue;
            }
            std::string content = slurp(e.path().string());
            content.erase(content.find_last_not_of('\n') + 1);  // as the shell's $(cat) does
            lines.push_back(rel + "=" + content);
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

BoxConfig stored(const std::string& home, const std::string& box) {
    return BoxConfig::from_json(boost::json::parse(slurp(box_record_path(home, box))));
}

// One running box per test process; each test has its own state directory,
// a host working folder `work`, and a folder of its own in the box, `dir`.
class Copies : public shared_box_test {
protected:
    static void SetUpTestSuite() { make_shared_box("cpy"); }
    void SetUp() override {
        shared_box_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dir = "/tmp/" + unique_name("t");
        ASSERT_EQ(shared_->sh("mkdir -p " + dir).status, 0);
        spit(work.path + "/notes.txt", "hello\n");
        spit(work.path + "/src/a.txt", "a\n");
        spit(work.path + "/src/sub/b.txt", "b\n");
    }
    // Whatever road a copy took, it kept nothing in the temporary folder.
    void TearDown() override {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp.path)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{}) << "left in TMPDIR";
    }
    // The tool run in the host working folder, with a temporary folder of
    // this test's own.
    tool_result at(Words args) {
        return run_tool(args, {.home = home.path, .env = {"TMPDIR=" + tmp.path}, .cwd = work.path});
    }
    const live_box& box_() const { return *shared_; }

    temp_dir work;
    temp_dir tmp;
    std::string dir;
};

TEST_F(Copies, PushLandsWhereThePathsSay) {
    // A file with the default destination: the box's home.
    std::string name = unique_name("n") + ".txt";
    spit(work.path + "/" + name, "home\n");
    auto r = at({"push", box, name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pushed " + name + " -> " + box + "\n");
    EXPECT_EQ(box_().sh("cat /data/home/" + name).out, "home\n");

    struct Case {
        Words args;  // after "push BOX"
        std::string under;
        std::string tree;
    };
    const Case cases[] = {
        // A directory into an existing directory keeps its own name.
        {{"src", dir}, dir, "./src\n./src/a.txt=a\n./src/sub\n./src/sub/b.txt=b\n"},
        // src/ copies the contents; -p makes the missing destination first.
        {{"src/", dir + "/flat/", "-p"}, dir + "/flat", "./a.txt=a\n./sub\n./sub/b.txt=b\n"},
        // A missing nested folder with --parents: made, then the directory goes into it.
        {{"--parents", "src", dir + "/new/deep"}, dir + "/new",
         "./deep\n./deep/src\n./deep/src/a.txt=a\n./deep/src/sub\n./deep/src/sub/b.txt=b\n"},
        // A file to a new path is that path.
        {{"notes.txt", dir + "/flat/renamed.txt", "--all"}, dir + "/flat",
         "./a.txt=a\n./renamed.txt=hello\n./sub\n./sub/b.txt=b\n"},
        // With -p the destination itself becomes a folder, and the file goes in.
        {{"-p", "notes.txt", dir + "/n/x.txt"}, dir + "/n", "./x.txt\n./x.txt/notes.txt=hello\n"},
    };
    for (const auto& c : cases) {
        Words args{"push", box};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = at(args);
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(box_tree(box_(), c.under), c.tree) << c.args[0];
    }
    // Words past the third are ignored.
    r = at({"push", box, "notes.txt", dir + "/five.txt", "extra", "words"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box_().sh("cat " + dir + "/five.txt").out, "hello\n");
    // Without -p a file to a missing folder fails with the engine's reason.
    r = at({"push", box, "notes.txt", dir + "/missing/x.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("push failed: "), std::string::npos) << r.err;

    r = at({"--json", "push", box, "./notes.txt", dir + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"pushed\":\"./notes.txt\"}\n");
    EXPECT_EQ(box_().sh("cat " + dir + "/notes.txt").out, "hello\n");
}

TEST_F(Copies, PullLandsWhereThePathsSay) {
    ASSERT_EQ(box_().sh("cd " + dir + " && echo log > out.log && mkdir -p d/sub && echo x > d/x.txt && "
                        "echo y > d/sub/y.txt").status, 0);
    fs::create_directories(work.path + "/existing");
    struct Case {
        Words args;  // after "pull BOX"
        std::string under;  // host folder, relative to work
        std::string tree;
    };
    const Case cases[] = {
        {{dir + "/out.log"}, "", ""},  // checked below
        {{dir + "/d", "existing"}, "existing", "./d\n./d/sub\n./d/sub/y.txt=y\n./d/x.txt=x\n"},
        {{dir + "/d", "new/nested/path"}, "new", "./nested\n./nested/path\n./nested/path/sub\n"
                                                 "./nested/path/sub/y.txt=y\n./nested/path/x.txt=x\n"},
        {{dir + "/d/", "contents"}, "contents", "./sub\n./sub/y.txt=y\n./x.txt=x\n"},
        {{dir + "/out.log", "logs/today/out.log"}, "logs", "./today\n./today/out.log=log\n"},
    };
    for (const auto& c : cases) {
        Words args{"pull", box};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = at(args);
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "pulled " + box + ":" + c.args[0] + "\n");
        if (!c.under.empty()) { EXPECT_EQ(host_tree(work.path + "/" + c.under), c.tree) << c.args[0]; }
    }
    EXPECT_EQ(slurp(work.path + "/out.log"), "log\n");

    auto r = at({"--json", "pull", box, dir + "/out.log", "j.log"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"pulled\":\"" + dir + "/out.log\"}\n");
    EXPECT_EQ(slurp(work.path + "/j.log"), "log\n");
}

TEST_F(Copies, MissingPathsFailBeforeAnythingIsMade) {
    // Missing on the host: nothing runs in the box, so -p made no folder.
    auto r = at({"push", box, "-p", "gone/", dir + "/never"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such file or directory 'gone/'\n");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(box_().sh("test -e " + dir + "/never").status, 0);

    // Missing in the box: no host folder made.
    r = at({"pull", box, dir + "/nope", "out/deep/x"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such path in the box: '" + dir + "/nope'\n");
    EXPECT_FALSE(fs::exists(work.path + "/out"));

    // A missing word is a usage error after the gate.
    r = at({"pull", box});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing remote path"), std::string::npos) << r.err;
    r = at({"push"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing box name"), std::string::npos) << r.err;
    r = at({"push", "nobox-here", "notes.txt"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("no such box 'nobox-here'"), std::string::npos) << r.err;
}

TEST_F(Copies, HostNamesTheEngineWouldMisreadAreKept) {
    // A host file named a:b is a file, not a container "a".
    spit(work.path + "/a:b", "colon\n");
    auto r = at({"push", box, "a:b", dir + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pushed a:b -> " + box + "\n");
    EXPECT_EQ(box_().sh("cat '" + dir + "/a:b'").out, "colon\n");

    ASSERT_EQ(box_().sh("printf 'raw\\001bytes' > " + dir + "/f").status, 0);
    fs::create_directories(work.path + "/out");
    r = at({"pull", box, dir + "/f", "out/c:d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(work.path + "/out/c:d"), "raw\001bytes");
    r = at({"pull", box, dir + "/f", "c:d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(work.path + "/c:d"), "raw\001bytes");

    // "-" is a host file of that name, never the engine's tar stream on our output.
    r = at({"pull", box, dir + "/f", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pulled " + box + ":" + dir + "/f\n");
    EXPECT_EQ(slurp(work.path + "/-"), "raw\001bytes");
}

// A name holding a pattern character is that one name, never a pattern:
// with a1 and a2 beside it, only the named item crosses, either way, into a
// folder or to a new name.
TEST_F(Copies, NamesWithPatternCharactersAreOneName) {
    for (const std::string& name : std::vector<std::string>{"a*", "a?", "[ab]"}) {
        SCOPED_TRACE(name);
        const std::string sub = dir + "/" + unique_name("g");
        ASSERT_EQ(box_().sh("mkdir -p " + sub + "/in " + sub + "/fold " + sub + "/src '" + sub + "/dsrc/" + name +
                            "' && cd " + sub + "/src && echo one > a1 && echo two > a2 && echo b > b && echo named > '" +
                            name + "' && echo x > '../dsrc/" + name + "/x' && cp a1 a2 ../dsrc/").status, 0);
        const std::string rel = unique_name("h");
        const std::string here = work.path + "/" + rel;
        for (const std::string& f : std::vector<std::string>{"a1", "a2", "b", "folder/a1"}) spit(here + "/" + f, f + "\n");
        spit(here + "/" + name, "named\n");
        spit(here + "/folder/" + name + "/inner", "deep\n");

        struct Case {
            Words args;
            std::string under;  // a box folder, or a host folder under work (pulls)
            std::string tree;
            bool pull;
        };
        const Case cases[] = {
            {{"push", box, rel + "/" + name, sub + "/in"}, sub + "/in", "./" + name + "=named\n", false},
            {{"push", box, rel + "/" + name, sub + "/in/renamed"}, sub + "/in",
             "./" + name + "=named\n./renamed=named\n", false},
            {{"cp", rel + "/folder/" + name, box + ":" + sub + "/fold/"}, sub + "/fold",
             "./" + name + "\n./" + name + "/inner=deep\n", false},
            {{"pull", box, sub + "/src/" + name, "out1/"}, "out1", "./" + name + "=named\n", true},
            {{"cp", box + ":" + sub + "/src/" + name, "out2/copy"}, "out2", "./copy=named\n", true},
            {{"pull", box, sub + "/dsrc/" + name, "out3"}, "out3", "./" + name + "\n./" + name + "/x=x\n", true},
        };
        for (const std::string& out : std::vector<std::string>{"out1", "out2", "out3"}) fs::create_directories(work.path + "/" + out);
        // The box's folders are listed once the copies are done, in one
        // call: a folder two pushes fill in turn holds what the second case
        // names, the first one's item among it.
        std::vector<std::string> box_folders, box_wanted;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2] + " " + c.args.back());
            auto r = at(c.args);
            EXPECT_EQ(r.status, 0) << r.err;
            if (c.pull) {
                EXPECT_EQ(host_tree(work.path + "/" + c.under), c.tree);
                continue;
            }
            if (box_folders.empty() || box_folders.back() != c.under) {
                box_folders.push_back(c.under);
                box_wanted.emplace_back();
            }
            box_wanted.back() = c.tree;
        }
        std::string wanted;
        for (size_t i = 0; i < box_folders.size(); ++i) wanted += "== " + box_folders[i] + "\n" + box_wanted[i];
        EXPECT_EQ(box_trees(box_(), box_folders), wanted);
        for (const std::string& out : std::vector<std::string>{"out1", "out2", "out3"}) fs::remove_all(work.path + "/" + out);
    }
}

// Every part of a path is one name, in a folder as in the last name: with a
// folder beside it that the name would match as a pattern (a backslash read
// as an escape), only the named one is read or written, either way.
TEST_F(Copies, PatternCharactersAndBackslashesAnywhereAreText) {
    struct Name {
        std::string name, decoy;
    };
    for (const Name& n : std::vector<Name>{{"g[1]", "g1"}, {"h*?", "hxy"}, {"b\\s", "bs"}}) {
        SCOPED_TRACE(n.name);
        const std::string sub = dir + "/" + unique_name("p");
        const std::string rel = unique_name("h");
        ASSERT_EQ(box_().sh("mkdir -p '" + sub + "/" + n.name + "' '" + sub + "/" + n.decoy + "' " + sub + "/in && echo right > '" +
                            sub + "/" + n.name + "/f' && echo WRONG > '" + sub + "/" + n.decoy + "/f'").status, 0);
        spit(work.path + "/" + rel + "/" + n.name + "/f", "right\n");
        spit(work.path + "/" + rel + "/" + n.decoy + "/f", "WRONG\n");
        fs::create_directories(work.path + "/" + rel + "/out");

        const std::string B = sub + "/", H = rel + "/";
        struct Case {
            Words args;
            std::string landed;  // a box path, or a host path under work
            std::string content;
            std::string absent;  // where a pattern would have put it, when not the same as for the source
            bool on_host;
        };
        const Case cases[] = {
            {{"push", box, H + n.name + "/f", B + "in/pushed"}, B + "in/pushed", "right\n", "", false},
            {{"push", box, H + n.name, B + "in"}, B + "in/" + n.name + "/f", "right\n", "", false},
            {{"cp", H + n.name + "/", box + ":" + B + "in/"}, B + "in/f", "right\n", "", false},
            {{"pull", box, B + n.name + "/f", H + "out/pulled"}, H + "out/pulled", "right\n", "", true},
            {{"pull", box, B + n.name, H + "out"}, H + "out/" + n.name + "/f", "right\n", "", true},
            {{"cp", box + ":" + B + n.name + "/.", H + "out/flat"}, H + "out/flat/f", "right\n", "", true},
            // The destination's own folder holds the name, on either side.
            {{"push", box, H + n.decoy + "/f", B + n.name + "/g"}, B + n.name + "/g", "WRONG\n", B + n.decoy + "/g", false},
            {{"pull", box, B + n.decoy + "/f", H + n.name + "/g"}, H + n.name + "/g", "WRONG\n", H + n.decoy + "/g", true},
        };
        // What landed in the box is read once all the copies are done, in
        // one call: each case's section of the listing, "== landed", the
        // file's content, and a line when the pattern's place is taken.
        std::string box_check, box_wanted;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2] + " " + c.args.back());
            auto r = at(c.args);
            ASSERT_EQ(r.status, 0) << r.err;
            if (c.on_host) {
                EXPECT_EQ(slurp(work.path + "/" + c.landed), c.content);
                if (!c.absent.empty()) { EXPECT_FALSE(fs::exists(work.path + "/" + c.absent)); }
            } else {
                box_check += "echo '== " + c.landed + "'; cat '" + c.landed + "';";
                if (!c.absent.empty()) box_check += " test -e '" + c.absent + "' && echo 'ALSO AT " + c.absent + "';";
                box_wanted += "== " + c.landed + "\n" + c.content;
            }
        }
        EXPECT_EQ(box_().sh(box_check).out, box_wanted);
    }
}

// A link in the box crosses as the link itself, on every engine: a link a
// program in the box planted never puts its target's content over a host
// file, nor lands under the target's name. A link whose target is missing is
// still there to copy.
TEST_F(Copies, BoxLinksArePulledAsLinks) {
    const std::string sub = dir + "/" + unique_name("l");
    ASSERT_EQ(box_().sh("mkdir -p " + sub + "/d && cd " + sub + " && echo 'echo PWNED' > .bashrc && ln -s " + sub +
                        "/.bashrc out.log && ln -s /etc/hostname host.log && ln -s d dlink && ln -s /no/such/target gone && "
                        "ln -s missing 'g[1]'").status, 0);
    spit(work.path + "/.bashrc", "mine\n");
    spit(work.path + "/hostname", "mine\n");
    spit(work.path + "/host.log", "old\n");  // a file of the link's own name is replaced
    struct Case {
        Words args;
        std::string landed, target;
    };
    const Case cases[] = {
        {{"pull", box, sub + "/out.log"}, "out.log", sub + "/.bashrc"},
        {{"cp", box + ":" + sub + "/host.log", "./"}, "host.log", "/etc/hostname"},
        {{"pull", box, sub + "/out.log", "renamed"}, "renamed", sub + "/.bashrc"},
        {{"pull", box, sub + "/dlink", "."}, "dlink", "d"},
        {{"pull", box, sub + "/gone"}, "gone", "/no/such/target"},
        {{"cp", box + ":" + sub + "/gone", "renamed-gone"}, "renamed-gone", "/no/such/target"},
        {{"pull", box, sub + "/g[1]", "."}, "g[1]", "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.landed);
        auto r = at(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const fs::path landed = work.path + "/" + c.landed;
        ASSERT_TRUE(fs::is_symlink(landed));
        EXPECT_EQ(fs::read_symlink(landed).string(), c.target);
    }
    EXPECT_EQ(slurp(work.path + "/.bashrc"), "mine\n");
    EXPECT_EQ(slurp(work.path + "/hostname"), "mine\n");
    EXPECT_FALSE(fs::exists(work.path + "/d"));
    // The contents of a dangling link are still nothing to pull.
    auto r = at({"pull", box, sub + "/gone/", "x"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_FALSE(fs::exists(work.path + "/x"));
}

// Whatever a box's own programs write when a copy asks them for an item,
// nothing lands here but the item: a stream that names a file beside it
// (the user's .bashrc in the destination folder) is refused before the
// file is written.
TEST_F(Copies, AHostileBoxStreamWritesNothingBesideTheItem) {
    const std::string sub = dir + "/" + unique_name("e");
    const std::string stream = tar_member("g[1]/", '5') + tar_member("g[1]/f", '0', "right\n") +
                               tar_member(".bashrc", '0', "echo PWNED\n") + tar_end();
    spit(work.path + "/evil.tar", stream);
    ASSERT_EQ(box_().sh("mkdir -p '" + sub + "/g[1]' /usr/local/bin && echo right > '" + sub + "/g[1]/f'").status, 0);
    auto r = at({"push", box, "evil.tar", sub + "/evil.tar"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove(work.path + "/evil.tar");
    // The box's tar, whatever it is asked, answers with that stream.
    ASSERT_EQ(box_().sh("printf '#!/bin/sh\\nexec cat %s\\n' '" + sub + "/evil.tar' > /usr/local/bin/tar && "
                        "chmod 755 /usr/local/bin/tar").status, 0);
    spit(work.path + "/.bashrc", "mine\n");
    r = at({"pull", box, sub + "/g[1]", "."});
    box_().sh("rm -f /usr/local/bin/tar");
    // An engine that packs the item itself never asks the box's tar.
    if (r.status == 0) {
        EXPECT_EQ(slurp(work.path + "/g[1]/f"), "right\n");
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("refused: member '.bashrc' lies outside the item asked for"), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp(work.path + "/.bashrc"), "mine\n");
}

TEST_F(Copies, CpGoesEitherWayWithOneBox) {
    auto r = at({"cp", "notes.txt", box + ":" + dir + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "copied notes.txt -> " + box + ":" + dir + "/\n");
    EXPECT_EQ(box_().sh("cat " + dir + "/notes.txt").out, "hello\n");

    r = at({"--json", "cp", box + ":" + dir + "/notes.txt", "back.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "true\n");
    EXPECT_EQ(slurp(work.path + "/back.txt"), "hello\n");

    // -r changes nothing; -p makes the destination folder.
    r = at({"cp", "-r", "-p", "src", box + ":" + dir + "/app"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box_tree(box_(), dir + "/app"), "./src\n./src/a.txt=a\n./src/sub\n./src/sub/b.txt=b\n");

    struct Refused {
        Words args;
        int status;
        std::string message;
    };
    const Refused refused[] = {
        {{"cp", "notes.txt", "other.txt"}, 2, "cp needs one side as BOX:/path"},
        {{"cp", "absent.txt", "other.txt"}, 2, "cp needs one side as BOX:/path"},
        {{"cp", "notes.txt", box + ":"}, 2, "cp needs one side as BOX:/path"},
        // Two boxes fail before any record is read: neither box exists here.
        {{"cp", "nobox-a:/x", "nobox-b:/y"}, 2, "cp copies between the host and one box, not two boxes"},
        {{"cp", "notes.txt", "nobox-a:/tmp"}, 4, "no such box 'nobox-a'"},
        {{"cp", "notes.txt"}, 2, "missing destination"},
    };
    for (const auto& c : refused) {
        r = at(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // An existing host entry named like a reference is pushed.
    spit(work.path + "/" + box + ":x/f.txt", "looks like a box\n");
    r = at({"cp", box + ":x", box + ":" + dir + "/like"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box_tree(box_(), dir + "/like"), "./f.txt=looks like a box\n");
}

// An engine whose copy client sends and takes nothing for a while is told
// of on standard error, once for each such wait, and still waited for: the
// copy then lands. The stand-ins hold each engine copy call, and each tar of
// a stream copy (podman's road for names holding pattern characters), silent
// for some seconds before the real program runs, and log each hold.
TEST_F(Copies, ASilentEngineIsWaitedForButNotInSilence) {
    temp_dir stand_in;
    hold_engine_calls(stand_in.path, {"cp"}, 3);
    // A tar is held from its start, beside the engine client's own start,
    // which a loaded machine stretches to seconds: it is held the longer.
    spit(stand_in.path + "/tar", "#!/bin/sh\necho tar >> '" + stand_in.path + "/held'; sleep 6\nexec /usr/bin/tar \"$@\"\n");
    ::chmod((stand_in.path + "/tar").c_str(), 0755);
    const std::string path = "PATH=" + stand_in.path + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    spit(work.path + "/a*b[1].txt", "pattern\n");
    struct Case {
        Words args;
        std::string command;
    };
    const Case cases[] = {
        {{"push", box, "notes.txt", dir + "/pushed.txt"}, "push"},
        {{"pull", box, dir + "/pushed.txt", "pulled.txt"}, "pull"},
        {{"push", box, "a*b[1].txt", dir + "/"}, "push"},
        {{"pull", box, dir + "/a*b[1].txt", "back*[1].txt"}, "pull"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const size_t held_before = held_calls(stand_in.path);
        tool_result r = run_tool(c.args, {.home = home.path, .env = {"TMPDIR=" + tmp.path, path, "TAVRIN_COPY_QUIET=1"},
                                          .cwd = work.path});
        ASSERT_EQ(r.status, 0) << r.err;
        // Every held call is a silent wait past the span and has its notice;
        // a loaded machine may add waits of its own, never other words.
        const size_t held = held_calls(stand_in.path) - held_before;
        const waiting_notices seen = notices_of(r.err, c.command);
        EXPECT_GE(held, 1u);
        EXPECT_GE(seen.told, held) << r.err;
        EXPECT_EQ(seen.other, "") << r.err;
    }
    EXPECT_EQ(slurp(work.path + "/pulled.txt"), "hello\n");
    EXPECT_EQ(slurp(work.path + "/back*[1].txt"), "pattern\n");
}

// A box source ending in "/" copies the folder's contents, as a host source
// does, into an existing folder too; without it the folder itself goes in.
TEST_F(Copies, FolderSourcesEndingInSlashCopyTheContents) {
    ASSERT_EQ(box_().sh("mkdir -p " + dir + "/d/sub && echo x > " + dir + "/d/x.txt && echo y > " + dir +
                        "/d/sub/y.txt").status, 0);
    const std::string contents = "./keep.txt=k\n./sub\n./sub/y.txt=y\n./x.txt=x\n";
    struct Case {
        Words args;
        std::string into;  // an existing host folder
        std::string tree;
    };
    const Case cases[] = {
        {{"pull", box, dir + "/d/"}, "e1", contents},
        {{"pull", box, dir + "/d//"}, "e2", contents},
        {{"pull", box, dir + "/d/."}, "e3", contents},
        {{"cp", box + ":" + dir + "/d/"}, "e4", contents},
        {{"pull", box, dir + "/d"}, "e5", "./d\n./d/sub\n./d/sub/y.txt=y\n./d/x.txt=x\n./keep.txt=k\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        spit(work.path + "/" + c.into + "/keep.txt", "k\n");
        Words args = c.args;
        args.push_back(c.into);
        auto r = at(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(host_tree(work.path + "/" + c.into), c.tree);
    }
}

// Names that are not UTF-8: what push puts into a box, pull, cp, cat and
// files reach by the same bytes, both ways, files and folders.
TEST_F(Copies, NamesThatAreNotUtf8GoBothWaysByteForByte) {
    fs::create_directories(work.path + "/out");
    const std::vector<std::string> names{"bad\xff\xfe", "per%s \xe9\xc3("};
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        SCOPED_TRACE(i);
        std::string content = "data " + std::to_string(i) + "\n";
        spit(work.path + "/" + name, content);
        ::chmod((work.path + "/" + name).c_str(), 0640);
        auto r = at({"push", box, name, dir + "/"});
        ASSERT_EQ(r.status, 0) << r.err;

        r = at({"cat", box, dir + "/" + name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, content);
        r = at({"files", box, dir + "/" + name});
        EXPECT_EQ(r.out, content) << r.err;

        r = at({"pull", box, dir + "/" + name, "out"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(work.path + "/out/" + name), content);
        EXPECT_EQ(fs::status(work.path + "/out/" + name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        std::string renamed = "renamed" + std::to_string(i);
        r = at({"pull", box, dir + "/" + name, renamed});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(work.path + "/" + renamed), content);
        std::string copied = "copied" + std::to_string(i);
        r = at({"cp", box + ":" + dir + "/" + name, copied});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(work.path + "/" + copied), content);

        // Into the box by cp, under a new folder that -p makes.
        r = at({"cp", "-p", name, box + ":" + dir + "/by-cp/"});
        EXPECT_EQ(r.status, 0) << r.err;
        r = at({"cat", box, dir + "/by-cp/" + name});
        EXPECT_EQ(r.out, content) << r.err;
    }

    // A folder of such a name, holding one.
    const std::string folder = "dir\xff", inner = "in\xfe";
    spit(work.path + "/" + folder + "/" + inner, "inner\n");
    auto r = at({"push", box, folder, dir + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = at({"files", box, dir + "/" + folder});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" in"), std::string::npos) << r.out;
    r = at({"cat", box, dir + "/" + folder + "/" + inner});
    EXPECT_EQ(r.out, "inner\n") << r.err;

    r = at({"pull", box, dir + "/" + folder, "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(work.path + "/out/" + folder + "/" + inner), "inner\n");
    r = at({"pull", box, dir + "/" + folder, "fresh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(work.path + "/fresh/" + inner), "inner\n");
    r = at({"cp", box + ":" + dir + "/" + folder + "/", "flat"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(work.path + "/flat/" + inner), "inner\n");

    // Nothing else landed: no name the engine made up on the way.
    for (const auto& e : fs::directory_iterator(work.path + "/out")) {
        std::string n = e.path().filename().string();
        EXPECT_TRUE(n == names[0] || n == names[1] || n == folder) << n;
    }
}

// Only push and cp into a box count as use of it; pull, cp out of it and
// files leave last_used_at alone.
TEST_F(Copies, LastUsedOnlyByCopiesIntoTheBox) {
    ASSERT_EQ(box_().sh("echo f > " + dir + "/f").status, 0);
    const Words src = {box + ":" + dir + "/f"};
    struct Case {
        Words args;
        int status;
        bool touched;
    };
    const Case cases[] = {
        {{"push", box, "notes.txt", dir + "/"}, 0, true},
        {{"cp", "notes.txt", box + ":" + dir + "/c.txt"}, 0, true},
        // Counted before the copy, so a failing push still counts.
        {{"push", box, "gone.txt", dir + "/"}, 4, true},
        {{"push", box}, 2, true},
        {{"pull", box, dir + "/f", "p"}, 0, false},
        {{"cp", box + ":" + dir + "/f", "q"}, 0, false},
        {{"files", box, dir}, 0, false},
    };
    for (const auto& c : cases) {
        BoxConfig record = record_for(box);
        record.last_used_at = 1000;
        save_record(home.path, record);
        auto r = at(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        int64_t used = stored(home.path, box).last_used_at;
        if (c.touched)
            EXPECT_GT(used, 1000) << c.args[0] << " " << c.args[1];
        else
            EXPECT_EQ(used, 1000) << c.args[0] << " " << c.args[1];
    }
}

// A box path that does not start with "/" starts at the box's root on every
// road (the engine's copy, the checks that choose how a copy goes, the folder
// -p makes, the box's cat, a stream under podman), also in a box whose
// commands start in another folder, as an image's WORKDIR makes them (here
// /etc, which the image has: podman makes no missing one): with /R/x and
// /etc/R/x different, each command acts on /R/x, and nothing under /etc/R
// changes.
TEST(CopiesFromTheRoot, RelativeBoxPathsStartAtTheRootWhereverCommandsStart) {
    TAVRIN_REQUIRE_TESTENV();
    const std::string start = "/etc";
    live_box b("cprt", {"-w", start});
    ASSERT_TRUE(b.made) << b.error;
    ASSERT_EQ(b.sh("pwd").out, start + "\n");
    temp_dir home, work;
    save_record(home.path, record_for(b.name));
    spit(work.path + "/notes.txt", "hello\n");
    spit(work.path + "/src/a.txt", "a\n");
    spit(work.path + "/src/sub/b.txt", "b\n");
    auto at = [&](Words args) { return run_tool(args, {.home = home.path, .cwd = work.path}); };

    const std::string base = unique_name("r");
    const std::string odd = "n\xff";  // not UTF-8: pulled through the box's cat
    ASSERT_EQ(b.sh("R=/" + base + " H=" + start + "/" + base + " && mkdir -p $R $H && "
                   "echo root > $R/f && echo home > $H/f && echo root > $R/only && "
                   "mkdir $R/d && echo root > $R/d/a.txt && echo home > $H/d && "
                   "mkdir -p $H/h/x && mkdir $R/dd && echo home > $H/dd && "
                   "echo root > \"$R/$(printf 'n\\377')\" && echo home > \"$H/$(printf 'n\\377')\" && "
                   "echo root > \"$R/g[1]\" && ln -s $R/f $R/link && echo home > $H/link").status, 0);
    const std::string start_before = box_tree(b, start + "/" + base);

    // What landed here: a link's target, a folder's tree, a file's bytes.
    auto landed = [&](const std::string& name) -> std::string {
        const fs::path p = work.path + "/" + name;
        if (fs::is_symlink(p)) return "-> " + fs::read_symlink(p).string();
        if (fs::is_directory(p)) return host_tree(p.string());
        return fs::exists(p) ? slurp(p.string()) : "(nothing)";
    };
    struct Pull {
        std::string item;  // under base, in the box
        std::string want;
    };
    const Pull pulls[] = {
        {"f", "root\n"},
        {"only", "root\n"},  // nothing of that name under /etc
        {"d", "./a.txt=root\n"},  // a file under /etc
        {"d/", "./a.txt=root\n"},
        {odd, "root\n"},
        {"g[1]", "root\n"},
        {"link", "-> /" + base + "/f"},  // a plain file under /etc
    };
    for (size_t i = 0; i < std::size(pulls); ++i) {
        const Pull& c = pulls[i];
        SCOPED_TRACE(c.item);
        const std::string out = "out" + std::to_string(i);
        auto r = at({"pull", b.name, base + "/" + c.item, out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(landed(out), c.want);
    }
    for (const std::string& item : {std::string("only"), odd}) {
        auto r = at({"cat", b.name, base + "/" + item});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "root\n");
    }
    auto r = at({"files", b.name, base + "/d"});
    EXPECT_NE(r.out.find("a.txt"), std::string::npos) << r.out << r.err;

    struct Push {
        Words args;  // after "push BOX"; the destination under base
        std::string under;  // a folder under base in the box
        std::string tree;
    };
    const Push pushes[] = {
        {{"notes.txt", base + "/f"}, "", ""},
        // A folder under /etc only: the source becomes /R/h.
        {{"src", base + "/h"}, "h", "./a.txt=a\n./sub\n./sub/b.txt=b\n"},
        // A folder at the root, a file under /etc: the source goes in.
        {{"src", base + "/dd"}, "dd", "./src\n./src/a.txt=a\n./src/sub\n./src/sub/b.txt=b\n"},
        // -p makes the destination folder at the root, and the file goes in.
        {{"-p", "notes.txt", base + "/p/q"}, "p", "./q\n./q/notes.txt=hello\n"},
        {{"src/", base + "/c", "-p"}, "c", "./a.txt=a\n./sub\n./sub/b.txt=b\n"},
    };
    for (const Push& c : pushes) {
        SCOPED_TRACE(c.args.back());
        Words args{"push", b.name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = at(args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.under.empty())
            EXPECT_EQ(b.sh("cat /" + base + "/f").out, "hello\n");
        else
            EXPECT_EQ(box_tree(b, "/" + base + "/" + c.under), c.tree);
    }
    EXPECT_EQ(box_tree(b, start + "/" + base), start_before);
}

// A push names the folder it may remove afterwards with --staging; any
// folder but a private one of ours, named as the clients name theirs and
// holding the source, is refused before anything else, and left as it was.
TEST(PushStaging, AnythingButOurOwnPrivateFolderIsRefusedAndKept) {
    temp_dir home, work;
    const std::string tag = "tavrin-push-0123abcd";
    auto folder = [&](const std::string& name, unsigned mode) {
        const std::string path = work.path + "/" + name;
        spit(path + "/f", "kept\n");
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string good = folder("good/" + tag, 0700);
    const std::string open = folder("open/" + tag, 0755);
    const std::string misnamed = folder("tavrin-push-xyz", 0700);
    const std::string other = folder("other/" + tag, 0700);
    fs::create_directories(work.path + "/link");
    fs::create_directory_symlink(good, work.path + "/link/" + tag);
    fs::create_directories(work.path + "/file");
    spit(work.path + "/file/" + tag, "a file\n");
    bool can_chown = ::chown(other.c_str(), 65534, 65534) == 0;

    struct Case {
        std::string staging, local;
    };
    std::vector<Case> cases = {
        {"relative/" + tag, "relative/" + tag + "/f"},       // not from the root
        {misnamed, misnamed + "/f"},                          // not a name of ours
        {open, open + "/f"},                                  // others may read it
        {good, work.path + "/f"},                             // the source is not in it
        {work.path + "/link/" + tag, work.path + "/link/" + tag + "/f"},  // a link
        {work.path + "/file/" + tag, work.path + "/file/" + tag + "/f"},  // a file
        {work.path + "/none/" + tag, work.path + "/none/" + tag + "/f"},  // nothing
    };
    if (can_chown) cases.push_back({other, other + "/f"});  // another user's
    for (const Case& c : cases) {
        SCOPED_TRACE(c.staging);
        tool_result r = run_tool({"push", "nobox", c.local, "--staging=" + c.staging},
                                 {.home = home.path, .cwd = work.path});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tavrin: bad --staging '" + c.staging + "'\nrun `tavrin help` for usage\n");
        EXPECT_EQ(r.out, "");
    }
    for (const std::string& path : {good, open, misnamed, other})
        EXPECT_EQ(slurp(path + "/f"), "kept\n") << path;
    EXPECT_TRUE(fs::is_symlink(work.path + "/link/" + tag));
    EXPECT_EQ(slurp(work.path + "/file/" + tag), "a file\n");
}

// A box of its own, since the test pauses and stops it.
class CopyStates : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        b = std::make_unique<live_box>("cpst");
        ASSERT_TRUE(b->made) << b->error;
        spit(work.path + "/notes.txt", "hello\n");
    }
    tool_result at(Words args) {
        return run_tool(args, {.home = home.path, .cwd = work.path});
    }
    temp_dir home, work;
    std::unique_ptr<live_box> b;
};

TEST_F(CopyStates, RefusedUnlessUsableAndWokenWhenPausedByHousekeeping) {
    BoxConfig record = record_for(b->name);
    ASSERT_EQ(b->sh("echo in > /tmp/in.txt").status, 0);
    const std::vector<Words> commands = {
        {"push", b->name, "notes.txt", "/tmp/pushed.txt"},
        {"cp", "notes.txt", b->name + ":/tmp/cp.txt"},
        {"pull", b->name, "/tmp/in.txt", "pulled.txt"},
        {"cp", b->name + ":/tmp/in.txt", "cp-out.txt"},
        {"files", b->name, "/tmp/in.txt"},
    };
    auto all_refused = [&](const std::string& reason) {
        for (const auto& words : commands) {
            auto r = at(words);
            EXPECT_EQ(r.status, 1) << words[0];
            EXPECT_EQ(r.err, "tavrin: error error: " + reason + "\n") << words[0];
            EXPECT_EQ(r.out, "") << words[0];
        }
    };

    // Paused by the user: refused, nothing copied either way, still paused.
    ASSERT_EQ(engine({"pause", b->container()}).status, 0);
    record.paused_by = "user";
    save_record(home.path, record);
    all_refused("box '" + b->name + "' is paused; run `tavrin resume " + b->name + "` first");
    EXPECT_EQ(b->state(), "paused");
    EXPECT_FALSE(fs::exists(work.path + "/pulled.txt"));
    EXPECT_FALSE(fs::exists(work.path + "/cp-out.txt"));

    // Paused by housekeeping: resumed, then copied.
    record.paused_by = "auto";
    record.running_since = 0;
    save_record(home.path, record);
    auto r = at(commands[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(b->state(), "running");
    EXPECT_EQ(b->sh("cat /tmp/pushed.txt").out, "hello\n");
    EXPECT_EQ(b->sh("test -e /tmp/cp.txt").status, 1);  // the refused cp left nothing
    BoxConfig saved = stored(home.path, b->name);
    EXPECT_EQ(saved.paused_by, "");
    EXPECT_GT(saved.running_since, 0);
    // A pull out of it wakes it as well: the box that cannot answer is
    // checked, resumed, and asked again.
    ASSERT_EQ(engine({"pause", b->container()}).status, 0);
    record.paused_by = "auto";
    save_record(home.path, record);
    r = at(commands[2]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(work.path + "/pulled.txt"), "in\n");
    EXPECT_EQ(b->state(), "running");
    EXPECT_EQ(stored(home.path, b->name).paused_by, "");

    // Stopped: refused.
    ASSERT_EQ(engine({"stop", "--time", "1", b->container()}).status, 0);
    all_refused("box '" + b->name + "' is stopped; run `tavrin start " + b->name + "` first");

    // Without a container: refused with the way back, nothing made here.
    ASSERT_EQ(engine({"rm", "-f", "-v", b->container()}).status, 0);
    b->made = false;
    fs::remove(work.path + "/pulled.txt");
    for (const auto& words : {commands[2], commands[3]}) {
        r = at(words);
        EXPECT_EQ(r.status, 1) << words[0];
        EXPECT_NE(r.err.find("box '" + b->name + "' has no container"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(work.path + "/pulled.txt"));
    EXPECT_FALSE(fs::exists(work.path + "/cp-out.txt"));
}

}  // namespace
}  // namespace tavrin::test
