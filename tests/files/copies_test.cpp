// The copy rules: the contents form and the BOX:PATH form, and the exact
// engine commands of a push and a pull, probes included and in their order,
// for each kind of host and box path. The engine is a stand-in that keeps a
// pretend box file system, so the answers of the probes follow from the row.
#include "files/copies.h"

#include "files/box_landing.h"
#include "files/landing.h"

#include "cli/error.h"
#include "engine/stub_engine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::StubEngine;
using Argv = std::vector<std::string>;
using Calls = std::vector<Argv>;

TEST(CopiesContents, Table) {
    const std::pair<std::string, bool> cases[] = {
        {".", true},    {"..", true},  {"./", true},   {"a/", true},   {"a//", true},
        {"a/.", true},  {"/x/.", true}, {"a", false},  {"/", false},   {"", false},
        {"a/.b", false}, {"a.", false}, {"/data/home", false}, {"/data/home/", true},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(copies_contents(path), want) << "'" << path << "'";
}

// A last name ".." is resolved by the words, so the item keeps a name of its
// own; where none is left, the path is the contents form of where it leads.
TEST(ResolveDotDot, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"/data/pp/sub/..", "/data/pp"},     {"src/tree/sub/..", "src/tree"},
        {"/data/pp/sub/../", "/data/pp/"},   {"/data/pp/./sub//..", "/data/pp"},
        {"a/b/../c/..", "a"},                {"/a/../b/x/..", "/b"},
        {"a/..", "."},                       {"/a/..", "/."},
        {"/..", "/."},                       {"../..", "../../."},
        {"a/../../..", "../../."},           {"../x/..", "../."},
        {".", "."},                          {"..", ".."},
        {"/data/pp", "/data/pp"},            {"/data/pp/.", "/data/pp/."},
        {"/data/x..", "/data/x.."},          {"/data/..x", "/data/..x"},
        {"/data/../pp", "/data/../pp"},      {"", ""},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(resolve_dot_dot(path), want) << "'" << path << "'";
}

TEST(PullSourceWord, Table) {
    struct Case {
        std::string path;
        bool dir;
        std::string word;
    };
    const Case cases[] = {
        {"/a/src", true, "/a/src"},
        {"/a/src/", true, "/a/src/."},
        {"/a/src//", true, "/a/src/."},
        {"/a/src/.", true, "/a/src/."},
        {".", true, "."},
        {"..", true, ".."},
        {"/", true, "/"},
        {"/a/f", false, "/a/f"},
        // A folder whose last name the engines cannot carry goes by its contents.
        {"/a/d\xff", true, "/a/d\xff/."},
        {"/a/d\xff/", true, "/a/d\xff/."},
        {"/a/f\xff", false, "/a/f\xff"},
        {"/a\xff/src", true, "/a\xff/src"},
    };
    for (const auto& c : cases) EXPECT_EQ(pull_source_word(c.path, c.dir), c.word) << c.path;
}

TEST(ParseRemoteRef, Table) {
    const std::pair<std::string, std::optional<RemoteRef>> cases[] = {
        {"notes.txt", std::nullopt},
        {":/data", std::nullopt},
        {"dev:", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
        {"dev:/data/home", RemoteRef{"dev", "/data/home"}},
        {"dev:x", RemoteRef{"dev", "x"}},
        {"C:/x:y", RemoteRef{"C", "/x:y"}},
        {"dev::", RemoteRef{"dev", ":"}},
        // The name is not checked here; loading the record refuses it.
        {"Not A Box:/p", RemoteRef{"Not A Box", "/p"}},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(parse_remote_ref(word), want) << "'" << word << "'";
}

// An engine's failure in one line of its own words: podman's list of errors
// (one or more) by its first item, its copier's chain of steps by the last
// link (the paths it names are its own view of the folders), a request
// structure left out, the status when nothing was said.
TEST(EngineReason, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"Error: 1 error occurred:\n\t* copier: put: error creating \"/item\": copier: put: error writing file "
         "\"/item\": write /item: no space left on device\n\n",
         "no space left on device"},
        {"Error: 2 errors occurred:\n\t* first thing\n\t* second thing\n", "first thing"},
        {"3 errors occurred:\n* one\n", "one"},
        {"Error response from daemon: no space left on device\n", "Error response from daemon: no space left on device"},
        {"Error: \"/nonex\" could not be found on container tavrin-dev: no such file or directory\n",
         "Error: \"/nonex\" could not be found on container tavrin-dev: no such file or directory"},
        {"Error: copier.request{Request:\"PUT\", Root:\"/\"}: disk quota exceeded\n", "disk quota exceeded"},
        {"", "it ended with status 1 and gave no reason"},
        {"Error: 1 error occurred:\n", "it ended with status 1 and gave no reason"},
    };
    for (const auto& [err, want] : cases) {
        CommandOutput r;
        r.code = 1;
        r.err = err;
        EXPECT_EQ(engine_reason(r), want) << err;
    }
}

