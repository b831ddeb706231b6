// `tavrin skills` as a user runs it, each run with a home folder of its own:
// the listing, installs into the agents' folders, what is kept, updated or
// left alone on a later run, failures, and the question at a terminal.
#include "skills/skills.h"
#include "store/store_env.h"
#include "support/terminal_session.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using test::exists;
using test::mode_of;
using test::slurp;
using test::spit;
using test::tool_result;

using Words = std::vector<std::string>;

// The order matters: the listing, the report labels and the question at the terminal are all
// compared with the names in this sequence.
const Words kSkills{"tavrin", "tavrin-basic-setup", "tavrin-move-repo", "tavrin-snapshots"};
// Three roots serve five agents, because codex, cursor and opencode share `~/.agents/skills`.
// Reports follow this order whatever the order of the flags.
const Words kRoots{"~/.claude/skills", "~/.agents/skills", "~/.gemini/config/skills"};

// Joins the way the tool prints its lists, so {"a", "b"} gives "a, b" and an empty list gives "".
std::string joined(const Words& items) {
    std::string r;
    for (const auto& item : items) r += (r.empty() ? "" : ", ") + item;
    return r;
}

// Labels root by root, skill by skill.
Words labels(const Words& roots, const Words& skills) {
    // The root is the outer loop, so all skills of one root come before the next root. With three
    // roots and four skills this gives twelve labels.
    Words r;
    for (const auto& root : roots)
        for (const auto& skill : skills) r.push_back(skill + " (" + root + ")");
    return r;
}

// A value that is not an array, or an item that is not a string, throws here and so fails the
// calling test.
Words strings(const json::value& v) {
    Words r;
    for (const auto& item : v.as_array()) r.emplace_back(item.as_string());
    return r;
}

// Stands for "this file was not touched". Contents are not part of it, but rewriting a file with
// the same bytes still moves its time and makes two states differ.
struct FileState {
    unsigned mode;
    // Nanoseconds, since two runs can fall within the same second and a rewrite would then go
    // unseen.
    int64_t mtime_ns;
    bool operator==(const FileState&) const = default;
};

// Gives each test a fresh temporary folder holding two siblings, the home folder and the tool's
// own state. As the state lies outside the home folder, `files()` and the checks for an empty home
// see just what an install wrote. `tmp` must stay declared first: the other two are built from its
// path.
class SkillsCommand : public ::testing::Test {
protected:
    test::temp_dir tmp;
    std::string home = tmp.path + "/home";
    std::string state = tmp.path + "/state";

    // The home folder must exist even when a test installs nothing, as walking or testing a
    // missing folder throws.
    void SetUp() override { fs::create_directories(home); }

