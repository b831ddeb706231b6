/*
 * Checks how the state folder is found, how paths below it are built, and how files there are
 * read, replaced, staged and cleaned up. The first tests work on strings and environment variables
 * alone. The later ones lay out real files under the test's own folder, drive the asynchronous
 * store functions to their end through run(), and then inspect contents, permission bits and
 * leftovers on disk. Much of what they pin is the failure side: what is refused, what counts as
 * absent, and what must remain untouched.
 */
#include "store/state_dir.h"

#include "cli/error.h"
#include "store/store_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

TEST(StoreStateDir, HomeFromTheEnvironment) {
    {
        scoped_env a("TAVRIN_HOME", "rel/dir");
        EXPECT_EQ(tavrin_home(), "rel/dir");  // used as is, not made absolute
    }
    {
        // An empty TAVRIN_HOME counts as not given, and the slash at the end of HOME is not
        // doubled.
        scoped_env a("TAVRIN_HOME", "");
        scoped_env b("HOME", "/home/u/");
        EXPECT_EQ(tavrin_home(), "/home/u/.tavrin");
    }
    {
        scoped_env a("TAVRIN_HOME", nullptr);
        scoped_env b("HOME", "/home/u");
        EXPECT_EQ(tavrin_home(), "/home/u/.tavrin");
    }
    {
        // With neither variable usable, the folder falls back to one under /root.
        scoped_env a("TAVRIN_HOME", nullptr);
        scoped_env b("HOME", "");
        EXPECT_EQ(tavrin_home(), "/root/.tavrin");
    }
}

// One input with the expected result of four path functions, so their differing treatment of
// slashes can be read across a row.
struct PathCase {
    const char* in;
    const char* join_x;
    const char* base;
    const char* dir;
    const char* trimmed;
};