// A private name of a push is a leftover only in the tool's exact form and
// only when the process it names has ended.
TEST(PushLeftover, OnlyTheToolsFormOfAnEndedPush) {
    const std::string mine = ".tavrin-push-" + push_tag();
    EXPECT_FALSE(push_leftover(mine)) << mine;
    const std::pair<std::string, bool> cases[] = {
        {".tavrin-push-2147483646-5-0123456789abcdef", true},
        {".tavrin-push-2147483646-5-0123456789ABCDEF", false},
        {".tavrin-push-2147483646-5-0123456789abcde", false},
        {".tavrin-push-2147483646-5-0123456789abcdef0", false},
        {".tavrin-push-x", false},
        {".tavrin-push-", false},
        {".tavrin-push--5-0123456789abcdef", false},
        {".tavrin-push-99999999999-5-0123456789abcdef", false},
        {".tavrin-pull-2147483646-5-0123456789abcdef", false},
    };
    for (const auto& [name, left] : cases) EXPECT_EQ(push_leftover(name), left) << name;
}

// Failures name the user's paths: the staged item and what is in it as the
// destination, the private folder itself as the folder that holds it.
TEST(InUserWords, PrivatePathsBecomeTheUsersOwn) {
    UnpackFolder folder;
    folder.base = "out";
    folder.path = "out/.tavrin-pull-0123456789abcdef";
    const std::pair<std::string, std::string> cases[] = {
        {"write /abs/out/.tavrin-pull-0123456789abcdef/item/big: no space left on device",
         "write got/big: no space left on device"},
        {"'out/.tavrin-pull-0123456789abcdef/item' -> 'x'", "'got' -> 'x'"},
        {"cannot open out/.tavrin-pull-0123456789abcdef: denied", "cannot open out: denied"},
        {"out/.tavrin-pulling-0123456789abcdef: Not a directory", "out: Not a directory"},
        {"nothing private here", "nothing private here"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(in_user_words(text, folder, "item", "got/"), want) << text;
}

// The engine stand-in: every call is logged as the stub engine logs it; "exec
// C test -e|-d|-h P", and the one probe "exec C sh -c SCRIPT sh P" that
// prints e, d and l, answer from the lists "box-exists", "box-dirs" and
// "box-links" (none here). A push's mkdir of its destination "exec C sh -c
// SCRIPT sh HOW DEST" adds DEST to both (or fails as "mkdir.code" and
// "mkdir.err" say); its move "exec -u 0 C ..." succeeds unless "move.code"
// and "move.err" say otherwise; "cp" succeeds unless "cp.code" and "cp.err"
// say otherwise; a pull's cp makes the box item at the host word (a folder
// holding "from-box", or a file).
const char* const kBoxScript = R"SH(#!/bin/sh
d=$(dirname "$0")
nl='
'
for a in "$@"; do case $a in *"$nl"*) a=SCRIPT ;; esac; printf '%s\n' "$a"; done >> "$d/calls"
echo -- >> "$d/calls"
has() { [ -f "$d/$1" ] && grep -qxF -- "$2" "$d/$1"; }
fail_as() { [ -f "$d/$1.code" ] || return 0; cat "$d/$1.err" >&2; exit "$(cat "$d/$1.code")"; }
made() { printf '%s\n' "$1" >> "$d/box-dirs"; printf '%s\n' "$1" >> "$d/box-exists"; }
case "$1" in
exec)
  [ "$2" = -u ] && { fail_as move; exit 0; }
  case "$3 $4" in
  "test -e") has box-exists "$5"; exit $? ;;
  "test -d") has box-dirs "$5"; exit $? ;;
  "test -h") has box-links "$5"; exit $? ;;
  "sh -c")
    if [ $# -eq 8 ]; then
      [ -f "$d/mkdir.code" ] && { cat "$d/mkdir.err" >&2; exit 1; }
      made "$8"
      exit 0
    fi
    has box-exists "$7" && printf e
    has box-dirs "$7" && printf d
    has box-links "$7" && printf l
    echo .
    exit 0 ;;
  "mkdir -p") fail_as mkdir; made "$5" ;;
  esac ;;