    // HOME is replaced for the child process, so `~` in the tool's output means the test's folder
    // and not that of whoever runs the tests.
    tool_result tavrin(Words args) {
        return test::run_tool(args, {.home = state, .env = {"HOME=" + home}, .timeout_ms = 30000});
    }
    // For runs that must succeed. It checks status and stderr before parsing, so a failed run
    // shows its error text even if the parse then throws. Installs run through here without `-y`
    // and are still expected to go ahead unasked.
    json::value tavrin_json(Words args) {
        args.push_back("--json");
        tool_result r = tavrin(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return json::parse(r.out);
    }
    std::string at(const std::string& rel) const { return home + "/" + rel; }

    // Every regular file under the home folder, with its mode and time.
    std::map<std::string, FileState> files() const {
        // Keyed by the path relative to the home folder, such as `.claude/skills/tavrin/SKILL.md`.
        // Folders are left out, so a changed folder time does not count as a write.
        std::map<std::string, FileState> r;
        for (const auto& e : fs::recursive_directory_iterator(home)) {
            if (!e.is_regular_file()) continue;
            struct stat st {};
            ::stat(e.path().c_str(), &st);
            // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644.
            // The extra 1 in the offset removes the slash after the home folder.
            r[e.path().string().substr(home.size() + 1)] = {
                static_cast<unsigned>(st.st_mode & 07777),
                int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        }
        return r;
    }
};

TEST_F(SkillsCommand, ListShowsEverySkillCutTo96Characters) {
    tool_result list = tavrin({"skills"});
    ASSERT_EQ(list.status, 0) << list.err;
    // No subcommand, `list` and `ls` must print the same bytes, and further words after `list` are
    // ignored rather than refused.
    for (const Words& same : {Words{"skills", "list"}, Words{"skills", "ls"}, Words{"skills", "list", "--claude", "extra"}}) {
        tool_result r = tavrin(same);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, list.out) << same.back();
    }

    std::vector<std::string> lines;
    // Splits at newlines and drops whatever follows the last one, so a final row without its
    // newline would make the count below come out short.
    for (size_t start = 0, end; (end = list.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(list.out.substr(start, end - start));
    // One header and four skills.
    ASSERT_EQ(lines.size(), 5u) << list.out;
    EXPECT_TRUE(lines[0].starts_with("NAME                DESCRIPTION")) << lines[0];
    EXPECT_EQ(lines[1],
              "tavrin              Use when the user wants an isolated Linux box on this server with the "
              "`tavrin` CLI - create, exe...");
    for (size_t i = 0; i < kSkills.size(); ++i) {
        std::string name = lines[i + 1].substr(0, lines[i + 1].find(' '));
        EXPECT_EQ(name, kSkills[i]);
        // The description column starts at offset 20, two past the longest name,
        // `tavrin-basic-setup`, at 18 characters. Each description is longer than 96 characters,
        // so each row is cut, even in mid-word, and ends in three dots.
        EXPECT_EQ(lines[i + 1].substr(20), skill_description(name).substr(0, 96) + "...");
    }
}

TEST_F(SkillsCommand, ListInJsonHasTheWholeDescriptions) {
    json::value doc = tavrin_json({"skills", "list"});
    ASSERT_EQ(doc.as_array().size(), 4u);
    // Full lengths in the order of `kSkills`, far above the 96 characters of the text listing, so
    // a cut would show. Changing a bundled description means changing its number here.
    const std::vector<size_t> lengths{260, 318, 286, 278};
    for (size_t i = 0; i < 4; ++i) {
        const json::object& o = doc.as_array()[i].as_object();
        ASSERT_EQ(o.size(), 2u);
        // Boost.JSON objects keep insertion order, so the first key seen is the first one the tool
        // printed.
        EXPECT_EQ(o.begin()->key(), "name");
        EXPECT_EQ(o.at("name").as_string(), kSkills[i]);
        EXPECT_EQ(o.at("description").as_string().size(), lengths[i]) << kSkills[i];
    }
}

TEST_F(SkillsCommand, UnknownSubcommandIsAUsageError) {
    // The empty word is a case of its own: an argument that is present but empty is an error and
    // does not fall back to the listing.
    for (std::string word : {"remove", ""}) {
        tool_result r = tavrin({"skills", word});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tavrin: unknown skills subcommand '" + word +
                             "' (use `list` or `install`)\nrun `tavrin help` for usage\n");
    }
}

TEST_F(SkillsCommand, FreshInstallThenAgainWritesNothing) {
    tool_result first = tavrin({"skills", "install", "-y"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, "installed " + joined(labels(kRoots, kSkills)) + "\n");
    // Spelled out once by hand, so that a mistake in `labels` or `joined` cannot hide by shaping
    // the expected text alone.
    EXPECT_TRUE(first.out.starts_with(
        "installed tavrin (~/.claude/skills), tavrin-basic-setup (~/.claude/skills), "));

    std::map<std::string, FileState> written = files();
    // Nine bundled files in each of three roots. The exact count also catches stray files that the
    // loop below would not look for.
    EXPECT_EQ(written.size(), 27u);
    for (std::string dir : {".claude/skills/", ".agents/skills/", ".gemini/config/skills/"}) {
        for (const SkillFile& f : bundled_skill_files()) {
            std::string rel = dir + f.skill + "/" + f.path;
            // Must stop the test here: `written[rel]` below would otherwise insert an empty entry
            // and spoil the comparison after the second run.
            ASSERT_TRUE(written.count(rel)) << rel;
            EXPECT_EQ(slurp(at(rel)), f.content) << rel;
            // Scripts are known by their ending and must be executable; other files, such as
            // SKILL.md, get plain read and write modes.
            bool script = f.path.ends_with(".sh") || f.path.ends_with(".mjs");
            EXPECT_EQ(written[rel].mode, script ? 0755u : 0644u) << rel;
        }
    }

    tool_result again = tavrin({"skills", "install", "--yes"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "already up to date: " + joined(labels(kRoots, kSkills)) + "\n");
    // Equal modes and times show that the second run left the files alone rather than writing the
    // same contents again.
    EXPECT_EQ(files(), written);
}

TEST_F(SkillsCommand, JsonResultHasFullRootsAndHomeLabels) {
    json::value doc = tavrin_json({"skills", "install", "--only", "tavrin"});
    const json::object& o = doc.as_object();
    Words keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    // Compares the sequence too, so the order of the keys is part of the output format. Lists with
    // nothing in them are still present.
    EXPECT_EQ(keys, (Words{"roots", "installed", "updated", "unchanged", "kept", "failed"}));
    // Roots are given as absolute paths for programs to use, while the labels keep the short `~`
    // form of the text output.
    EXPECT_EQ(strings(o.at("roots")),
              (Words{home + "/.claude/skills", home + "/.agents/skills", home + "/.gemini/config/skills"}));
    EXPECT_EQ(strings(o.at("installed")), labels(kRoots, {"tavrin"}));
    for (const char* key : {"updated", "unchanged", "kept", "failed"}) EXPECT_TRUE(o.at(key).as_array().empty());
}

TEST_F(SkillsCommand, TheUsersOwnSkillIsKept) {
    // This SKILL.md has the skill's name but no `installed-by: tavrin` line, so the name alone
    // must not make it the tool's to replace.
    const std::string own = ".claude/skills/tavrin/SKILL.md";
    spit(at(own), "---\nname: tavrin\ndescription: mine\n---\n");
    spit(at(".claude/skills/tavrin/notes.txt"), "my notes\n");
    // Not text at all: not ours either.
    spit(at(".agents/skills/tavrin/SKILL.md"), "\xff\xfe binary\n");
    std::map<std::string, FileState> before = files();

    tool_result r = tavrin({"skills", "install", "-y", "--only", "tavrin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "installed tavrin (~/.gemini/config/skills)\n"
              "kept your own: tavrin (~/.claude/skills), tavrin (~/.agents/skills)\n");
    std::map<std::string, FileState> after = files();
    // The `tavrin` skill is a single file, so the one free root adds exactly one.
    EXPECT_EQ(after.size(), before.size() + 1);
    // Mode and time are compared as well, so rewriting a kept file with its own contents would
    // fail. A file that had vanished would read as a zero state and fail too.
    for (const auto& [path, st] : before) EXPECT_EQ(after[path], st) << path;
    EXPECT_EQ(slurp(at(own)), "---\nname: tavrin\ndescription: mine\n---\n");
}

// A symbolic link where the skill's folder, a folder of it or one of its
// files should be is the user's: nothing is written through it and its
// target's mode stays, whether the skill was installed before or not.
TEST_F(SkillsCommand, ALinkInASkillIsNeverFollowed) {
    const std::string skill = ".agents/skills/tavrin-basic-setup";
    const std::string outside = tmp.path + "/outside";
    struct Case {
        std::string what;
        bool installed_before;
        std::string link;    // under the skill folder ("" is the folder itself)
        bool to_folder;
    };
    // Covers links to files and to folders, at each depth of the skill. The installed cases matter
    // because the tool's own SKILL.md is there beforehand, yet a single link is enough to have the
    // whole skill kept.
    const Case cases[] = {
        {"a script, fresh", false, "/scripts/copy.sh", false},
        {"a script, installed", true, "/scripts/copy.sh", false},
        {"SKILL.md, installed", true, "/SKILL.md", false},
        {"the scripts folder", false, "/scripts", true},
        {"the skill folder", false, "", true},
    };
    const Words install{"skills", "install", "-y", "--codex", "--only", "tavrin-basic-setup"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from nothing. Removing a tree deletes a link in it but not the link's
        // target, so the outside folder has to be cleared separately.
        fs::remove_all(at(".agents"));
        fs::remove_all(outside);
        fs::create_directories(outside);
        // The inner braces keep the assertion macro's own if/else from pairing with this `if`.
        if (c.installed_before) { ASSERT_EQ(tavrin(install).status, 0); }
        // In the fresh cases nothing is installed yet, so the folder that will hold the link has
        // to be made first.
        fs::create_directories(fs::path(at(skill + c.link)).parent_path());
        // Frees the name for the link, since creating one over an existing file fails. Where
        // nothing was installed this does nothing.
        fs::remove(at(skill + c.link));
        std::string target = outside + (c.to_folder ? "/folder" : "/bashrc");
        if (c.to_folder)
            fs::create_directories(target);
        else
            spit(target, "export MINE=1\n");
        fs::create_symlink(target, at(skill + c.link));

        tool_result r = tavrin(install);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "kept your own: tavrin-basic-setup (~/.agents/skills)\n");
        EXPECT_TRUE(fs::is_symlink(at(skill + c.link)));
        if (c.to_folder) {
            // A write through the link would have left a file in the target folder.
            EXPECT_TRUE(fs::is_empty(target));
        } else {
            EXPECT_EQ(slurp(target), "export MINE=1\n");
            // The bundled script is installed as 0755, so a mode change that followed the link
            // would show up here.
            EXPECT_EQ(mode_of(target), 0644u);
        }
    }
}

// What a later run finds in an installed skill, and what it reports.
TEST_F(SkillsCommand, LaterRunsBringFilesBack) {
    const std::string skill = ".claude/skills/tavrin-basic-setup/";
    struct Case {
        std::string what;
        std::function<void()> change;
        std::string line;
    };
    // The cases run in order on one install, each starting from what the previous run repaired.
    // The report follows contents: a missing or edited file means "updated", while a wrong mode is
    // put right but still reported as "already up to date".
    const std::vector<Case> cases{
        {"SKILL.md edited, marker kept",
         [&] { spit(at(skill + "SKILL.md"), "---\nmetadata:\n  installed-by: tavrin\n---\nedited\n"); },
         "updated tavrin-basic-setup (~/.claude/skills)\n"},
        {"a script deleted", [&] { fs::remove(at(skill + "scripts/copy.sh")); },
         "updated tavrin-basic-setup (~/.claude/skills)\n"},
        {"a script made 0644", [&] { fs::permissions(at(skill + "scripts/scan.mjs"), fs::perms(0644)); },
         "already up to date: tavrin-basic-setup (~/.claude/skills)\n"},
        {"a file of the user's own added", [&] { spit(at(skill + "scripts/mine.sh"), "echo mine\n"); },
         "already up to date: tavrin-basic-setup (~/.claude/skills)\n"},
    };
    const Words install{"skills", "install", "-y", "--claude", "--only", "tavrin-basic-setup"};
    ASSERT_EQ(tavrin(install).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        tool_result r = tavrin(install);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.line);
        // Runs after every case, so a repair must leave all bundled files of the skill right and
        // not just the one that was changed.
        for (const SkillFile& f : bundled_skill_files()) {
            if (f.skill != "tavrin-basic-setup") continue;
            EXPECT_EQ(slurp(at(skill + f.path)), f.content) << f.path;
            EXPECT_EQ(mode_of(at(skill + f.path)), f.path == "SKILL.md" ? 0644u : 0755u) << f.path;
        }
    }
    // The added script has no bundled counterpart, and an install does not clear out files it does
    // not know.
    EXPECT_EQ(slurp(at(skill + "scripts/mine.sh")), "echo mine\n");
}

// What an earlier run left when a write was cut short is brought back; only a
// SKILL.md the user wrote is theirs.
TEST_F(SkillsCommand, AnEmptyOrCutSkillFileIsBroughtBack) {
    const std::string skill_md = ".claude/skills/tavrin-snapshots/SKILL.md";
    std::string built_in;
    for (const SkillFile& f : bundled_skill_files())
        if (f.skill == "tavrin-snapshots" && f.path == "SKILL.md") built_in = f.content;
    struct Case {
        std::string what;
        std::string left;
        bool kept;
    };
    // The line is drawn by contents. A file that is merely the start of the built-in text, down to
    // zero bytes, counts as a cut write and is replaced. The last case shares the first 20
    // characters but then departs from them, so it is the user's.
    const std::vector<Case> cases{
        {"empty", "", false},
        {"cut before the marker", built_in.substr(0, 20), false},
        {"cut after the marker", built_in.substr(0, built_in.size() / 2), false},
        {"the user's own", "# my snapshots skill\n", true},
        {"the user's own, starting like ours", built_in.substr(0, 20) + "mine\n", true},
    };
    const Words install{"skills", "install", "-y", "--claude", "--only", "tavrin-snapshots"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces just this file between cases, so no reset is needed.
        spit(at(skill_md), c.left);
        tool_result r = tavrin(install);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.kept ? "kept your own: " : "updated ") + "tavrin-snapshots (~/.claude/skills)\n");
        EXPECT_EQ(slurp(at(skill_md)), c.kept ? c.left : built_in);
    }
}

// A file system of its own, as small as asked, mounted at `path` for the
// life of the object (the tests run as root) and unmounted on every road out.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    // A failed mount does not throw; it leaves `mounted` false, which lets the test skip itself on
    // a machine without the rights.
    SmallDisk(std::string at, const std::string& size) : path(std::move(at)) {
        fs::create_directories(path);
        mounted = test::run_cmd({"mount", "-t", "tmpfs", "-o", "size=" + size,
                                 "tmpfs", path})
                      .status == 0;
    }
    // A remount changes the limit and keeps the files, so the second run meets exactly what the
    // first one left.
    bool resize(const std::string& size) const {
        return test::run_cmd({"mount", "-o", "remount,size=" + size, path}).status == 0;
    }
    // The lazy unmount works even while something still holds the disk. The object is local to the
    // test body, so it goes before the fixture removes the temporary folder that contains the
    // mount point.
    ~SmallDisk() {
        if (mounted) test::run_cmd({"umount", "-l", path});
    }
};

