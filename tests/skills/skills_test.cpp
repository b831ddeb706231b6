// The built-in skills as data: the four queries, the form every text must
// keep (the installer compares texts byte for byte and the description
// reader splits at "\n"), and the scripts read by bash and node themselves.
#include "cmd/dispatch.h"
#include "skills/skills.h"
#include "support/fixtures.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using test::slurp;

// Order is part of what is tested: the vectors are compared element by element, so the right files
// in another order fail. Skills stand in name order, and within a skill SKILL.md comes before its
// scripts.
TEST(BundledSkills, FilesComeSkillBySkillWithSkillMdFirst) {
    std::vector<std::pair<std::string, std::string>> expected{
        {"tavrin", "SKILL.md"},
        {"tavrin-basic-setup", "SKILL.md"},
        {"tavrin-basic-setup", "scripts/copy.sh"},
        {"tavrin-basic-setup", "scripts/scan.mjs"},
        {"tavrin-move-repo", "SKILL.md"},
        {"tavrin-move-repo", "scripts/deps.sh"},
        {"tavrin-move-repo", "scripts/move.sh"},
        {"tavrin-move-repo", "scripts/repo-files.mjs"},
        {"tavrin-snapshots", "SKILL.md"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const SkillFile& f : bundled_skill_files()) got.emplace_back(f.skill, f.path);
    EXPECT_EQ(got, expected);
    // A name comes once for each skill, however many files the skill has: tavrin-move-repo has
    // four above and one entry here.
    EXPECT_EQ(bundled_skill_names(),
              (std::vector<std::string>{"tavrin", "tavrin-basic-setup", "tavrin-move-repo", "tavrin-snapshots"}));
}

// The build embeds the files of the repository, byte for byte.
TEST(BundledSkills, TextsAreTheRepositoryFiles) {
    for (const SkillFile& f : bundled_skill_files()) {
        // The macro must be a string literal, because it is joined to the next literal at compile
        // time. The source tree also has to be at that path when the test runs.
        std::string path = TAVRIN_SOURCE_DIR "/src/skills/texts/";
        path.append(f.skill).append("/").append(f.path);
        EXPECT_EQ(f.content, slurp(path)) << f.skill << "/" << f.path;
    }
}

TEST(BundledSkills, DescriptionsAreVerbatim) {
    struct Case {
        std::string skill;
        std::string text;
        // Checked against the text in this table, not against the skill. As the text must also
        // equal the skill's description, an edit that changes the length has to be made in both
        // columns.
        size_t length;
    };
    const std::vector<Case> cases{
        {"tavrin",
         "Use when the user wants an isolated Linux box on this server with the `tavrin` CLI - create, exec or "
         "shell into, copy files, run background jobs, publish a port, save or restore a snapshot, pause and "
         "resume, set secrets, use a remote server, or delete the box.",
         260},
        {"tavrin-basic-setup",
         "Use when the user wants a tavrin box set up like their machine - \"put my tokens, git config and "
         "editor config in the box\", \"set up my box like my laptop\", \"move my dotfiles to tavrin\". Stores "
         "credentials as tavrin secrets and copies approved git/editor config; moves no repository code (use "
         "tavrin-move-repo for that).",
         318},
        {"tavrin-move-repo",
         "Use when the user wants to move the repository they are working in into a tavrin box - \"move this "
         "repo to a box\", \"continue this work in the box\", \"copy my project into tavrin\". Copies the "
         "checkout, its worktrees, uncommitted and stashed work, then installs dependencies inside the box.",
         286},
        {"tavrin-snapshots",
         "Use when the user wants to save a tavrin box's state and load it later - \"save a snapshot\", "
         "\"checkpoint this box\", \"restore from a snapshot\", \"start a new box from my setup\", \"clone this "
         "box\". Covers tavrin snapshot save/ls/restore/rm/import, fork and create from a saved image.",
         278},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(skill_description(c.skill), c.text) << c.skill;
        EXPECT_EQ(c.text.size(), c.length) << c.skill;
    }
    // An unknown name gives an empty string and no error. The last of the three is the path of a
    // bundled file, which shows that the lookup goes by skill and not by file.
    EXPECT_EQ(skill_description("no-such-skill"), "");
    EXPECT_EQ(skill_description(""), "");
    EXPECT_EQ(skill_description("scripts/copy.sh"), "");
}

TEST(BundledSkills, DescriptionIsReadFromTheFrontMatterOnly) {
    struct Case {
        std::string content;
        std::string expected;
    };
    // The value loses blanks at both ends, so "   word  " gives "word". The marker and the key get
    // no such leniency: "--- " opens nothing, which leaves that description in front of the first
    // real marker, and an indented key is not seen. A missing closing marker or final line feed
    // does not lose the value.
    const std::vector<Case> cases{
        {"---\nname: x\ndescription: the one\n---\n", "the one"},
        {"---\ndescription:   word  \n---\n", "word"},
        {"---\ndescription:\n---\n", ""},
        // Closed before any description: a later line is body text.
        {"---\nname: x\n---\ndescription: body\n", ""},
        // Lines before the opening marker are never taken.
        {"description: early\n---\nname: x\n---\n", ""},
        {"description: early\n---\ndescription: late\n---\n", "late"},
        {"no front matter\n", ""},
        {"", ""},
        {"---\ndescription: unterminated", "unterminated"},
        {"--- \ndescription: marker with a blank\n---\n", ""},
        {"---\n description: indented\n---\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(front_matter_description(c.content), c.expected) << c.content;
}

TEST(BundledSkills, TargetsInTheirFixedOrder) {
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const SkillTarget& t : skill_targets()) got.emplace_back(t.name, t.dirs);
    // Three targets name the same directory and the list keeps all of them, so code that walks it
    // meets .agents/skills more than once.
    std::vector<std::pair<std::string, std::vector<std::string>>> expected{
        {"claude", {".claude/skills"}},
        {"codex", {".agents/skills"}},
        {"cursor", {".agents/skills"}},
        {"opencode", {".agents/skills"}},
        {"antigravity", {".gemini/config/skills"}},
    };
    EXPECT_EQ(got, expected);
}

TEST(SkillTexts, FormRules) {
    for (const SkillFile& f : bundled_skill_files()) {
        SCOPED_TRACE(f.skill + "/" + f.path);
        ASSERT_FALSE(f.content.empty());
        EXPECT_EQ(f.content.back(), '\n');
        // Unsigned, so that a byte above 0x7f is reported as its positive value. Tabs and carriage
        // returns fail too, as the line feed is the only control character let through. The first
        // bad byte ends the whole test.
        for (unsigned char c : f.content) {
            ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c);
        }
        EXPECT_FALSE(f.path.starts_with("/"));
        if (f.path == "SKILL.md") {
            // Built with skill_description, so the reader and the text have to agree. It also
            // fixes the order of the keys, the blank line after the closing marker and a heading
            // as the first line of the body.
            std::string front = "---\nname: " + f.skill + "\ndescription: " + skill_description(f.skill) +
                                "\nmetadata:\n  installed-by: tavrin\n---\n\n# ";
            EXPECT_TRUE(f.content.starts_with(front)) << f.content.substr(0, 400);
            EXPECT_NE(f.content.find(kSkillMarker), std::string::npos);
        } else {
            // Has to hold before the next line, which takes whatever does not end in .sh for a
            // node script.
            ASSERT_TRUE(f.path.ends_with(".sh") || f.path.ends_with(".mjs"));
            std::string shebang = f.path.ends_with(".sh") ? "#!/usr/bin/env bash\n" : "#!/usr/bin/env node\n";
            EXPECT_TRUE(f.content.starts_with(shebang));
        }
    }
}

// bash and node parse every script as it will be installed.
TEST(SkillTexts, ScriptsParse) {
    test::temp_dir dir;
    for (const SkillFile& f : bundled_skill_files()) {
        if (f.path == "SKILL.md") continue;
        // Flattens the path so that no subfolder is needed: scripts/copy.sh of tavrin-basic-setup
        // becomes tavrin-basic-setup-copy.sh. The skill in front keeps scripts of the same name
        // apart, and the kept .mjs ending makes node parse the file as an ES module.
        std::string file = dir.path + "/" + f.skill + "-" + f.path.substr(f.path.rfind('/') + 1);
        test::spit(file, f.content);
        // Both options only check the syntax and run nothing, so a script cannot act on the
        // machine that runs the tests.
        std::vector<std::string> check = f.path.ends_with(".sh") ? std::vector<std::string>{"bash", "-n", file}
                                                                 : std::vector<std::string>{"node", "--check", file};
        test::tool_result r = test::run_cmd(check);
        EXPECT_EQ(r.status, 0) << f.path << "\n" << r.err;
    }
}

// Every command a text shows the agent (in code spans and code blocks) is
// one the tool has.
TEST(SkillTexts, NameOnlyCommandsOfTheTool) {
    // Group 1 takes an optional host option and group 2 the command word, so "tavrin -H srv exec
    // dev" yields "exec". The blank required after the name keeps skill names such as
    // tavrin-move-repo from matching.
    const std::regex use(R"((?:^|[\s`(|;&])tavrin ((?:-H \S+ )?)([a-z][a-z-]*))");
    // Guards against a scan that finds nothing: the check inside the loop would then never run and
    // the test would pass.
    std::set<std::string> seen;
    for (const SkillFile& f : bundled_skill_files()) {
        bool fenced = false;
        size_t start = 0;
        // Relies on the final line feed that FormRules demands: each pass then finds a real end,
        // and start lands on size() after the last line.
        while (start < f.content.size()) {
            size_t end = f.content.find('\n', start);
            std::string line = f.content.substr(start, end - start);
            start = end + 1;
            if (line.starts_with("```")) {
                fenced = !fenced;
                continue;
            }
            // Outside code only what stands in backticks is a command; the
            // scripts are code throughout, except their comment lines.
            std::vector<std::string> code;
            if (f.path != "SKILL.md") {
                // The npos test has to come first, since compare throws when its position lies
                // past the end of the line.
                size_t first = line.find_first_not_of(' ');
                if (first == std::string::npos || line.compare(first, 1, "#") == 0 ||
                    line.compare(first, 2, "//") == 0)
                    continue;
                code.push_back(line);
            } else if (fenced) {
                // Without " #" find gives npos and substr keeps the whole line.
                code.push_back(line.substr(0, line.find(" #")));  // less a trailing comment
            } else {
                // Backticks are taken in pairs within one line. After a pair the search goes on
                // behind its closing tick, so the text between two spans is not read as code.
                for (size_t open = line.find('`'); open != std::string::npos;) {
                    size_t close = line.find('`', open + 1);
                    if (close == std::string::npos) break;
                    code.push_back(line.substr(open + 1, close - open - 1));
                    open = line.find('`', close + 1);
                }
            }
            for (const std::string& piece : code) {
                for (std::sregex_iterator m(piece.begin(), piece.end(), use), none; m != none; ++m) {
                    std::string word = (*m)[2];
                    seen.insert(word);
                    EXPECT_TRUE(is_command_word(word)) << f.skill << "/" << f.path << ": " << piece;
                }
            }
        }
    }
    // The scan saw the commands the guides are about.
    for (const char* word : {"create", "exec", "push", "secrets", "snapshot", "jobs", "fork", "host", "serve"})
        EXPECT_TRUE(seen.count(word)) << word;
}

}  // namespace
}  // namespace tavrin