cp)
  fail_as cp
  # A pull: what the box has at the path lands at the host word, a folder
  # holding one file or a file.
  case "$2" in
  tavrin-dev:*)
    src=${2#tavrin-dev:}
    if has box-dirs "$src" || has box-dirs "${src%/.}"; then mkdir -p "$3" && echo box > "$3/from-box"
    else echo box > "$3"; fi ;;
  esac ;;
esac
exit 0
)SH";

// What a pulled item is, asked all at once: there, a folder, a link (under
// podman a link crosses as the link).
Argv probe(const std::string& p) {
    return {"exec", "tavrin-dev", "sh", "-c",
            "k=; [ -e \"$1\" ] && k=e; [ -d \"$1\" ] && k=${k}d; [ -h \"$1\" ] && k=${k}l; echo \"$k.\"", "sh", p};
}
// A push's mkdir of its destination (the script's text logged as
// "SCRIPT"), and the move of its private item into place.
Argv make(const std::string& how, const std::string& dest) {
    return {"exec", "tavrin-dev", "sh", "-c", "SCRIPT", "sh", how, dest};
}
Argv move(const std::string& from, const std::string& dest, const std::string& name, const std::string& into) {
    return {"exec", "-u", "0", "tavrin-dev", "sh", "-c", "SCRIPT", "sh", from, dest, name, into};
}
Argv drop(const std::string& from) { return {"exec", "-u", "0", "tavrin-dev", "rm", "-rf", from}; }
Argv cp(const std::string& from, const std::string& to) { return {"cp", from, to}; }

// Runs in a fresh working folder holding the host side of every row: the
// files notes.txt, a:b, -x and "-", and the folders src, backup and proj.
struct HostFolder {
    test::temp_dir dir;
    fs::path old = fs::current_path();
    explicit HostFolder(const std::vector<std::string>& extra_dirs) {
        for (const char* f : {"notes.txt", "a:b", "-x", "-"}) test::spit(dir.path + "/" + f, "data\n");
        for (const char* d : {"src", "backup", "proj"}) test::spit(dir.path + "/" + d + "/file", "in\n");
        for (const auto& d : extra_dirs) fs::create_directories(dir.path + "/" + d);
        fs::current_path(dir.path);
    }
    ~HostFolder() { fs::current_path(old); }
};

struct Row {
    std::string what;
    bool push;
    std::string from;                // push: host path; pull: box path
    std::optional<std::string> to;   // push: box path; pull: host path
    bool parents = false;
    std::vector<std::string> box_dirs = {};
    std::vector<std::string> box_files = {};
    std::vector<std::string> host_dirs = {};  // besides the standard ones
    Calls calls = {};
    std::optional<std::pair<int, std::string>> failure = {};
    std::string fails_step = {};     // "mkdir" or "cp": that engine step fails with "boom"
    std::vector<std::string> host_made = {};    // folders that exist afterwards
    std::vector<std::string> host_absent = {};  // paths that do not
    std::vector<std::string> host_files = {};   // files that exist afterwards
};