TEST(StoreStateDir, PathOperations) {
    // Dirname cuts at the last slash, so "a/b/" gives "a/b" and "a//" gives "a/", unlike POSIX
    // dirname. Trimming removes the whole run of slashes but leaves a root as "/". Joining adds a
    // slash only when the head lacks one, and an empty head adds none, since "/x" would turn a
    // relative path into an absolute one.
    const PathCase cases[] = {
        {"", "x", "", ".", ""},
        {"abc", "abc/x", "abc", ".", "abc"},
        {"a/b/c", "a/b/c/x", "c", "a/b", "a/b/c"},
        {"a/b/", "a/b/x", "b", "a/b", "a/b"},
        {"a//", "a//x", "a", "a/", "a"},
        {"/", "/x", "/", "/", "/"},
        {"//", "//x", "/", "/", "/"},
        {"/abc", "/abc/x", "abc", "/", "/abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("input '") + c.in + "'");
        EXPECT_EQ(path_join(c.in, "x"), c.join_x);
        EXPECT_EQ(path_basename(c.in), c.base);
        EXPECT_EQ(path_dirname(c.in), c.dir);
        EXPECT_EQ(trim_trailing_slash(c.in), c.trimmed);
    }
    EXPECT_EQ(path_join("a", "/b"), "a//b");  // the tail is not inspected
}

TEST(StoreStateDir, PlainFolderPath) {
    // The work is on text alone: "." parts and repeated or trailing slashes go, a relative path
    // stays relative, and a path with nothing left becomes ".".
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b", "/a/b"},   {"/a/b/", "/a/b"}, {"/a//./b//", "/a/b"}, {"/", "/"},
        {"//", "/"},        {"a/./b", "a/b"},  {"./", "."},           {"", "."},
        {"/a/../b", "/a/../b"},  // what ".." means depends on the links on the way
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(plain_folder_path(in), out) << in;
}

TEST(StoreStateDir, PathBuilders) {
    scoped_env h("TAVRIN_HOME", "/r");
    EXPECT_EQ(box_config_path("dev"), "/r/boxes/dev.json");
    // The suffix is appended, not swapped for an extension, so the dot in "Base.1" survives.
    EXPECT_EQ(snapshot_config_path("Base.1"), "/r/snapshots/Base.1.json");
    EXPECT_EQ(port_record_path("dev", 8080), "/r/ports/dev-8080.json");
    // Box and port are joined by "-", so a negative port shows a double dash.
    EXPECT_EQ(port_record_path("dev", -1), "/r/ports/dev--1.json");
    EXPECT_EQ(box_history_path("dev"), "/r/history/dev.jsonl");
    EXPECT_EQ(box_jobs_dir("dev"), "/r/jobs/dev");
    EXPECT_EQ(serve_pid_path(7373), "/r/serve-7373.pid");
}

TEST(StoreStateDir, NamesThatWouldLeaveTheirFolderAreRefused) {
    scoped_env h("TAVRIN_HOME", "/r");
    // "Dev" would not leave the folder, yet it is refused as well: the builders apply the box name
    // rule and do not merely look for slashes.
    for (const char* bad : {"../x", "a/b", "", ".", "..", "Dev"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(box_config_path(bad), CliError);
        EXPECT_THROW(port_record_path(bad, 80), CliError);
        EXPECT_THROW(box_history_path(bad), CliError);
        EXPECT_THROW(box_jobs_dir(bad), CliError);
    }
    // Snapshot names may have capitals, so "Dev" is not among these.
    for (const char* bad : {"../x", "a/b", "", ".."}) EXPECT_THROW(snapshot_config_path(bad), CliError);
    try {
        box_config_path("../etc");
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.message, "invalid box name '../etc'");
    }
}

// A suite name of its own is needed because gtest does not let TEST and TEST_F share one.
class StoreStateDirFiles : public StoreTest {};

// A state folder whose path passes through something that is there and is
// no folder is refused, naming that thing by its resolved path, also where a
// ".." walks back over it or a link leads to it; and its label path is never
// worked out past it. Parts not there yet and links to folders are fine, and
// resolve as labels have them.
TEST_F(StoreStateDirFiles, AStateFolderThroughAFileIsRefusedNamingIt) {
    // The layout is a folder d, files f and d/f2, a link to each of f and d, and a link named gone
    // whose target does not exist.
    fs::create_directories(at("d"));
    spit(at("f"), "x");
    spit(at("d/f2"), "x");
    fs::create_symlink(at("f"), at("fl"));
    fs::create_directory_symlink(at("d"), at("dl"));
    fs::create_symlink(at("nowhere"), at("gone"));
    // The test's folder may itself be reached through a link, while refusals and labels use
    // resolved paths. canonical needs an existing path, so this comes after the files are made.
    const std::string real = fs::canonical(home).string();
    struct Case {
        std::string spelt;    // under the test's folder
        std::string refused;  // the part named, under the real folder; empty when fine
        std::string label;    // the resolved path when fine, under the real folder
    };
    // As plain text "f/../d" would shrink to "d", but the walk has to pass through the file f, so
    // f is named. "dl/f2/../new" follows the link first and so names /d/f2. In
    // "missing/../d/new/deeper" the absent part is cancelled by the "..", leaving /d/new/deeper.
    const Case cases[] = {
        {"f/../d", "/f", ""},
        {"f", "/f", ""},
        {"f/", "/f", ""},
        {"fl/../d", "/f", ""},
        {"d/f2/..", "/d/f2", ""},
        {"dl/f2/../new", "/d/f2", ""},
        {"dl/../d", "", "/d"},
        {"gone/../d", "", "/d"},
        {"missing/../d/new/deeper", "", "/d/new/deeper"},
        {"d", "", "/d"},
    };
    for (const Case& c : cases) {
        const std::string spelt = at(c.spelt);
        SCOPED_TRACE(spelt);
        scoped_env h("TAVRIN_HOME", spelt.c_str());
        if (c.refused.empty()) {
            EXPECT_NO_THROW(run([] { return require_state_folder(); }));
            EXPECT_EQ(run([] { return state_folder_path(); }), real + c.label);
            continue;
        }
        // The message carries both forms: the folder as the user spelt it, and the blocking part
        // by its resolved path.
        const std::string message =
            "the state folder '" + spelt + "' cannot be used: '" + real + c.refused + "' is not a folder";
        // Both entry points must refuse, and with the same words.
        for (bool label : {false, true}) {
            try {
                if (label)
                    run([] { return state_folder_path(); });
                else
                    run([] { return require_state_folder(); });
                ADD_FAILURE() << "not refused";
            } catch (const CliError& e) {
                EXPECT_EQ(e.code, 1);
                EXPECT_EQ(e.message, message);
            }
        }
    }
    // Neither function may write through the file in the way or create the target of the dangling
    // link.
    EXPECT_EQ(slurp(at("f")), "x");
    EXPECT_FALSE(exists(at("nowhere")));
}

TEST_F(StoreStateDirFiles, ReadTextTellsAbsentFromUnreadable) {
    spit(at("empty"), "");
    // The byte 0xFF never occurs in UTF-8, so this file can be opened but is not valid text.
    spit(at("bad"), "ok\xFF");
    spit(at("good"), "héllo\n");
    fs::create_directories(at("folder"));

    // read_text folds absent, undecodable and folder into nullopt, yet an empty file still gives
    // an empty string.
    EXPECT_EQ(run([&] { return read_text(at("empty")); }), std::optional<std::string>(""));
    EXPECT_EQ(run([&] { return read_text(at("good")); }), std::optional<std::string>("héllo\n"));
    EXPECT_EQ(run([&] { return read_text(at("bad")); }), std::nullopt);
    EXPECT_EQ(run([&] { return read_text(at("folder")); }), std::nullopt);
    EXPECT_EQ(run([&] { return read_text(at("absent")); }), std::nullopt);

    // read_text_file keeps the reasons apart: present says that something is at the path, text
    // whether it could be read as text.
    auto absent = run([&] { return read_text_file(at("absent")); });
    EXPECT_FALSE(absent.present);
    auto bad = run([&] { return read_text_file(at("bad")); });
    EXPECT_TRUE(bad.present);
    EXPECT_FALSE(bad.text);
    auto folder = run([&] { return read_text_file(at("folder")); });
    EXPECT_TRUE(folder.present);
    EXPECT_FALSE(folder.text);
    // A path below a regular file fails with ENOTDIR instead of ENOENT, and has to count as absent
    // all the same.
    auto under_file = run([&] { return read_text_file(at("good/x")); });
    EXPECT_FALSE(under_file.present);
}

TEST_F(StoreStateDirFiles, WritesCreateNoFolder) {
    // The parent folder must exist before any of the three writers is called. The check on home at
    // the end shows that not even the state folder gets made on the way.
    EXPECT_ANY_THROW(run([&] { return write_text(at("no/such/f"), "x"); }));
    EXPECT_ANY_THROW(run([&] { return write_record(at("no/such/f.json"), "x"); }));
    EXPECT_ANY_THROW(run([&] { return write_secret(at("no/such/s"), "x"); }));
    EXPECT_FALSE(exists(home));
}

TEST_F(StoreStateDirFiles, WriteTextKeepsAnExistingFilesBits) {
    // The old content is longer than the new, so bytes left over from it would show.
    spit(at("f"), "old old old");
    // 0640 is neither the 0644 of a fresh record nor the 0600 of a secret, so finding it
    // afterwards means the bits were kept and not set anew.
    fs::permissions(at("f"), fs::perms(0640));
    run([&] { return write_text(at("f"), "new"); });
    EXPECT_EQ(slurp(at("f")), "new");
    EXPECT_EQ(mode_of(at("f")), 0640u);
}

TEST_F(StoreStateDirFiles, RecordAndSecretWritesReplaceWholeWithTheirMode) {
    // A user's chmod to something narrower survives the next write.
    spit(at("r.json"), "a much longer old content");
    fs::permissions(at("r.json"), fs::perms(0600));
    run([&] { return write_record(at("r.json"), "{}"); });
    EXPECT_EQ(slurp(at("r.json")), "{}");
    EXPECT_EQ(mode_of(at("r.json")), 0600u);
    run([&] { return write_record(at("fresh.json"), "{}"); });
    EXPECT_EQ(mode_of(at("fresh.json")), 0644u);

    spit(at("s"), "old");
    // Here the old mode must not survive: a secret's file goes from 0644 to 0600, where a record
    // would keep the bits it had.
    fs::permissions(at("s"), fs::perms(0644));
    run([&] { return write_secret(at("s"), "token"); });
    EXPECT_EQ(slurp(at("s")), "token");
    EXPECT_EQ(mode_of(at("s")), 0600u);

    run([&] { return write_secret(at("new-secret"), "t"); });
    EXPECT_EQ(mode_of(at("new-secret")), 0600u);

    // Nothing is left beside the files.
    std::vector<std::string> names;
    // The folder is listed in no fixed order, hence the sort. A temporary file forgotten by one of
    // the writes would appear as an extra name.
    for (auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh.json", "new-secret", "r.json", "s"}));
}

// The first write narrows the folder the records land in, also when a
// symbolic link stands for it; a folder that is not ours alone to narrow (a
// sticky one, another user's) keeps its bits, through a link or not.
TEST_F(StoreStateDirFiles, FirstWriteNarrowsTheFolderTheRecordsLandIn) {
    struct Case {
        const char* what;
        unsigned mode;
        bool linked;
        bool others;  // owned by another user
        unsigned after;
    };
    // Permission bits are narrowed to 0700 on the folder itself, also when it is reached through a
    // link. The leading 1 in 01777 is the sticky bit; such a folder keeps its whole mode, as does
    // one with another owner.
    const Case cases[] = {
        {"own folder", 0755, false, false, 0700},
        {"link to own folder", 0755, true, false, 0700},
        {"link to own folder 0750", 0750, true, false, 0700},
        {"link to own private folder", 0700, true, false, 0700},
        {"link to own sticky folder", 01777, true, false, 01777},
        {"own sticky folder", 01777, false, false, 01777},
        {"another user's folder", 0777, false, true, 0777},
        {"link to another user's folder", 0777, true, true, 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.others && ::getuid() != 0) continue;  // only root can hand a folder to another user
        // home may still be a link from the case before. remove_all on a link removes the link and
        // not its target, so the real folder needs its own removal below.
        fs::remove_all(home);
        const std::string folder = tmp.path + "/real";
        fs::remove_all(folder);
        const std::string target = c.linked ? folder : home;
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        // mkdir's mode is cut by the umask, so the exact bits, sticky included, are set in a
        // separate step.
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        if (c.others) { ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0); }
        if (c.linked) fs::create_symlink(folder, home);

        // Asks for a subfolder, while the narrowing is checked on its parent, the state folder.
        run([&] { return make_state_folder(at("boxes")); });
        EXPECT_EQ(mode_of(target), c.after);
        EXPECT_TRUE(fs::is_directory(at("boxes")));
        // The link has to remain a link; replacing it with a real folder would cut the user's
        // setup off from its target.
        if (c.linked) { EXPECT_TRUE(fs::is_symlink(home)); }
        fs::remove_all(target);
    }
}

TEST_F(StoreStateDirFiles, StagingFileIsNewWithItsExactModeOrNothing) {
    fs::create_directories(home);
    // Reports its outcome as a bool: true when the file was made, false when the name is taken or
    // the parent folder is absent. Callers must look at the result, as neither case throws.
    bool made = run([&] { return create_staging_file(at("wide"), "script", 0644); });
    EXPECT_TRUE(made);
    EXPECT_EQ(slurp(at("wide")), "script");
    EXPECT_EQ(mode_of(at("wide")), 0644u);

    // Never over a file that is there: it stays as it was.
    spit(at("taken"), "theirs");
    bool again = run([&] { return create_staging_file(at("taken"), "ours", 0600); });
    EXPECT_FALSE(again);
    EXPECT_EQ(slurp(at("taken")), "theirs");

    bool nowhere = run([&] { return create_staging_file(at("no/such/f"), "x", 0600); });
    EXPECT_FALSE(nowhere);
    // The first missing parent is checked, so a half-made chain of folders would show too.
    EXPECT_FALSE(exists(at("no")));

    remove_staging_file(at("wide"));
    // Removing a file that is not there is quiet, so clean-up may run without knowing whether the
    // file was ever made.
    remove_staging_file(at("absent"));
    EXPECT_FALSE(exists(at("wide")));
}

// A cancellation while the file is being written: the write ends, then the
// file goes before the cancellation passes on.
TEST_F(StoreStateDirFiles, CancelledStagingLeavesNoFile) {
    fs::create_directories(home);
    bool cancelled = false;
    rt::run_for_test([&]() -> rt::task<void> {
        rt::task_group g;
        g.spawn([&]() -> rt::task<void> {
            // 64 MiB, large enough that a write of it would take noticeable time.
            std::string data(64u << 20, 'x');
            try {
                // Leaves the sibling time to run and throw before the writer comes to its write.
                co_await rt::sleep_ms(50);
                co_await create_staging_file(at("big"), std::move(data), 0600);
            } catch (...) {
                cancelled = rt::is_cancellation(std::current_exception());
                // Passed on after being noted; swallowing it would let the task look as if it had
                // finished normally.
                throw;
            }
        });
        // A sibling that fails at once cancels the writer before its write.
        g.spawn([&]() -> rt::task<void> {
            throw std::runtime_error("sibling failed");
            // Never reached, but its presence makes the lambda a coroutine. Without it the throw
            // would happen in an ordinary call, inside the group's spawn, and not in a task.
            co_return;
        });
        // The join brings out the sibling's own error, which is expected here. Another type of
        // exception would pass through and fail the test.
        try {
            co_await g.join();
        } catch (const std::runtime_error&) {
        }
    });
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(exists(at("big")));
}

TEST_F(StoreStateDirFiles, ListDir) {
    spit(at("d/.hidden"), "");
    spit(at("d/plain"), "");
    fs::create_directories(at("d/sub"));
    // Hidden files and subfolders are listed by bare name, without "." and "..", and in no
    // promised order.
    auto names = run([&] { return list_dir(at("d")); });
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "plain", "sub"}));
    // A file or a missing path gives an empty list and no error, so the caller cannot tell either
    // from an empty folder.
    EXPECT_TRUE(run([&] { return list_dir(at("d/plain")); }).empty());
    EXPECT_TRUE(run([&] { return list_dir(at("absent")); }).empty());
}