TEST_F(SkillsCommand, AFullDiskLeavesNoCutFileAndALaterRunRepairs) {
    // 16k is too little for the nine files, so the install runs out of space partway.
    SmallDisk disk(at(".claude"), "16k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const Words install{"skills", "install", "-y", "--claude"};

    tool_result full = tavrin(install);
    EXPECT_EQ(full.status, 1) << full.out << full.err;
    EXPECT_NE(full.err.find("could not write "), std::string::npos) << full.err;
    // Every file is whole or not there at all: none empty, none cut short.
    for (const SkillFile& f : bundled_skill_files()) {
        std::string target = at(".claude/skills/" + f.skill + "/" + f.path);
        // A missing file is fine after a failed run; a present one must match its bundled contents
        // in full.
        if (exists(target)) { EXPECT_EQ(slurp(target), f.content) << target; }
    }
    for (const auto& e : fs::recursive_directory_iterator(at(".claude")))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // Room for everything now, with the partial install still in place.
    ASSERT_TRUE(disk.resize("4m"));
    tool_result again = tavrin(install);
    ASSERT_EQ(again.status, 0) << again.err;
    // Leftovers of the failed run must not be mistaken for the user's own skills, or they would
    // stay incomplete on later runs.
    EXPECT_EQ(again.out.find("kept your own"), std::string::npos) << again.out;
    for (const SkillFile& f : bundled_skill_files()) {
        std::string target = at(".claude/skills/" + f.skill + "/" + f.path);
        EXPECT_EQ(slurp(target), f.content) << target;
        EXPECT_EQ(mode_of(target), f.path == "SKILL.md" ? 0644u : 0755u) << target;
    }
}

TEST_F(SkillsCommand, AFileWhereARootShouldBeStopsTheRun) {
    spit(at(".claude/skills"), "not a folder\n");
    // The first run leaves the obstacle where it is, so the second meets the same failure. With
    // `--json` the error appears on stdout as a document and also on stderr as the usual line.
    for (bool json_out : {false, true}) {
        Words args{"skills", "install", "-y"};
        if (json_out) args.push_back("--json");
        tool_result r = tavrin(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: could not create " + home + "/.claude/skills\n");
        if (json_out)
            EXPECT_EQ(r.out, R"({"error":{"code":"error","message":"could not create )" + home +
                                 "/.claude/skills\"}}\n");
        else
            EXPECT_EQ(r.out, "");
    }
    // A root that cannot be made ends the whole run, so the next root was not started. A single
    // skill that fails is treated more mildly, as the next test shows.
    EXPECT_FALSE(exists(at(".agents")));
}

TEST_F(SkillsCommand, ASkillThatCannotBeWrittenIsReportedAndTheRestGoesOn) {
    // Root can write anywhere, so a file stands where a folder must be made:
    // the whole skill folder in one root, the scripts folder in another.
    spit(at(".claude/skills/tavrin"), "in the way\n");
    // Here the skill folder itself can be used, so the failure comes partway through the skill,
    // after its SKILL.md.
    spit(at(".agents/skills/tavrin-basic-setup/scripts"), "in the way\n");
    const Words failed{"tavrin (~/.claude/skills)", "tavrin-basic-setup (~/.agents/skills)"};
    // Twelve labels less the two that fail, with the order kept, as both runs are expected to
    // print it.
    Words installed;
    for (const std::string& label : labels(kRoots, kSkills))
        if (std::find(failed.begin(), failed.end(), label) == failed.end()) installed.push_back(label);

    tool_result text = tavrin({"skills", "install", "-y"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "installed " + joined(installed) + "\n");
    EXPECT_EQ(text.err, "tavrin: error error: could not write " + joined(failed) + "\n");
    // The files before the failing one were written.
    EXPECT_EQ(mode_of(at(".agents/skills/tavrin-basic-setup/SKILL.md")), 0644u);

    // The obstacles are still there, so the same two fail again and the ten installed by the first
    // run are now unchanged. Failures go into the document here and stderr stays empty, unlike in
    // the text run.
    tool_result js = tavrin({"skills", "install", "-y", "--json"});
    EXPECT_EQ(js.status, 1);
    EXPECT_EQ(js.err, "");
    json::value doc = json::parse(js.out);  // the one document, nothing after it
    EXPECT_EQ(strings(doc.at("failed")), failed);
    EXPECT_EQ(strings(doc.at("unchanged")), installed);
}

// The choice of agents and skills, seen through the roots and labels.
TEST_F(SkillsCommand, TargetsAndOnly) {
    struct Case {
        Words flags;
        Words roots;  // under the home folder
        Words skills;
    };
    // Names are trimmed, empty ones dropped and repeats merged, so "tavrin,tavrin" installs one
    // skill. A target list with no names left, such as ", ,", counts as no choice and means every
    // root. Roots come out in their fixed order, but skills keep the order in which `--only` named
    // them.
    const std::vector<Case> cases{
        {{"--codex", "--target", "claude,codex"}, {".claude/skills", ".agents/skills"}, kSkills},
        {{"--target", "claude, codex"}, {".claude/skills", ".agents/skills"}, kSkills},
        {{"--target", ", ,"}, {".claude/skills", ".agents/skills", ".gemini/config/skills"}, kSkills},
        {{"--codex", "--cursor", "--opencode"}, {".agents/skills"}, kSkills},
        {{"--antigravity", "--target", "\topencode\n"}, {".agents/skills", ".gemini/config/skills"}, kSkills},
        {{"--all"}, {".claude/skills", ".agents/skills", ".gemini/config/skills"}, kSkills},
        {{"--claude", "--only", "tavrin,tavrin"}, {".claude/skills"}, {"tavrin"}},
        {{"--claude", "--only", "tavrin-snapshots", "--only", " tavrin ,"}, {".claude/skills"},
         {"tavrin-snapshots", "tavrin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.flags));
        // Without a clean home, skills from the previous case would be reported as unchanged
        // instead of installed.
        fs::remove_all(home);
        fs::create_directories(home);
        Words args{"skills", "install"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        json::value doc = tavrin_json(args);
        Words roots, shown;
        for (const auto& r : c.roots) {
            roots.push_back(home + "/" + r);
            shown.push_back("~/" + r);
        }
        EXPECT_EQ(strings(doc.at("roots")), roots);
        EXPECT_EQ(strings(doc.at("installed")), labels(shown, c.skills));
    }
}

TEST_F(SkillsCommand, BadTargetsAndSkillsAreUsageErrors) {
    struct Case {
        Words flags;
        std::string message;
    };
    // Names are case-sensitive, and the first unknown one is reported. Targets are checked before
    // skills: with both "foo" and "bar" wrong, the message is about "bar" although `--only` came
    // first.
    const std::vector<Case> cases{
        {{"--target", "Claude"}, "unknown target 'Claude' (claude, codex, cursor, opencode, antigravity)"},
        {{"--target", "claude,,vim"}, "unknown target 'vim' (claude, codex, cursor, opencode, antigravity)"},
        {{"--only", "foo", "--target", "bar"}, "unknown target 'bar' (claude, codex, cursor, opencode, antigravity)"},
        {{"--only", "tavrin,foo"}, "no bundled skill 'foo'; run `tavrin skills list`"},
        {{"--only", "Tavrin"}, "no bundled skill 'Tavrin'; run `tavrin skills list`"},
    };
    for (const Case& c : cases) {
        Words args{"skills", "install", "-y"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        tool_result r = tavrin(args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, "tavrin: " + c.message + "\nrun `tavrin help` for usage\n");
    }
    // Holds after all the cases together: names are checked before any folder is made.
    EXPECT_TRUE(fs::is_empty(home));
}

class SkillsQuestion : public SkillsCommand {
protected:
    // Runs the tool at a terminal, then prints its status.
    test::TerminalSession session(const std::string& flags) {
        // The binary's path is a string literal joined in at compile time and quoted for the
        // shell. Echoing `$?` puts the exit status into the terminal text, where the tests can
        // search for it.
        return test::TerminalSession("'" TAVRIN_BIN "' skills install " + flags + "; echo \"rc=$?\"",
                                     {"HOME=" + home, "TAVRIN_HOME=" + state});
    }
};

TEST_F(SkillsQuestion, YesInstalls) {
    // The question repeats the targets in the order typed, codex first, while the install still
    // starts with the root for claude.
    test::TerminalSession t = session("--target codex,claude");
    ASSERT_TRUE(t.wait_for("install tavrin, tavrin-basic-setup, tavrin-move-repo, tavrin-snapshots for "
                           "codex, claude? [y/N] "))
        << t.shown();
    // A capital Y is accepted as well; `\r` is what the Enter key sends.
    t.type("Y\r");
    ASSERT_TRUE(t.finish()) << t.shown();
    // A terminal turns each newline into `\r\n`, so the expected text has to contain both.
    EXPECT_NE(t.shown().find("\r\ninstalled tavrin (~/.claude/skills), "), std::string::npos) << t.shown();
    EXPECT_NE(t.shown().find("rc=0"), std::string::npos) << t.shown();
    // Nine files in each of two roots.
    EXPECT_EQ(files().size(), 18u);
}

TEST_F(SkillsQuestion, AnythingElseRefuses) {
    // A bare Enter takes the default N, "yess" shows that starting with "yes" is not enough, and
    // `\x04` is Ctrl-D, which ends the input without an answer.
    for (std::string answer : {"n\r", "\r", "yess\r", "\x04"}) {
        test::TerminalSession t = session("");
        // With no target flags the question names all five agents, not the three roots they share.
        ASSERT_TRUE(t.wait_for("for claude, codex, cursor, opencode, antigravity? [y/N] ")) << t.shown();
        t.type(answer);
        ASSERT_TRUE(t.finish()) << t.shown();
        EXPECT_NE(t.shown().find("tavrin: error error: not installed (pass -y to confirm)\r\nrc=1"),
                  std::string::npos)
            << t.shown();
    }
    // Checked after all four refusals, so not even an empty folder may have been made.
    EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(SkillsQuestion, YesFlagAsksNothing) {
    test::TerminalSession t = session("-y --only tavrin --claude");
    // Nothing is typed, so a tool that stopped to ask would not finish here.
    ASSERT_TRUE(t.finish()) << t.shown();
    EXPECT_EQ(t.shown().find("[y/N]"), std::string::npos) << t.shown();
    EXPECT_NE(t.shown().find("installed tavrin (~/.claude/skills)\r\nrc=0"), std::string::npos) << t.shown();
}

}  // namespace
}  // namespace tavrin