TEST(PushAndPull, EngineCommandsProbesAndFailures) {
    StubEngine stub("podman");
    const std::string script = stub.dir() + "/podman";
    test::spit(script, kBoxScript);
    fs::permissions(script, fs::perms::owner_all);

    const std::vector<Row> rows = {
        // Push: the engine copies to a private name in the destination when
        // the item goes into it, else beside it; the move in the box decides
        // where the item lands and puts it there.
        {"file, default", true, "notes.txt", {}, false, {"/data/home"}, {}, {},
         {cp("notes.txt", "tavrin-dev:/data/home/.tavrin-push-TAG"),
          move("/data/home/.tavrin-push-TAG", "/data/home", "notes.txt", "1")}},
        {"dir, default", true, "src", {}, false, {"/data/home"}, {}, {},
         {cp("src", "tavrin-dev:/data/home/.tavrin-push-TAG"),
          move("/data/home/.tavrin-push-TAG", "/data/home", "src", "1")}},
        {"dir contents, default", true, "src/", {}, false, {}, {}, {},
         {cp("src/.", "tavrin-dev:/data/home/.tavrin-push-TAG"),
          move("/data/home/.tavrin-push-TAG", "/data/home", "", "1")}},
        {"dot", true, ".", {}, false, {}, {}, {},
         {cp("./.", "tavrin-dev:/data/home/.tavrin-push-TAG"), move("/data/home/.tavrin-push-TAG", "/data/home", "", "1")}},
        {"dir to a box path", true, "src", "/srv/app", false, {"/srv/app"}, {}, {},
         {cp("src", "tavrin-dev:/srv/.tavrin-push-TAG"), move("/srv/.tavrin-push-TAG", "/srv/app", "src", "-")}},
        {"dir into a contents destination", true, "src", "/srv/app/", false, {}, {}, {},
         {cp("src", "tavrin-dev:/srv/app/.tavrin-push-TAG"), move("/srv/app/.tavrin-push-TAG", "/srv/app", "src", "1")}},
        {"dir contents to a box path", true, "src//", "/srv/app", false, {"/srv/app"}, {}, {},
         {cp("src/.", "tavrin-dev:/srv/.tavrin-push-TAG"), move("/srv/.tavrin-push-TAG", "/srv/app", "", "-")}},
        {"file to a box path", true, "notes.txt", "/srv/app", false, {"/srv/app"}, {}, {},
         {cp("notes.txt", "tavrin-dev:/srv/.tavrin-push-TAG"),
          move("/srv/.tavrin-push-TAG", "/srv/app", "notes.txt", "-")}},
        {"file into a contents destination", true, "notes.txt", "/srv/app/", false, {}, {}, {},
         {cp("notes.txt", "tavrin-dev:/srv/app/.tavrin-push-TAG"),
          move("/srv/app/.tavrin-push-TAG", "/srv/app", "notes.txt", "1")}},
        {"absolute dir to the box home (run)", true, "@/proj", "/data/home", false, {"/data/home"}, {}, {},
         {cp("@/proj", "tavrin-dev:/data/.tavrin-push-TAG"), move("/data/.tavrin-push-TAG", "/data/home", "proj", "-")}},
        // Push with parents: the destination itself is made a directory, by
        // the box's user, in one call.
        {"parents, default destination", true, "src", {}, true, {}, {}, {},
         {make("always", "/data/home"), cp("src", "tavrin-dev:/data/home/.tavrin-push-TAG"),
          move("/data/home/.tavrin-push-TAG", "/data/home", "src", "1")}},
        {"parents, exactly /data/home", true, "src", "/data/home", true, {"/data/home"}, {}, {},
         {cp("src", "tavrin-dev:/data/.tavrin-push-TAG"), move("/data/.tavrin-push-TAG", "/data/home", "src", "-")}},
        {"parents, missing dir", true, "src", "/srv/app", true, {}, {}, {},
         {make("missing", "/srv/app"), cp("src", "tavrin-dev:/srv/.tavrin-push-TAG"),
          move("/srv/.tavrin-push-TAG", "/srv/app", "src", "-")}},
        {"parents, missing nested file path", true, "notes.txt", "/data/home/docs/notes.txt", true, {}, {}, {},
         {make("missing", "/data/home/docs/notes.txt"), cp("notes.txt", "tavrin-dev:/data/home/docs/.tavrin-push-TAG"),
          move("/data/home/docs/.tavrin-push-TAG", "/data/home/docs/notes.txt", "notes.txt", "-")}},
        {"parents, contents destination made trimmed", true, "notes.txt", "/srv/new//", true, {}, {}, {},
         {make("always", "/srv/new"), cp("notes.txt", "tavrin-dev:/srv/new/.tavrin-push-TAG"),
          move("/srv/new/.tavrin-push-TAG", "/srv/new", "notes.txt", "1")}},
        // Host words the engine would misread go as "./" + word.
        {"host a:b", true, "a:b", {}, false, {}, {}, {},
         {cp("./a:b", "tavrin-dev:/data/home/.tavrin-push-TAG"), move("/data/home/.tavrin-push-TAG", "/data/home", "a:b", "1")}},
        {"host -x", true, "-x", {}, false, {}, {}, {},
         {cp("./-x", "tavrin-dev:/data/home/.tavrin-push-TAG"), move("/data/home/.tavrin-push-TAG", "/data/home", "-x", "1")}},
        {"host -", true, "-", {}, false, {}, {}, {},
         {cp("./-", "tavrin-dev:/data/home/.tavrin-push-TAG"), move("/data/home/.tavrin-push-TAG", "/data/home", "-", "1")}},
        // Push failures: a failed copy removes its private name; a failed
        // move removed it itself.
        {"missing host path", true, "gone/", "/srv/x", true, {}, {}, {}, {},
         std::pair{4, "no such file or directory 'gone/'"}},
        {"mkdir fails", true, "src", "/srv/app/", true, {}, {}, {}, {make("always", "/srv/app")},
         std::pair{1, "could not create '/srv/app': boom"}, "mkdir"},
        {"cp fails", true, "notes.txt", {}, false, {}, {}, {},
         {cp("notes.txt", "tavrin-dev:/data/home/.tavrin-push-TAG"), drop("/data/home/.tavrin-push-TAG")},
         std::pair{1, "push failed: boom"}, "cp"},
        {"move fails", true, "notes.txt", {}, false, {}, {}, {},
         {cp("notes.txt", "tavrin-dev:/data/home/.tavrin-push-TAG"),
          move("/data/home/.tavrin-push-TAG", "/data/home", "notes.txt", "1")},
         std::pair{1, "push failed: boom"}, "move"},

        // Pull: the engine copies into a private folder beside the
        // destination (.tavrin-pull-TAG, the item as "item" in it), a folder
        // by its contents; the item is then moved to where the paths say.
        {"file, default", false, "/data/home/out.log", {}, false, {}, {"/data/home/out.log"}, {},
         {probe("/data/home/out.log"), cp("tavrin-dev:/data/home/out.log", "./.tavrin-pull-TAG/item")},
         {}, {}, {}, {}, {"out.log"}},
        {"dir into .", false, "/data/home/src", {}, false, {"/data/home/src"}, {}, {},
         {probe("/data/home/src"), cp("tavrin-dev:/data/home/src/.", "./.tavrin-pull-TAG/item")},
         {}, {}, {}, {}, {"src/from-box", "src/file"}},
        // A box source ending in "/" copies the contents, as a host source does.
        {"dir/ copies the contents", false, "/data/home/src/", {}, false, {"/data/home/src"}, {}, {},
         {probe("/data/home/src"), cp("tavrin-dev:/data/home/src/.", "./.tavrin-pull-TAG/item")},
         {}, {}, {}, {}, {"from-box"}},
        {"dir/. to a new path", false, "/data/home/src/.", "out", false, {"/data/home/src/."}, {}, {},
         {probe("/data/home/src/."), cp("tavrin-dev:/data/home/src/.", "./.tavrin-pull-TAG/item")},
         {}, {}, {}, {}, {"out/from-box"}},
        {"dir into a host dir", false, "/data/home/src", "out", false, {"/data/home/src"}, {}, {"out"},
         {probe("/data/home/src"), cp("tavrin-dev:/data/home/src/.", "out/.tavrin-pull-TAG/item")},
         {}, {}, {"out"}, {}, {"out/src/from-box"}},
        {"dir as a new host path", false, "/data/home/src", "out", false, {"/data/home/src"}, {}, {},
         {probe("/data/home/src"), cp("tavrin-dev:/data/home/src/.", "./.tavrin-pull-TAG/item")},
         {}, {}, {}, {}, {"out/from-box"}},
        {"dir into host dir/", false, "/data/home/src", "backup/", false, {"/data/home/src"}, {}, {},
         {probe("/data/home/src"), cp("tavrin-dev:/data/home/src/.", "backup/.tavrin-pull-TAG/item")},
         {}, {}, {}, {}, {"backup/src/from-box"}},
        {"file to a new nested path", false, "/data/home/out.log", "logs/today/out.log", false, {},
         {"/data/home/out.log"}, {},
         {probe("/data/home/out.log"), cp("tavrin-dev:/data/home/out.log", "logs/today/.tavrin-pull-TAG/item")},
         {}, {}, {"logs/today"}, {}, {"logs/today/out.log"}},
        {"probed trimmed, contents copied", false, "/data/home/src//", {}, false, {"/data/home/src"}, {}, {},
         {probe("/data/home/src"), cp("tavrin-dev:/data/home/src/.", "./.tavrin-pull-TAG/item")},
         {}, {}, {}, {}, {"from-box"}},
        // The engine never sees the host word; a folder holding ":" is one
        // it would misread, so it goes as "./" + word.
        {"to out/c:d", false, "/data/home/f", "out/c:d", false, {}, {"/data/home/f"}, {},
         {probe("/data/home/f"), cp("tavrin-dev:/data/home/f", "out/.tavrin-pull-TAG/item")},
         {}, {}, {"out"}, {}, {"out/c:d"}},
        {"into c:d/", false, "/data/home/f", "c:d/", false, {}, {"/data/home/f"}, {"c:d"},
         {probe("/data/home/f"), cp("tavrin-dev:/data/home/f", "./c:d/.tavrin-pull-TAG/item")},
         {}, {}, {}, {}, {"c:d/f"}},
        {"to -", false, "/data/home/f", "-", false, {}, {"/data/home/f"}, {},
         {probe("/data/home/f"), cp("tavrin-dev:/data/home/f", "./.tavrin-pull-TAG/item")},
         {}, {}, {}, {}, {"-"}},
        // Pull failures: a missing box path makes nothing; a failed copy
        // still leaves the parent folder it made, and nothing in it.
        {"missing box path", false, "/data/home/nope/", "a/b/c", false, {}, {}, {},
         {probe("/data/home/nope")}, std::pair{4, "no such path in the box: '/data/home/nope/'"}, {}, {},
         {"a"}},
        {"cp fails", false, "/data/home/f", "a/b/c", false, {}, {"/data/home/f"}, {},
         {probe("/data/home/f"), cp("tavrin-dev:/data/home/f", "a/b/.tavrin-pull-TAG/item")},
         std::pair{1, "pull failed: boom"}, "cp", {"a/b"}, {"a/b/c"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE((row.push ? "push: " : "pull: ") + row.what);
        HostFolder host(row.host_dirs);
        const std::string here = fs::current_path().string();
        auto at_here = [&](std::string s) {
            if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, here);
            return s;
        };
        for (const char* f : {"calls", "box-dirs", "box-exists", "mkdir.code", "mkdir.err", "cp.code", "cp.err",
                              "move.code", "move.err"})
            fs::remove(stub.dir() + "/" + f);
        std::string dirs, exists;
        for (const auto& d : row.box_dirs) dirs += d + "\n", exists += d + "\n";
        for (const auto& f : row.box_files) exists += f + "\n";
        test::spit(stub.dir() + "/box-dirs", dirs);
        test::spit(stub.dir() + "/box-exists", exists);
        if (!row.fails_step.empty()) {
            test::spit(stub.dir() + "/" + row.fails_step + ".code", "1\n");
            test::spit(stub.dir() + "/" + row.fails_step + ".err", "boom\n");
        }

        std::optional<std::pair<int, std::string>> failure;
        try {
            if (row.push)
                run([&] { return push_path("dev", at_here(row.from), row.to, row.parents); });
            else
                run([&] { return pull_path("dev", row.from, row.to); });
        } catch (const CliError& e) {
            failure = std::pair{e.code, e.message};
        }

        Calls want;
        for (Argv call : row.calls) {
            for (auto& word : call) word = at_here(word);
            want.push_back(std::move(call));
        }
        // The private names are random: compared as ".tavrin-pull-TAG" and
        // ".tavrin-push-TAG" (a script's text is logged as "SCRIPT").
        Calls got = stub.calls();
        for (Argv& call : got)
            for (std::string& word : call) {
                if (size_t at = word.find(".tavrin-pull-"); at != std::string::npos && word.size() >= at + 29)
                    word.replace(at + 13, 16, "TAG");
                if (size_t at = word.find(".tavrin-push-"); at != std::string::npos)
                    word.replace(at + 13, word.size() - at - 13, "TAG");
            }
        EXPECT_EQ(got, want);
        EXPECT_EQ(failure, row.failure);
        for (const auto& d : row.host_made) EXPECT_TRUE(fs::is_directory(d)) << d;
        for (const auto& p : row.host_absent) EXPECT_FALSE(fs::exists(p)) << p;
        for (const auto& f : row.host_files) EXPECT_TRUE(fs::is_regular_file(f)) << f;
        for (const auto& e : fs::recursive_directory_iterator("."))
            EXPECT_FALSE(e.path().filename().string().starts_with(".tavrin-pull")) << e.path();
    }
}

}  // namespace
}  // namespace tavrin
