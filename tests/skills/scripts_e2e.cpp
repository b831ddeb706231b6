// The skills' scripts as an agent runs them on the user's machine, installed
// by the tool into a home folder of their own. Where a script calls the tool,
// a stand-in `tavrin` first on PATH records every call, so the words that
// would reach the box can be read; the tests in a real box are further down.
#include "exec/box_fixture.h"
#include "store/store_env.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using test::slurp;
using test::spit;
using test::tool_result;

using Words = std::vector<std::string>;

// Records each call as its arguments, each followed by "|", one call a line.
// `exec BOX -- test -f PATH` succeeds when PATH's base name is in STUB_FILES;
// `exec BOX -- sh -c 'command -v ...' sh TOOL` when TOOL is in STUB_TOOLS.
// The box check of move.sh (`sh -c 'for t; ...' sh TOOL...`) names the tools
// in STUB_MISSING; `exec BOX -- mktemp ...` gives /tmp/tavrin-move.STUB;
// `exec BOX --cwd DIR -- 'git status ...'` fails as git does when
// STUB_GIT_FAILS is set.
// A push copies its source to STUB_PUSHED when that is set.
constexpr const char* kStubTool = R"(#!/usr/bin/env bash
printf '%s|' "$@" >>"$STUB_LOG"
echo >>"$STUB_LOG"
if [[ $1 == push && -n ${STUB_PUSHED:-} ]]; then cp "$3" "$STUB_PUSHED"; fi
if [[ $1 == exec && ${4:-} == test && ${5:-} == -f ]]; then
  for f in ${STUB_FILES:-}; do [[ ${6##*/} == "$f" ]] && exit 0; done
  exit 1
fi
if [[ $1 == exec && ${4:-} == sh && ${6:-} == 'for t;'* ]]; then
  for t in "${@:8}"; do [[ " ${STUB_MISSING:-} " == *" $t "* ]] && printf '%s ' "$t"; done
  exit 0
fi
if [[ $1 == exec && ${4:-} == mktemp ]]; then echo /tmp/tavrin-move.STUB; exit 0; fi
if [[ $1 == exec && ${3:-} == --cwd && ${6:-} == 'git status'* && -n ${STUB_GIT_FAILS:-} ]]; then
  echo "fatal: detected dubious ownership in repository at '$4'" >&2; exit 128
fi
if [[ $1 == exec && ${4:-} == sh && ${6:-} == *'command -v'* ]]; then
  for t in ${STUB_TOOLS:-}; do [[ ${8:-} == "$t" ]] && exit 0; done
  exit 1
fi
exit 0
)";

// Takes its argument by value, so a caller's list keeps its order and a temporary can be passed.
// Strings compare byte by byte: ".gitignore" comes before "a.txt", and capitals come before small
// letters.
Words sorted(Words w) {
    std::sort(w.begin(), w.end());
    return w;
}

class SkillScripts : public ::testing::Test {
protected:
    // Must stay the first member: the initializers below read tmp.path, scripts reads home, and
    // members are initialized in the order they are declared.
    test::temp_dir tmp;
    std::string home = tmp.path + "/home";
    std::string bin = tmp.path + "/bin";
    std::string log = tmp.path + "/calls.log";
    std::string scripts = home + "/.claude/skills/";

    void SetUp() override {
        fs::create_directories(home);
        tool_result r = test::run_tool({"skills", "install", "-y", "--claude"},
                                       {.home = tmp.path + "/state", .env = {"HOME=" + home}});
        ASSERT_EQ(r.status, 0) << r.err;
        spit(bin + "/tavrin", kStubTool);
        // The leading 0 makes this octal. Without the execute bits a shell would pass over this
        // file in its PATH search and could go on to a tavrin installed on the machine.
        fs::permissions(bin + "/tavrin", fs::perms(0755));
    }

    std::string script(const std::string& skill, const std::string& name) const {
        return scripts + skill + "/scripts/" + name;
    }

    // Runs a script with the stand-in tool first on PATH and HOME set.
    tool_result run(Words argv, Words env = {}, std::string cwd = {}) const {
        std::string path = bin + ":" + std::string(std::getenv("PATH"));
        env.insert(env.begin(), {"HOME=" + home, "PATH=" + path, "STUB_LOG=" + log});
        return test::run_cmd(argv, {.env = env, .cwd = cwd});
    }
    tool_result copy_sh(Words args, Words env = {}) const {
        args.insert(args.begin(), {"bash", script("tavrin-basic-setup", "copy.sh")});
        return run(args, env);
    }
    tool_result move_sh(Words args, Words env = {}) const {
        args.insert(args.begin(), {"bash", script("tavrin-move-repo", "move.sh")});
        return run(args, env);
    }

    // The calls the stand-in tool received, one line each.
    Words calls() const {
        // `tavrin push work a b` comes back as "push|work|a|b|". The bars show where one word ends
        // and the next begins, so a path that was split at a space would differ from one passed
        // whole. An argument that holds a line feed would be spread over two entries.
        Words r;
        std::string all = slurp(log);
        for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            r.push_back(all.substr(start, end - start));
        return r;
    }

    // A git checkout at `dir` whose files are given as path and text; the
    // tracked ones are committed.
    void make_repo(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& tracked,
                   const std::vector<std::pair<std::string, std::string>>& untracked = {}) const {
        // Assertions in this helper end only the helper, not the test that called it. The folder
        // may lie inside another checkout, which is how a nested repository is made.
        fs::create_directories(dir);
        ASSERT_EQ(git(dir, {"init", "-q"}).status, 0);
        for (const auto& [path, text] : tracked) spit(dir + "/" + path, text);
        // With nothing staged `git commit` fails, so an empty list leaves a repository that has no
        // commit at all. One test uses that as its empty checkout.
        if (!tracked.empty()) {
            ASSERT_EQ(git(dir, {"add", "-A"}).status, 0);
            tool_result c = git(dir, {"commit", "-qm", "start"});
            ASSERT_EQ(c.status, 0) << c.err;
        }
        // Written after the commit on purpose: `git add -A` stages whatever is in the folder, so
        // files put there earlier would become tracked too.
        for (const auto& [path, text] : untracked) spit(dir + "/" + path, text);
    }
    tool_result git(const std::string& dir, Words args) const {
        args.insert(args.begin(), {"git", "-C", dir});
        // HOME is the test's own home, which keeps the account's ~/.gitconfig out of the result.
        // The names and addresses stand in for it, since a commit without an identity is refused.
        return test::run_cmd(args, {.env = {"HOME=" + home, "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.org",
                                            "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.org"}});
    }
};

// ---------------------------------------------------------------- scan.mjs

TEST_F(SkillScripts, ScanReportsNamesAndSizesOnly) {
    // The sizes expected below are those of these texts: "[user]\n" is 7 bytes and "\tname = T\n"
    // is 10, which gives 17 for .gitconfig; "-- lua\n" gives 7.
    spit(home + "/.gitconfig", "[user]\n\tname = T\n");
    spit(home + "/.config/nvim/init.lua", "-- lua\n");
    spit(home + "/dotfiles/vimrc", "set nu\n");
    // A link to a file that exists is reported, but as a link and with size 0, not with the 7
    // bytes of the file it points at.
    fs::create_symlink(home + "/dotfiles/vimrc", home + "/.vimrc");
    fs::create_symlink(home + "/gone", home + "/.tmux.conf");  // dangling: not there

    // Eleven names, each credential-like in another way: the telling word at the end, in the
    // middle or at the start, in small letters, with a dash, or with no underscore before KEY.
    const Words credentials{"GITHUB_TOKEN=t", "MY_API_KEY=k", "AWS_ACCESS_KEY_ID=a", "SSH_PRIVATE_KEY=p",
                            "OPENAI_APIKEY=o", "db-password=d", "NPM_PASSWD=n", "MY_SECRET_THING=s",
                            "CREDENTIALS_FILE=c", "lower_token=l", "ACCESSKEYS_=q"};
    // Near misses that must stay out of the report: KEY as part of a longer word, and API and KEY
    // parted by two underscores.
    const Words others{"KEYBOARD=us", "API__KEY=x", "MONKEY=m"};
    // `env -i` starts from an empty environment. The list of names is compared in full, so a token
    // variable of the machine that runs the tests would otherwise break it. PATH is put back so
    // that node can be found.
    Words argv{"env", "-i", "HOME=" + home, "PATH=" + std::string(std::getenv("PATH"))};
    argv.insert(argv.end(), credentials.begin(), credentials.end());
    argv.insert(argv.end(), others.begin(), others.end());
    // Has to come after the variables: env takes leading words with "=" as settings and the first
    // word without one as the program to run.
    argv.insert(argv.end(), {"node", script("tavrin-basic-setup", "scan.mjs"), "--json"});
    tool_result r = test::run_cmd(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("}\n"));
    EXPECT_NE(r.out.find("\n  \"home\": "), std::string::npos) << "indented by two spaces";

    json::value doc = json::parse(r.out);
    EXPECT_EQ(doc.at("home").as_string(), home);
    // Comparing the serialized text fixes the order of the files and of the keys as well as the
    // values. The dangling .tmux.conf must be missing here.
    EXPECT_EQ(json::serialize(doc.at("files")),
              R"([{"path":".gitconfig","size":17,"symlink":false},)"
              R"({"path":".vimrc","size":0,"symlink":true},)"
              R"({"path":".config/nvim/init.lua","size":7,"symlink":false}])");
    // The order is by bytes, so the two names in small letters come after all the capitals. None
    // of the three near misses may appear.
    EXPECT_EQ(json::serialize(doc.at("env")),
              R"(["ACCESSKEYS_","AWS_ACCESS_KEY_ID","CREDENTIALS_FILE","GITHUB_TOKEN","MY_API_KEY",)"
              R"("MY_SECRET_THING","NPM_PASSWD","OPENAI_APIKEY","SSH_PRIVATE_KEY","db-password","lower_token"])");
    // Three files are listed but 2 are offered for copying: the link .vimrc is left out of the
    // count, in line with copy.sh, which skips links. The 11 is the length of the credentials
    // list.
    EXPECT_EQ(json::serialize(doc.at("suggested")),
              R"(["copy 2 config file(s) with copy.sh","store 11 credential name(s) with tavrin secrets set NAME"])");
    // Values are never read, so none can show.
    for (const char* value : {"=t", "\"k\"", "set nu", "name = T"}) EXPECT_EQ(r.out.find(value), std::string::npos);
}

TEST_F(SkillScripts, ScanWithNothingToReport) {
    // Run without --json, yet the output is parsed as JSON below: the report has that form either
    // way. The home is not quite empty, as SetUp put the skills there, and those must not count as
    // config files.
    tool_result r = test::run_cmd({"env", "-i", "HOME=" + home, "PATH=" + std::string(std::getenv("PATH")), "node",
                                   script("tavrin-basic-setup", "scan.mjs")});
    ASSERT_EQ(r.status, 0) << r.err;
    json::value doc = json::parse(r.out);
    EXPECT_TRUE(doc.at("files").as_array().empty());
    EXPECT_TRUE(doc.at("env").as_array().empty());
    EXPECT_EQ(json::serialize(doc.at("suggested")),
              R"(["no known config files found","no credential-like environment variables found"])");
}

TEST_F(SkillScripts, ScanUsage) {
    struct Case {
        Words args;
        int status;
        std::string out, err;
    };
    // Help wins even after another option and goes to stdout with status 0. An unknown word gives
    // status 2 and leaves stdout empty; the message does not repeat the word.
    const std::vector<Case> cases{
        {{"--help"}, 0, "usage: scan.mjs [--json]\n", ""},
        {{"--json", "-h"}, 0, "usage: scan.mjs [--json]\n", ""},
        {{"--verbose"}, 2, "", "scan.mjs: unknown argument\n"},
        {{"--json", "extra"}, 2, "", "scan.mjs: unknown argument\n"},
    };
    for (const Case& c : cases) {
        Words argv{"node", script("tavrin-basic-setup", "scan.mjs")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tool_result r = run(argv);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
}

// ---------------------------------------------------------------- repo-files.mjs

class RepoFiles : public SkillScripts {
protected:
    // The base class is built first, so tmp already exists when this is initialized.
    std::string repo = tmp.path + "/repo";

    // The base's SetUp must run first: it installs the script under test and makes the home folder
    // that git() uses.
    void SetUp() override {
        SkillScripts::SetUp();
        // Each rule has a pair to tell apart: build/keep.txt is tracked and build/out.txt is not,
        // and likewise lib/tracked.o and lib/foo.pyc. ignored.log is dropped by the checkout's own
        // .gitignore, the other untracked build files by the script's list.
        make_repo(repo,
                  {{".gitignore", "*.log\n"},
                   {"src/main.c", "int main;\n"},
                   {"build/keep.txt", "kept\n"},
                   {"lib/tracked.o", "obj\n"},
                   {"gone.txt", "bye\n"}},
                  {{"notes.txt", "n\n"},
                   {"ignored.log", "log\n"},
                   {"node_modules/x.js", "x\n"},
                   {"build/out.txt", "out\n"},
                   {"build/node_modules/x", "x\n"},
                   {"lib/foo.pyc", "pyc\n"},
                   {"pkg.egg-info/PKG-INFO", "info\n"},
                   {"bazel-cache/x", "x\n"}});
        fs::remove(repo + "/gone.txt");  // tracked, deleted from the working tree
    }

    // The cwd matters when ROOT is left out or given as a relative path; otherwise the absolute
    // ROOT decides.
    tool_result plan(Words args, std::string cwd = {}) const {
        args.insert(args.begin(), {"node", script("tavrin-move-repo", "repo-files.mjs")});
        return run(args, {}, cwd);
    }
    // Uses EXPECT because an ASSERT cannot return from a function with a result. If the script
    // fails and prints nothing, the parse throws and ends the test there.
    json::value plan_json(Words args) const {
        tool_result r = plan(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);
    }
    // Sorted here, so these tests do not depend on the order in which the script lists files.
    static Words paths(const json::value& doc) {
        Words r;
        for (const auto& f : doc.at("files").as_array()) r.emplace_back(f.at("path").as_string());
        return sorted(r);
    }
};

TEST_F(RepoFiles, PlanLeavesOutBuildOutputUnlessTracked) {
    json::value doc = plan_json({"--json", repo});
    EXPECT_EQ(doc.at("root").as_string(), repo);
    // build/keep.txt and lib/tracked.o stay in although their folder or ending marks build output:
    // being tracked outweighs the list. notes.txt is the one untracked file that moves.
    EXPECT_EQ(paths(doc), (Words{".gitignore", "build/keep.txt", "lib/tracked.o", "notes.txt", "src/main.c"}));
    EXPECT_EQ(doc.at("total").as_int64(), 5);
    // Sizes in the order .gitignore, src/main.c, build/keep.txt, lib/tracked.o and notes.txt, 27
    // bytes in all.
    EXPECT_EQ(doc.at("bytes").as_int64(), 6 + 10 + 5 + 4 + 2);
    // Six untracked build files and the deleted tracked one.
    EXPECT_EQ(doc.at("skipped").as_int64(), 7);
    for (const auto& f : doc.at("files").as_array())
        EXPECT_EQ(f.at("tracked").as_bool(), f.at("path").as_string() != "notes.txt") << f;

    Words dirs;
    for (const auto& d : doc.at("excludedDirs").as_array()) dirs.emplace_back(d.as_string());
    // Fixes the length of the script's own list, so a folder name added to or taken from it needs
    // this number changed too. The list must also stay sorted.
    EXPECT_EQ(dirs.size(), 29u);
    EXPECT_EQ(dirs, sorted(dirs));
    for (const char* d : {"node_modules", "build", ".venv", "bazel-testlogs", ".expo"})
        EXPECT_NE(std::find(dirs.begin(), dirs.end(), d), dirs.end()) << d;
}

TEST_F(RepoFiles, KeepNamesAFolderOrABaseName) {
    struct Case {
        Words keep;
        Words extra;
    };
    // A path is judged from its first segment on. Keeping node_modules therefore brings
    // node_modules/x.js but not build/node_modules/x, where "build" has already decided. Keeping
    // lib adds nothing: lib is no excluded folder, and lib/foo.pyc is left out for its own name,
    // which only --keep foo.pyc lifts.
    const std::vector<Case> cases{
        // The first deciding segment is "build", so what lies under it moves too.
        {{"--keep", "build"}, {"build/node_modules/x", "build/out.txt"}},
        {{"--keep", "foo.pyc"}, {"lib/foo.pyc"}},
        {{"--keep", "node_modules", "--keep", "pkg.egg-info"}, {"node_modules/x.js", "pkg.egg-info/PKG-INFO"}},
        {{"--keep", "lib"}, {}},
    };
    for (const Case& c : cases) {
        Words args = c.keep;
        args.push_back(repo);
        // What moves without any --keep. Each case adds its extra paths to this, so a --keep that
        // dropped something would fail as well.
        Words expected{".gitignore", "build/keep.txt", "lib/tracked.o", "notes.txt", "src/main.c"};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(paths(plan_json(args)), sorted(expected)) << c.keep[1];
    }
}

TEST_F(RepoFiles, List0FromInsideTheCheckout) {
    // No ROOT is given and the script starts in a subfolder. It must still find the top of the
    // checkout: the paths below are relative to repo, not to src.
    tool_result r = plan({"--list0"}, repo + "/src");
    ASSERT_EQ(r.status, 0) << r.err;
    Words got;
    // Cuts at NUL bytes, which no file name can hold. Text after the last NUL would be lost
    // without notice, which is why the next check wants the output to end in one.
    for (size_t start = 0, end; (end = r.out.find('\0', start)) != std::string::npos; start = end + 1)
        got.push_back(r.out.substr(start, end - start));
    EXPECT_TRUE(r.out.ends_with(std::string(1, '\0')));
    EXPECT_EQ(sorted(got), (Words{".gitignore", "build/keep.txt", "lib/tracked.o", "notes.txt", "src/main.c"}));

    std::string empty = tmp.path + "/empty";
    // A repository with no commit and no files, so the plan has to work without a HEAD.
    make_repo(empty, {});
    tool_result none = plan({"--list0", empty});
    EXPECT_EQ(none.status, 0) << none.err;
    // An empty list is still one NUL, not empty output; a reader that cuts at NUL gets a single
    // empty name. The string is built with a count because the literal "\0" would convert to an
    // empty string.
    EXPECT_EQ(none.out, std::string(1, '\0'));
}

TEST_F(RepoFiles, UsageErrors) {
    const std::string usage = "usage: repo-files.mjs [--json|--list0] [--keep NAME] [ROOT]\n";
    std::string outside = tmp.path + "/plain";
    fs::create_directories(outside);
    struct Case {
        Words args;
        std::string err;
    };
    // Help is treated as a usage error here, with status 2 and the text on stderr, unlike
    // scan.mjs, which prints its help to stdout with status 0.
    const std::vector<Case> cases{
        {{"--help"}, usage},
        {{"--keep"}, "repo-files: --keep needs a name\n" + usage},
        {{"--bogus", repo}, "repo-files: unknown option --bogus\n" + usage},
        {{repo, "second"}, "repo-files: unexpected argument second\n" + usage},
        {{outside}, "repo-files: " + outside + " is not inside a git checkout\n" + usage},
    };
    for (const Case& c : cases) {
        tool_result r = plan(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // A relative folder is named in full.
    tool_result rel = plan({"plain"}, tmp.path);
    EXPECT_EQ(rel.err, "repo-files: " + outside + " is not inside a git checkout\n" + usage);
}

// ---------------------------------------------------------------- copy.sh, move.sh, deps.sh

TEST_F(SkillScripts, CopyArgumentErrorsCopyNothing) {
    // A file that could be copied. The case that names it before --force shows that all arguments
    // are checked first: had the script copied as it went, calls() would not be empty at the end.
    spit(home + "/.gitconfig", "[user]\n");
    struct Case {
        Words args;
        int status;
        std::string err;
    };
    // a/../../x starts inside the home folder and still climbs out of it, so a check of the first
    // segment alone would let it through.
    const std::vector<Case> cases{
        {{"work", "../notes"}, 2, "copy.sh: unsafe path ../notes\n"},
        {{"work", "/etc/passwd"}, 2, "copy.sh: unsafe path /etc/passwd\n"},
        {{"work", "a/../../x"}, 2, "copy.sh: unsafe path a/../../x\n"},
        {{"work", "-x"}, 2, "copy.sh: unknown option -x\n"},
        {{"work", ".gitconfig", "--force"}, 2, "copy.sh: unknown option --force\n"},
    };
    for (const Case& c : cases) {
        tool_result r = copy_sh(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    tool_result none = copy_sh({});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("usage: copy.sh BOX [--dry-run] [FILE...]"), std::string::npos) << none.err;
    for (const Words& help : {Words{"work", "--help"}, Words{"-h"}}) {
        tool_result r = copy_sh(help);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  "# Copies approved config files from the user's home into a tavrin box.\n"
                  "# usage: copy.sh BOX [--dry-run] [FILE...]   (paths are relative to $HOME)\n");
    }
    // The log is not removed between the runs above, so this one check covers every one of them.
    EXPECT_TRUE(calls().empty());
}

TEST_F(SkillScripts, CopyDryRunOfTheDefaultList) {
    // With no files named the script goes through its default list; the one copy and five skips
    // below are that whole list. Here there is one real file, one link, one folder and three names
    // that do not exist.
    spit(home + "/.gitconfig", "[user]\n");
    spit(home + "/dotfiles/vimrc", "set nu\n");
    fs::create_symlink(home + "/dotfiles/vimrc", home + "/.vimrc");
    fs::create_directories(home + "/.config/git/config");  // a folder, not a file

    tool_result r = copy_sh({"work", "--dry-run"});
    // Skipped files are reported on stderr and are no failure.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "would copy .gitconfig -> work:/data/home/.gitconfig\n");
    EXPECT_EQ(r.err,
              "skip .config/git/config (not a regular file)\n"
              "skip .vimrc (symlink)\n"
              "skip .tmux.conf (not a regular file)\n"
              "skip .bash_aliases (not a regular file)\n"
              "skip .zshrc (not a regular file)\n");
    EXPECT_TRUE(calls().empty());
}

// Box-side paths reach the tool as words of their own, whatever they hold.
TEST_F(SkillScripts, CopyPassesBoxPathsAsWords) {
    spit(home + "/.gitconfig", "[user]\n");
    spit(home + "/it's dir/a b.conf", "x\n");
    tool_result r = copy_sh({"work", ".gitconfig", "it's dir/a b.conf"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "copied .gitconfig\ncopied it's dir/a b.conf\n");
    // Three calls for each file, in this order: the parent folder is made, since the push needs
    // it, then the file is sent, then its mode is set to 600. "it's dir" shows as one word with no
    // quotes added, so no shell in between has to take it apart.
    EXPECT_EQ(calls(), (Words{
                           "exec|work|--|mkdir|-p|/data/home|",
                           "push|work|" + home + "/.gitconfig|/data/home/.gitconfig|",
                           "exec|work|--|chmod|600|/data/home/.gitconfig|",
                           "exec|work|--|mkdir|-p|/data/home/it's dir|",
                           "push|work|" + home + "/it's dir/a b.conf|/data/home/it's dir/a b.conf|",
                           "exec|work|--|chmod|600|/data/home/it's dir/a b.conf|",
                       }));
}

TEST_F(SkillScripts, MoveArgumentErrors) {
    struct Case {
        Words args;
        int status;  // -1: any failure
        std::string err;
    };
    // Where the status is -1, only a part of the message is compared; the text around it and the
    // exact status are left open.
    const std::vector<Case> cases{
        {{".", "work", "--bogus"}, 2, "move.sh: unknown argument --bogus\n"},
        {{".", "work", "--no-git", "-x"}, 2, "move.sh: unknown argument -x\n"},
        {{".", "work", "--dest"}, -1, "--dest needs a path"},
        {{"."}, -1, "usage: move.sh REPO BOX [--dest PATH] [--no-git]"},
    };
    for (const Case& c : cases) {
        tool_result r = move_sh(c.args);
        if (c.status < 0) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.out, "");
    }
    tool_result help = move_sh({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out,
              "# Copies a git checkout into a tavrin box: the SKILL.md steps in one go.\n"
              "# usage: move.sh REPO BOX [--dest PATH] [--no-git]\n");
    EXPECT_TRUE(calls().empty());
}

TEST_F(SkillScripts, MoveSendsTheCheckoutAndUnpacksItUnderItsName) {
    // The quote and the space are there to break any step that builds shell text from the name.
    const std::string repo = tmp.path + "/it's repo";
    make_repo(repo, {{"a.txt", "a\n"}, {"src/b.c", "b\n"}}, {{"new.txt", "new\n"}, {"node_modules/x", "x\n"}});
    const std::string pushed = tmp.path + "/pushed.tar";
    const std::string dest = "/data/home/it's repo";

    for (bool with_git : {false, true}) {
        SCOPED_TRACE(with_git ? "with .git" : "--no-git");
        // The checks below count calls from the start of the log, so the first round's calls must
        // be gone before the second.
        fs::remove(log);
        // REPO is given as a subfolder. The whole checkout must move all the same, and the final
        // message names its top folder.
        Words args{repo + "/src", "work"};
        if (!with_git) args.push_back("--no-git");
        tool_result r = move_sh(args, {"STUB_PUSHED=" + pushed});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("moved " + repo + " to work:" + dest + "\n")) << r.out;

        Words c = calls();
        // Guards the fixed positions c[0] to c[3] used next.
        ASSERT_GE(c.size(), 4u);
        // The box is asked for what it needs before anything is packed.
        EXPECT_EQ(c[0], std::string("exec|work|--|sh|-c|for t; do command -v \"$t\" >/dev/null 2>&1 || printf \"%s \" "
                                    "\"$t\"; done|sh|tar|") + (with_git ? "git|" : ""));
        EXPECT_EQ(c[1], "exec|work|--|mktemp|/tmp/tavrin-move.XXXXXXXX|");
        // The archive went from a private folder that is gone now, to a name
        // the box made for this run.
        std::string local_tar = c[2].substr(std::string("push|work|").size());
        // Cuts at the next bar: "/tmp/x/a.tar|/tmp/tavrin-move.STUB|" leaves "/tmp/x/a.tar". The
        // name differs on each run, so it is read from the call and put back into the expected
        // text.
        local_tar = local_tar.substr(0, local_tar.find('|'));
        EXPECT_EQ(c[2], "push|work|" + local_tar + "|/tmp/tavrin-move.STUB|");
        EXPECT_FALSE(fs::exists(fs::path(local_tar).parent_path()));
        // Unpacked as the box's user, whoever owns the files here.
        EXPECT_EQ(c[3], "exec|work|--|sh|-c|mkdir -p \"$1\" && tar --no-same-owner -xf \"$2\" -C \"$1\" && rm \"$2\"|sh|" + dest +
                            "|/tmp/tavrin-move.STUB|");
        // With --no-git there is no .git in the box to ask about, so the status call must be
        // absent, not merely harmless.
        bool status_asked = std::find(c.begin(), c.end(), "exec|work|--cwd|" + dest + "|--|git status --short|") != c.end();
        EXPECT_EQ(status_asked, with_git);
        // This question comes from the dependency step and shows that it ran in both rounds.
        // STUB_FILES is not set, so the answer is no and nothing gets installed.
        EXPECT_NE(std::find(c.begin(), c.end(), "exec|work|--|test|-f|" + dest + "/package.json|"), c.end());

        tool_result listing = test::run_cmd({"tar", "-tf", pushed});
        Words entries;
        bool has_git = false;
        for (size_t start = 0, end; (end = listing.out.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string e = listing.out.substr(start, end - start);
            // Good enough for this repository, which has no .gitignore or other name that starts
            // with .git.
            if (e.starts_with(".git")) has_git = true;
            else entries.push_back(e);
        }
        // Only files are expected, with no entry for the folder src/. node_modules/x is untracked
        // build output and stays behind.
        EXPECT_EQ(sorted(entries), (Words{"a.txt", "new.txt", "src/b.c"}));
        EXPECT_EQ(has_git, with_git);
    }
}

// A step after the copy that fails says the files are in the box already
// and what is left, instead of ending with git's word alone.
TEST_F(SkillScripts, MoveThatFailsAfterTheCopySaysWhatWasDone) {
    const std::string repo = tmp.path + "/app";
    make_repo(repo, {{"a.txt", "a\n"}}, {});
    tool_result r = move_sh({repo, "work"}, {"STUB_GIT_FAILS=1"});
    EXPECT_EQ(r.status, 128);
    EXPECT_EQ(r.out.find("moved "), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.ends_with("move.sh: " + repo + " was copied to work:/data/home/app, but a step after the copy "
                                "failed (status 128); finish it there (git status, then the dependencies: deps.sh "
                                "work /data/home/app)\n"))
        << r.err;
    // Nothing was left behind in the box, and no dependency step ran.
    for (const std::string& call : calls()) EXPECT_EQ(call.find("test|-f|"), std::string::npos) << call;
}

// A checkout that holds a submodule, a nested repository, a tracked path
// whose folder became a link to /etc, and an index entry naming a file
// outside it: only the checkout's own files are planned and packed.
TEST_F(SkillScripts, OnlyTheCheckoutsOwnFilesMove) {
    const std::string lib = tmp.path + "/lib", repo = tmp.path + "/top";
    make_repo(lib, {{"l.c", "lib\n"}, {".gitignore", ".env\n"}});
    make_repo(repo, {{"a.txt", "a\n"}, {"ext/hostname", "mine\n"}});
    // Git by default refuses to clone a submodule from a local path. The setting allows it for
    // this command alone.
    tool_result sub = git(repo, {"-c", "protocol.file.allow=always", "submodule", "-q", "add", lib, "vendor/lib"});
    ASSERT_EQ(sub.status, 0) << sub.err;
    ASSERT_EQ(git(repo, {"commit", "-qm", "submodule"}).status, 0);
    spit(repo + "/vendor/lib/.env", "TOKEN=nested-secret\n");        // ignored there
    spit(repo + "/vendor/lib/node_modules/x.js", "x\n");             // build output there
    // A repository of its own that the outer one was never told about. Its .env is ignored by its
    // own .gitignore and not by the outer checkout, which has none, so the rules of each
    // repository must be applied inside it.
    make_repo(repo + "/nested", {{"n.txt", "n\n"}, {".gitignore", ".env\n"}});
    spit(repo + "/nested/.env", "TOKEN=nested-too\n");
    spit(repo + "/nested/untracked.txt", "u\n");
    fs::remove_all(repo + "/ext");
    // The index still lists ext/hostname, but that path now leads through the link to the
    // machine's own /etc/hostname. Followed, it would put a file from outside into the archive.
    // The link itself is what may move.
    fs::create_directory_symlink("/etc", repo + "/ext");
    // git itself refuses such a path; an index written by other means holds it.
    spit(tmp.path + "/outside.txt", "outside\n");
    // Stores the text as a blob and prints its id, so the entry added below points at an object
    // that exists.
    std::string oid = git(repo, {"hash-object", "-w", tmp.path + "/outside.txt"}).out;
    oid.pop_back();
    // Rewrites the index by hand. Entries start at byte 12; each is 62 fixed bytes, the name and
    // at least one NUL, rounded up to a multiple of 8. "../outside.txt" has 14 bytes: 62 + 14 + 1
    // = 77, so 80. The entries must be sorted by name, the count in the header raised and the
    // closing SHA-1 made anew, or git would reject or misread the file. Whatever followed the
    // entries is dropped.
    spit(tmp.path + "/add-entry.mjs", R"(
import { readFileSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
const [index, name, oid] = process.argv.slice(2);
const buf = readFileSync(index);
const entries = [];
for (let i = 0, pos = 12; i < buf.readUInt32BE(8); i++) {
  const size = Math.ceil((62 + (buf.readUInt16BE(pos + 60) & 0xfff) + 1) / 8) * 8;
  entries.push(buf.subarray(pos, pos + size));
  pos += size;
}
const nameBuf = Buffer.from(name);
const e = Buffer.alloc(Math.ceil((62 + nameBuf.length + 1) / 8) * 8);
e.writeUInt32BE(0o100644, 24);
Buffer.from(oid, 'hex').copy(e, 40);
e.writeUInt16BE(nameBuf.length, 60);
nameBuf.copy(e, 62);
entries.push(e);
const key = (b) => b.subarray(62, 62 + (b.readUInt16BE(60) & 0xfff));
entries.sort((a, b) => Buffer.compare(key(a), key(b)));
const head = Buffer.alloc(12);
buf.copy(head, 0, 0, 8);
head.writeUInt32BE(entries.length, 8);
const body = Buffer.concat([head, ...entries]);
writeFileSync(index, Buffer.concat([body, createHash('sha1').update(body).digest()]));
)");
    ASSERT_EQ(test::run_cmd({"node", tmp.path + "/add-entry.mjs", repo + "/.git/index", "../outside.txt", oid}).status, 0);
    // Shows that the forged entry is really in the index; without it the checks below would pass
    // for the wrong reason.
    ASSERT_NE(git(repo, {"ls-files"}).out.find("../outside.txt"), std::string::npos);

    // Kept in byte order, as it is compared with sorted lists. Absent are both .env files, the
    // submodule's node_modules, ext/hostname and ../outside.txt.
    const Words own{".gitmodules",  "a.txt",        "ext",          "nested/.gitignore", "nested/n.txt",
                    "nested/untracked.txt", "vendor/lib/.gitignore", "vendor/lib/l.c"};
    tool_result planned = run({"node", script("tavrin-move-repo", "repo-files.mjs"), "--list0", repo});
    ASSERT_EQ(planned.status, 0) << planned.err;
    Words listed;
    for (size_t start = 0, end; (end = planned.out.find('\0', start)) != std::string::npos; start = end + 1)
        listed.push_back(planned.out.substr(start, end - start));
    EXPECT_EQ(sorted(listed), own);

    const std::string pushed = tmp.path + "/pushed.tar";
    tool_result r = move_sh({repo, "work"}, {"STUB_PUSHED=" + pushed});
    ASSERT_EQ(r.status, 0) << r.err;
    // The long listing is needed to tell a link from a folder: it prints "ext -> /etc" for the
    // link.
    tool_result listing = test::run_cmd({"tar", "-tvf", pushed});
    Words entries;
    for (size_t start = 0, end; (end = listing.out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = listing.out.substr(start, end - start);
        // The first colon is the one in the time of day, and the name starts after the next space:
        // "... 10:20 vendor/lib/l.c" gives "vendor/lib/l.c". This holds as long as the owner's
        // name has no colon.
        std::string name = line.substr(line.find(' ', line.find(':')) + 1);
        if (name.starts_with("ext ->")) name = "ext";  // the link itself, not what it points at
        // Leaves out the repository's own data but keeps .gitmodules, which a plain test for names
        // starting with .git would lose.
        if (name != ".git" && !name.starts_with(".git/")) entries.push_back(name);
    }
    EXPECT_EQ(sorted(entries), own) << listing.out;
}

TEST_F(SkillScripts, MoveNamesWhatTheBoxLacksAndRefusesALinkedWorktree) {
    const std::string repo = tmp.path + "/repo";
    make_repo(repo, {{"a.txt", "a\n"}});
    struct Case {
        Words args;
        std::string missing;
        std::string err;
    };
    const std::vector<Case> cases{
        {{repo, "work"}, "git", "move.sh: the box work has no git; install it there first"},
        {{repo, "work"}, "tar git", "move.sh: the box work has no tar git; install it there first"},
        {{repo, "work", "--no-git"}, "tar", "move.sh: the box work has no tar; install it there first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        fs::remove(log);
        tool_result r = move_sh(c.args, {"STUB_MISSING=" + c.missing});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        Words made = calls();
        ASSERT_EQ(made.size(), 1u);  // the question, and nothing copied
        EXPECT_TRUE(made[0].starts_with("exec|work|--|sh|-c|for t;")) << made[0];
    }

    // In a linked worktree .git is a small file that names a folder of the main repository, so a
    // copy of it would be of no use in the box. The commit made above is needed to create one.
    ASSERT_EQ(git(repo, {"worktree", "add", "-q", tmp.path + "/wt1"}).status, 0);
    fs::remove(log);
    tool_result wt = move_sh({tmp.path + "/wt1", "work"});
    EXPECT_EQ(wt.status, 2);
    EXPECT_NE(wt.err.find("a linked worktree"), std::string::npos) << wt.err;
    // The log was removed just before, so its absence means that the tool was not called at all:
    // this refusal comes even before the box is asked for its tools.
    EXPECT_FALSE(fs::exists(log));
    // The same folder is accepted once .git is not wanted, so the refusal concerns the repository
    // data and not the files.
    tool_result files_only = move_sh({tmp.path + "/wt1", "work", "--no-git"});
    EXPECT_EQ(files_only.status, 0) << files_only.err;
}

TEST_F(SkillScripts, DepsUsesTheToolsTheBoxHas) {
    // Of the five files found, yarn.lock has no yarn and requirements.txt no python3 in the box.
    // Each gives a note and the run goes on to the rest with status 0. npm is there but is not
    // named as a substitute for yarn.
    tool_result r = run({"bash", script("tavrin-move-repo", "deps.sh"), "work", "/data/home/app"},
                        {"STUB_FILES=package.json yarn.lock Cargo.toml requirements.txt Gemfile",
                         "STUB_TOOLS=npm cargo bundle"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "note: yarn is not installed in the box\n"
              "note: python3/pip is not installed in the box\n");
    Words c = calls();
    EXPECT_NE(std::find(c.begin(), c.end(), "exec|work|--cwd|/data/home/app|--|cargo|fetch|"), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "exec|work|--cwd|/data/home/app|--|bundle|install|"), c.end());
    for (const std::string& call : c) EXPECT_EQ(call.find("yarn|install"), std::string::npos) << call;

    tool_result none = run({"bash", script("tavrin-move-repo", "deps.sh"), "work"});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("usage: deps.sh BOX DIR"), std::string::npos) << none.err;
}

// ---------------------------------------------------------------- in a real box

// The scripts against a real box, through the tool itself.
class SkillScriptsInABox : public test::shared_box_test {
protected:
    // One box serves all the tests of this class, so what a test leaves in /data/home is seen by
    // the next. Each test uses names of its own there or removes them first.
    static void SetUpTestSuite() { make_shared_box("skills"); }

    test::temp_dir user;  // the user's home folder, apart from the state folder
    std::string bin = user.path + "/bin";

    void SetUp() override {
        test::shared_box_test::SetUp();
        // A skip or a fatal failure in the base's SetUp returns from that function only. Without
        // this line the setup would go on with no box to work in.
        if (IsSkipped() || HasFatalFailure()) return;
        tool_result r = tavrin_as_user({"skills", "install", "-y", "--claude"});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::create_directories(bin);
        // The link gives the real binary the name the scripts call, whatever the built file is
        // named.
        fs::create_symlink(TAVRIN_BIN, bin + "/tavrin");
    }

    // Two folders are at work: home is the tool's state, with its boxes and secrets, and HOME is
    // the user's home, where the skills are installed and config files are read.
    tool_result tavrin_as_user(Words args) {
        return test::run_tool(args, {.home = home.path, .env = {"HOME=" + user.path}});
    }
    // Uses the same two folders as tavrin_as_user, so a script sees the shared box. The time limit
    // is long because a single move makes many engine calls, one after another.
    tool_result run_script(const std::string& skill, const std::string& name, Words args) {
        args.insert(args.begin(), {"bash", user.path + "/.claude/skills/" + skill + "/scripts/" + name});
        std::string path = bin + ":" + std::string(std::getenv("PATH"));
        return test::run_cmd(args, {.home = home.path, .env = {"HOME=" + user.path, "PATH=" + path},
                                    .timeout_ms = 120000});
    }
    // Runs a program in the box with exactly these words, past the tool.
    tool_result in_box(Words argv) {
        // No shell is involved, so a path with quotes or $( ) arrives as it stands. Asking the
        // engine directly also keeps the check independent of the tool being tested.
        argv.insert(argv.begin(), {"exec", shared_->container()});
        return test::engine(argv);
    }
};

TEST_F(SkillScriptsInABox, CopyPutsPrivateCopiesInTheBoxHome) {
    const std::string gitconfig = "[user]\n\tname = Box User\n";
    // If a shell read this name on the way, $(echo no) would become "no" and the file would land
    // in "it's no". The last check of this test looks for that folder.
    const std::string odd = "it's $(echo no)/a b.conf";
    spit(user.path + "/.gitconfig", gitconfig);
    spit(user.path + "/" + odd, "odd\n");

    tool_result r = run_script("tavrin-basic-setup", "copy.sh", {box, ".gitconfig", odd});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "copied .gitconfig\ncopied " + odd + "\n");

    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"/data/home/.gitconfig", gitconfig}, {"/data/home/" + odd, "odd\n"}}) {
        EXPECT_EQ(in_box({"cat", path}).out, text) << path;
        // The mode is read in the box, since the push alone does not promise it: copy.sh sets it
        // in a step of its own.
        EXPECT_EQ(in_box({"stat", "-c", "%a", path}).out, "600\n") << path;
    }
    EXPECT_NE(in_box({"test", "-e", "/data/home/it's no"}).status, 0);
}

TEST_F(SkillScriptsInABox, MoveWithoutGitUnpacksUnderTheFolderName) {
    const std::string repo = user.path + "/q'x $(touch pwned)";
    // The folder is passed as $1, so the odd name is never part of this shell text; the "sh"
    // before it only fills $0. The user's home has no git config, hence the identity given with
    // -c.
    Words setup{"sh", "-c",
                "git init -q \"$1\" && cd \"$1\" && mkdir src && echo a > a.txt && echo b > src/b.c && "
                "git add -A && git -c user.name=t -c user.email=t@example.org commit -qm start && echo new > new.txt",
                "sh", repo};
    tool_result made = test::run_cmd(setup, {.env = {"HOME=" + user.path}});
    ASSERT_EQ(made.status, 0) << made.err;

    tool_result r = run_script("tavrin-move-repo", "move.sh", {repo, box, "--no-git"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dest = "/data/home/q'x $(touch pwned)";
    EXPECT_TRUE(r.out.ends_with("moved " + repo + " to " + box + ":" + dest + "\n")) << r.out;

    // Covers a tracked file, one in a subfolder and one that was never committed.
    EXPECT_EQ(in_box({"cat", dest + "/a.txt", dest + "/src/b.c", dest + "/new.txt"}).out, "a\nb\nnew\n");
    EXPECT_NE(in_box({"test", "-e", dest + "/.git"}).status, 0);
    // Looks at the output and not the status, because grep finding nothing is itself a status of
    // 1. The archive sent to the box must have been removed after unpacking.
    EXPECT_EQ(in_box({"sh", "-c", "ls /tmp | grep tavrin-move"}).out, "");
    // The name was never read as shell text.
    EXPECT_EQ(in_box({"sh", "-c", "! test -e /pwned && ! test -e /data/home/pwned"}).status, 0);
}

TEST_F(SkillScriptsInABox, MoveIntoABoxWithoutGitCopiesNothing) {
    const std::string repo = user.path + "/nogit";
    ASSERT_EQ(test::run_cmd({"sh", "-c", "git init -q \"$1\" && echo a > \"$1/a.txt\"", "sh", repo}).status, 0);
    // The test means something only if the image lacks git, so this is checked first with a
    // message that says so.
    ASSERT_NE(in_box({"sh", "-c", "command -v git"}).status, 0) << "the test image has git";
    tool_result r = run_script("tavrin-move-repo", "move.sh", {repo, box});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("move.sh: the box " + box + " has no git; install it there first"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    // Neither the target folder nor an archive in /tmp may exist: the refusal has to come before
    // the first write to the box.
    EXPECT_NE(in_box({"test", "-e", "/data/home/nogit"}).status, 0);
    EXPECT_EQ(in_box({"sh", "-c", "ls /tmp | grep tavrin-move"}).out, "");
}

TEST_F(SkillScriptsInABox, MovesAtTheSameTimeKeepTheirOwnFiles) {
    const Words names{"ca", "cb"};
    // Each file tells whose it is by name and by text, so ca-1.txt holds "ca 1". If one move
    // unpacked the other's archive, both would show it.
    for (const std::string& n : names) {
        Words setup{"sh", "-c",
                    "git init -q \"$1\" && cd \"$1\" && for i in 1 2 3 4 5 6 7 8; do echo \"$2 $i\" > \"$2-$i.txt\"; done",
                    "sh", user.path + "/" + n, n};
        ASSERT_EQ(test::run_cmd(setup).status, 0);
    }
    // Each move runs a score of engine commands (deps.sh), so one round of
    // two moves at once is what a loaded machine affords.
    for (int round = 0; round < 1; ++round) {
        SCOPED_TRACE(round);
        // Clears what an earlier round left, so that the listing below shows this round alone.
        in_box({"rm", "-rf", "/data/home/ca", "/data/home/cb"});
        std::vector<std::future<tool_result>> runs;
        // The async policy forces a thread for each move. With the default policy a run might wait
        // until get() is called, and the moves would then follow one another instead of
        // overlapping.
        for (const std::string& n : names)
            runs.push_back(std::async(std::launch::async, [this, n] {
                return run_script("tavrin-move-repo", "move.sh", {user.path + "/" + n, box, "--no-git"});
            }));
        for (size_t i = 0; i < names.size(); ++i) {
            tool_result r = runs[i].get();
            EXPECT_EQ(r.status, 0) << r.err;
            // Prints the eight names and then the eight texts. The numbers have one digit, so the
            // order of ls and of the shell's * is the order of the two loops below; a tenth file
            // would break that.
            std::string listing = in_box({"sh", "-c", "cd /data/home/" + names[i] + " && ls && cat *"}).out;
            std::string expected;
            for (int f = 1; f <= 8; ++f) expected += names[i] + "-" + std::to_string(f) + ".txt\n";
            for (int f = 1; f <= 8; ++f) expected += names[i] + " " + std::to_string(f) + "\n";
            EXPECT_EQ(listing, expected);
        }
    }
    EXPECT_EQ(in_box({"sh", "-c", "ls /tmp | grep tavrin-move"}).out, "");
}

// The skills' way to use pushed secrets: each line assigned as it stands, no
// value run, none printed, even for a line that is no assignment.
TEST_F(SkillScriptsInABox, PushedSecretsLoadWithoutRunning) {
    // Holds the command taken from the skills' own text, so what runs below is what an agent is
    // told to run and not a copy that could drift from it.
    std::string loader;
    for (const char* skill : {"tavrin", "tavrin-basic-setup"}) {
        std::string text = slurp(user.path + "/.claude/skills/" + std::string(skill) + "/SKILL.md");
        size_t from = text.find("while IFS= read -r l;");
        ASSERT_NE(from, std::string::npos) << skill;
        const std::string end = "< /data/.tavrin/secrets.env";
        size_t to = text.find(end, from);
        ASSERT_NE(to, std::string::npos) << skill;
        // Runs from the start of "while" to the end of the redirection, the file name included.
        std::string line = text.substr(from, to + end.size() - from);
        if (loader.empty()) loader = line;
        // Both skills must give the same command, letter for letter; the first one found sets the
        // measure.
        EXPECT_EQ(line, loader) << skill;
        // Reading the file in with "." would make the shell run the values: the two below would
        // then leave /tmp/pwn and /tmp/pwn2 behind.
        EXPECT_EQ(text.find("set -a; . /data/.tavrin/secrets.env"), std::string::npos) << skill;
    }
    const std::string a = "p@ss word;echo PWNED>/tmp/pwn", b = "a$(touch /tmp/pwn2)b";
    json::object store;
    store["A_PASS"] = a;
    store["B_SUB"] = b;
    store["C_MULTI"] = "first\nnot=an assignment $(touch /tmp/pwn3) secret-tail";
    spit(home.path + "/secrets.json", json::serialize(store));
    // A value that would add a line to the file never reaches it: the push
    // is refused whole.
    ASSERT_EQ(tavrin_as_user({"secrets", "select", box, "A_PASS,B_SUB,C_MULTI"}).status, 0);
    // One bad value stops the push for all three, so the file must be missing or empty even though
    // A_PASS and B_SUB could have been sent.
    tool_result pushed = tavrin_as_user({"secrets", "push", box});
    EXPECT_EQ(pushed.status, 1);
    EXPECT_NE(pushed.err.find("secret 'C_MULTI' cannot be passed"), std::string::npos) << pushed.err;
    EXPECT_EQ(in_box({"sh", "-c", "cat /data/.tavrin/secrets.env 2>/dev/null"}).out, "");
    // The selection is replaced, which leaves C_MULTI out, and the same push then goes through.
    ASSERT_EQ(tavrin_as_user({"secrets", "select", box, "A_PASS,B_SUB"}).status, 0);
    pushed = tavrin_as_user({"secrets", "push", box});
    ASSERT_EQ(pushed.status, 0) << pushed.err;

    // BEGIN and END frame the loader, and its stderr is joined to stdout, so a value or an error
    // that it printed would show between the two words.
    tool_result r = tavrin_as_user({"exec", box, "--", "echo BEGIN; " + loader +
                                                        " 2>&1; echo END; printf '%s\\n' \"$A_PASS\" \"$B_SUB\" \"$C_MULTI\""});
    EXPECT_EQ(r.status, 0) << r.err;
    // Nothing stands between BEGIN and END, and both values come back unchanged. C_MULTI was not
    // pushed, so it prints as the empty last line.
    EXPECT_EQ(r.out, "BEGIN\nEND\n" + a + "\n" + b + "\n\n");
    EXPECT_EQ(r.err, "");
    // One marker for each value that tried to run a command; ls prints the name of any that
    // exists.
    EXPECT_EQ(in_box({"sh", "-c", "ls /tmp/pwn /tmp/pwn2 /tmp/pwn3 2>/dev/null"}).out, "");
    // The box is shared, so the pushed secrets are taken out again before another test uses it.
    in_box({"rm", "-f", "/data/.tavrin/secrets.env"});
}

}  // namespace
}  // namespace tavrin