TEST_F(StoreStateDirFiles, HostPathIsDir) {
    fs::create_directories(at("dir"));
    spit(at("file"), "x");
    fs::create_directory_symlink(at("dir"), at("link"));
    fs::create_symlink(at("gone"), at("dangling"));
    EXPECT_TRUE(run([&] { return host_path_is_dir(at("dir")); }));
    // Links are followed: one that leads to a folder counts as a folder, a dangling one does not.
    EXPECT_TRUE(run([&] { return host_path_is_dir(at("link")); }));
    EXPECT_FALSE(run([&] { return host_path_is_dir(at("dangling")); }));
    EXPECT_FALSE(run([&] { return host_path_is_dir(at("file")); }));
    EXPECT_FALSE(run([&] { return host_path_is_dir(at("absent")); }));
}

// Files of a killed run: only the kind asked for, only older than ten
// minutes, only names the tool itself makes.
TEST_F(StoreStateDirFiles, StaleStagingFilesOfOneKindAreRemoved) {
    // Sixteen lower-case hex digits, the form a name needs between prefix and suffix to be taken
    // for one of the tool's own.
    const std::string hex = "0123456789abcdef";
    struct Case {
        std::string name;
        int age_minutes;
        bool removed;  // by a clean-up of the ".env-" kind
    };
    // Ages of 11 and 9 minutes lie on either side of the ten-minute limit. The young name is hex
    // shifted by one digit, still sixteen long, so only its age saves it. The last three names are
    // old enough but have seventeen digits, capital letters or no digits at all.
    const Case cases[] = {
        {".env-" + hex, 11, true},
        {".env-fedcba9876543210", 60 * 24, true},
        {".env-" + hex.substr(1) + "0", 9, false},   // young: a run may still use it
        {"secrets.env.tmp-" + hex, 11, false},       // another kind
        {"setup-" + hex + ".tmp.sh", 11, false},     // another kind
        {".env-" + hex + "0", 11, false},            // not a name the tool makes
        {".env-0123456789ABCDEF", 11, false},
        {".env-", 11, false},
    };
    fs::create_directories(home);
    for (const auto& c : cases) {
        spit(at(c.name), "S=1\n");
        // The time is taken from the file clock itself, because its epoch need not match that of
        // system_clock.
        fs::last_write_time(at(c.name), fs::file_time_type::clock::now() - std::chrono::minutes(c.age_minutes));
    }
    // The two arguments are the fixed parts before and after the hex digits; an empty suffix means
    // the name ends with them.
    run([&] { return remove_stale_staging(".env-", ""); });
    for (const auto& c : cases) EXPECT_EQ(exists(at(c.name)), !c.removed) << c.name;

    // The setup kind has a suffix.
    run([&] { return remove_stale_staging("setup-", ".tmp.sh"); });
    // The same file outlived the first clean-up, so it was the kind asked for and not the age that
    // decided.
    EXPECT_FALSE(exists(at("setup-" + hex + ".tmp.sh")));
    EXPECT_TRUE(exists(at("secrets.env.tmp-" + hex)));

    // No state directory at all is nothing to clean.
    scoped_env elsewhere("TAVRIN_HOME", (tmp.path + "/absent").c_str());
    EXPECT_NO_THROW(run([&] { return remove_stale_staging(".env-", ""); }));
}

TEST_F(StoreStateDirFiles, UserTextIsCappedAtItsLimit) {
    fs::create_directories(home);
    spit(at("small"), "A=1\n");
    // The limit is inclusive: with a cap of 64, 64 bytes are returned and 65 are too many.
    spit(at("exact"), std::string(64, 'x'));
    spit(at("over"), std::string(65, 'x'));
    spit(at("bad"), "ok\xFF");
    struct Case {
        std::string path;
        std::optional<std::string> text;
        // Separates a text over the limit from one that is absent, undecodable or a folder, since
        // text is empty in each of these cases.
        bool too_large;
    };
    // /dev/zero never ends and reports a size of 0, so the cap has to count the bytes read;
    // trusting the file's size would let it through. No part of an oversized text is handed back.
    const Case cases[] = {
        {at("small"), "A=1\n", false},
        {at("exact"), std::string(64, 'x'), false},
        {at("over"), std::nullopt, true},
        {"/dev/zero", std::nullopt, true},
        {at("bad"), std::nullopt, false},
        {at("absent"), std::nullopt, false},
        {home, std::nullopt, false},
    };
    for (const auto& c : cases) {
        UserText got = run([&] { return read_user_text(c.path, 64); });
        EXPECT_EQ(got.text, c.text) << c.path;
        EXPECT_EQ(got.too_large, c.too_large) << c.path;
    }
}

}  // namespace
