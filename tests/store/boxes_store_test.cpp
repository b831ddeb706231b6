/*
 * Checks how boxes, snapshots and port forwards are kept as one JSON file per record under a state
 * directory, and how a box's records move to a new name. The tests work from both sides: they save
 * through the store and look at the raw file, or plant a file with spit and ask the store to read
 * it. Store calls are passed as lambdas to the fixture's run, which hands back their result or
 * lets their exception through. The last test covers the reader of env files, which shares the
 * fixture but not the records.
 */
#include "store/boxes_store.h"

#include "cli/error.h"
#include "store/state_dir.h"
#include "store/store_env.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

class StoreBoxes : public StoreTest {
protected:
    // Sets both times to the given value, so that sorting and comparing do not depend on the
    // clock.
    BoxConfig box(const std::string& name, int64_t created_at) {
        BoxConfig b = new_box_config(name, "default", "debian:bookworm-slim");
        b.created_at = created_at;
        b.last_used_at = created_at;
        return b;
    }
    // Keeps the order in which all_boxes returns the records, so comparing the names also tests
    // the sorting.
    std::vector<std::string> kBoxNames() {
        std::vector<std::string> names;
        for (auto& b : run([] { return all_boxes(); })) names.push_back(b.name);
        return names;
    }
};

// Reading and deleting must work before anything was ever saved: deleting an absent record is no
// error, and neither kind of call may create the state directory.
TEST_F(StoreBoxes, FreshStateDirectoryListsNothingAndCreatesNothing) {
    EXPECT_TRUE(run([] { return all_boxes(); }).empty());
    EXPECT_TRUE(run([] { return all_snapshots(); }).empty());
    EXPECT_TRUE(run([] { return all_port_forwards(); }).empty());
    EXPECT_FALSE(run([] { return load_box("dev"); }));
    run([] { return delete_box_config("dev"); });
    run([] { return delete_snapshot_config("snap"); });
    EXPECT_FALSE(exists(home));
}

TEST_F(StoreBoxes, SaveWritesTheExactRecordAndLoadGivesItBack) {
    BoxConfig b = box("dev", 1700000000);
    text_map_set(b.env, "A", "1");
    b.ports = {{80, 8080}};
    run([&] { return save_box(b); });
    // Compares raw bytes, so a changed key order or added whitespace fails even though the record
    // would still load.
    EXPECT_EQ(slurp(at("boxes/dev.json")), boost::json::serialize(b.to_json()));
    EXPECT_EQ(slurp(at("boxes/dev.json")).back(), '}');  // no line feed after it
    EXPECT_EQ(mode_of(at("boxes/dev.json")), 0644u);
    EXPECT_EQ(mode_of(at("boxes")), 0755u);
    EXPECT_EQ(run([] { return load_box("dev"); }), b);
    EXPECT_EQ(run([] { return load_box_or_fail("dev"); }), b);

    run([] { return delete_box_config("dev"); });
    EXPECT_FALSE(exists(at("boxes/dev.json")));
    EXPECT_FALSE(run([] { return load_box("dev"); }));
}

TEST_F(StoreBoxes, MissingKeysTakeTheDefaultsButWrongValuesDoNot) {
    // Times are stored as strings: "5" has to come back as the number 5. The record leaves out
    // last_used_at and the keys after it, to see what fills them.
    spit(at("boxes/old.json"), R"({"name":"old","template":"t","image":"i","created_at":"5"})");
    // Taken before the load, because a missing last_used_at is filled with the current time and
    // can only be bounded from below.
    int64_t before = rt::now_seconds();
    auto old = run([] { return load_box("old"); });
    ASSERT_TRUE(old);
    EXPECT_EQ(old->shell, "bash");
    EXPECT_EQ(old->created_at, 5);
    EXPECT_GE(old->last_used_at, before);
    EXPECT_EQ(old->auto_suspend_secs, 1800);
    EXPECT_EQ(old->setup_exit, -1);
    EXPECT_EQ(old->running_since, 0);
    EXPECT_EQ(old->delete_at, 0);
    // Nothing is written back by a load.
    EXPECT_EQ(slurp(at("boxes/old.json")), R"({"name":"old","template":"t","image":"i","created_at":"5"})");

    // A key that is present with null does not count as missing. It spoils the whole record:
    // load_box returns nothing, while load_box_or_fail throws and gives the reason.
    spit(at("boxes/nulls.json"), R"({"name":"nulls","shell":null})");
    EXPECT_FALSE(run([] { return load_box("nulls"); }));
    try {
        run([] { return load_box_or_fail("nulls"); });
        ADD_FAILURE() << "loaded";
    } catch (const CliError& e) {
        // The box exists; only its record is damaged.
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.message, "the record of box 'nulls' is unreadable: '" + at("boxes/nulls.json") +
                                 "': String::from_json: expected string");
    }
    EXPECT_EQ(kBoxNames(), std::vector<std::string>{"old"});
}

TEST_F(StoreBoxes, ListingSkipsWhatIsNoRecordAndSortsByCreation) {
    // Saved out of order, and with names whose alphabetical order differs from their creation
    // order, so that only a sort by created_at gives the expected list.
    run([&] { return save_box(box("late", 300)); });
    run([&] { return save_box(box("early", 100)); });
    run([&] { return save_box(box("mid", 200)); });
    // A record without created_at reads as made now, so it comes last.
    spit(at("boxes/nodate.json"), R"({"name":"nodate"})");
    // The file name does not have to match the record's name.
    spit(at("boxes/a.json"), boost::json::serialize(box("b", 150).to_json()));
    // None of these is a record.
    spit(at("boxes/notes.txt"), R"({"name":"x"})");
    // The ending is matched with its case. Like nodate.json above, this record holds just a name,
    // so its content is not what keeps it out.
    spit(at("boxes/caps.JSON"), R"({"name":"caps"})");
    fs::create_directories(at("boxes/folder.json"));
    spit(at("boxes/empty.json"), "");
    spit(at("boxes/cut.json"), R"({"name":"cut","template")");
    spit(at("boxes/.json"), R"({"name":"dot"})");
    // The capital in the file name rules this one out, as the name inside is lower case. Snapshot
    // names do allow capitals, as "Two" shows further down.
    spit(at("boxes/Bad.json"), R"({"name":"bad"})");
    // A write in progress, or one left behind by a crash.
    spit(at("boxes/wip.json.tmp-3f9a"), boost::json::serialize(box("wip", 1).to_json()));

    EXPECT_EQ(kBoxNames(), (std::vector<std::string>{"early", "b", "mid", "late", "nodate"}));
    // Lookup goes by file name, while the name in the result comes from the record: a.json holds
    // box "b".
    EXPECT_EQ(run([] { return load_box("a"); })->name, "b");
}

TEST_F(StoreBoxes, BadNamesNeverBecomePaths) {
    // A readable record is planted outside the store, so an empty result comes from refusing the
    // name and not from a missing file.
    spit(tmp.path + "/outside.json", boost::json::serialize(box("outside", 1).to_json()));
    // The folder has to exist, because the system resolves ".." only through directories that are
    // there. Without it the path would fail by itself and the test would prove nothing.
    fs::create_directories(at("boxes"));
    EXPECT_FALSE(run([] { return load_box("../../outside"); }));
    EXPECT_THROW(run([] { return load_box_or_fail("../../outside"); }), CliError);
    run([] { return delete_box_config("../../outside"); });
    EXPECT_TRUE(exists(tmp.path + "/outside.json"));

    BoxConfig bad = box("../../evil", 1);
    // A bad name is an error when saving, whereas load_box and the delete above just do nothing.
    EXPECT_THROW(run([&] { return save_box(bad); }), CliError);
    EXPECT_FALSE(exists(tmp.path + "/evil.json"));
    // An empty name would turn into the file ".json", hence the check below.
    BoxConfig blank = box("", 1);
    EXPECT_THROW(run([&] { return save_box(blank); }), CliError);
    EXPECT_FALSE(exists(at("boxes/.json")));
}

TEST_F(StoreBoxes, TouchStampsAndSaves) {
    BoxConfig b = box("dev", 100);
    run([&] { return save_box(b); });
    int64_t before = rt::now_seconds();
    // The new time goes into the caller's object as well as into the file, and the two must agree.
    run([&] { return touch_box(b); });
    EXPECT_GE(b.last_used_at, before);
    EXPECT_EQ(run([] { return load_box("dev"); })->last_used_at, b.last_used_at);
}

TEST_F(StoreBoxes, TouchInAnUnwritableStateDirectoryIsSilent) {
    // A plain file in place of the directory makes writing fail for root as well, whom permission
    // bits would not stop.
    spit(home, "a file where the state directory should be");
    BoxConfig b = box("dev", 100);
    EXPECT_NO_THROW(run([&] { return touch_box(b); }));
    // The object in memory gets its new time although the save failed.
    EXPECT_GT(b.last_used_at, 100);
    // Shows that the directory really cannot be written, so the silence above is the doing of
    // touch_box.
    EXPECT_ANY_THROW(run([&] { return save_box(b); }));
}

TEST_F(StoreBoxes, Snapshots) {
    // The later snapshot is saved first, and "Two" also sorts before "one.v1" by bytes, so only
    // ordering by creation time puts "one.v1" in front.
    run([] { return save_snapshot(Snapshot{"Two", "img2", "dev", 20, ""}); });
    run([] { return save_snapshot(Snapshot{"one.v1", "img1", "", 10, "imported"}); });
    EXPECT_EQ(slurp(at("snapshots/one.v1.json")),
              R"({"name":"one.v1","image":"img1","source":"","created_at":"10","description":"imported"})");
    // A snapshot record has no defaults: a missing key makes it absent.
    spit(at("snapshots/partial.json"), R"({"name":"partial","image":"i","source":"","created_at":"1"})");
    spit(at("snapshots/x.json.tmp-1"), R"({"name":"x","image":"i","source":"","created_at":"1","description":""})");

    auto snaps = run([] { return all_snapshots(); });
    // Asserted, because the next lines index into the result.
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0].name, "one.v1");
    EXPECT_EQ(snaps[1].name, "Two");
    EXPECT_FALSE(run([] { return load_snapshot("partial"); }));
    EXPECT_FALSE(run([] { return load_snapshot("../boxes/x"); }));
    EXPECT_EQ(run([] { return load_snapshot("Two"); })->image, "img2");

    run([] { return delete_snapshot_config("Two"); });
    EXPECT_FALSE(run([] { return load_snapshot("Two"); }));
    EXPECT_THROW(run([] { return save_snapshot(Snapshot{"sn_x", "i", "", 1, ""}); }), CliError);
}

TEST_F(StoreBoxes, PortRecords) {
    PortForward p{"dev", 8080, 10000, 4242, 1700000000};
    run([&] { return save_port_forward(p); });
    // The file is named after the box and the container port, which together identify a forward.
    // Only created_at is written as a string; the ports and the pid are plain numbers.
    EXPECT_EQ(slurp(at("ports/dev-8080.json")),
              R"({"box":"dev","container":8080,"host":10000,"pid":4242,"created_at":"1700000000"})");
    EXPECT_EQ(run([] { return load_port_forward("dev", 8080); }), p);
    EXPECT_FALSE(run([] { return load_port_forward("dev", 8081); }));
    EXPECT_FALSE(run([] { return load_port_forward("../dev", 8080); }));

    // The listing reads each file as it is named; a missing key makes it absent.
    spit(at("ports/renamed-by-hand.json"), R"({"box":"web","container":80,"host":10001,"pid":1,"created_at":"2"})");
    spit(at("ports/web-81.json"), R"({"box":"web","container":81,"host":10002,"pid":1})");
    spit(at("ports/web-82.json.tmp-x"), R"({"box":"web","container":82,"host":10003,"pid":1,"created_at":"2"})");
    auto all = run([] { return all_port_forwards(); });
    std::vector<int32_t> ports;
    for (auto& r : all) ports.push_back(r.container);
    // The listing promises no order here, so the ports are sorted before comparing. The 80 comes
    // from the renamed file and 8080 from the saved one; 81 lacks created_at and 82 is a temporary
    // file.
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<int32_t>{80, 8080}));
}

// ---------------------------------------------------------------- migration

TEST_F(StoreBoxes, MigrateMovesPortRecordsJobsAndHistory) {
    run([] { return save_port_forward(PortForward{"a", 8080, 10000, 11, 1}); });
    // Belongs to another box and must come through unchanged, although it is in the list passed to
    // the migration.
    run([] { return save_port_forward(PortForward{"c", 80, 10001, 12, 1}); });
    spit(at("jobs/a/j1.json"), R"({"box":"a"})");
    spit(at("history/a.jsonl"), "line\n");
    // Stands in the way on purpose: an existing history of the target name is overwritten, unlike
    // an existing job folder.
    spit(at("history/b.jsonl"), "replaced\n");

    // The port records are read by the caller and passed in. The list covers all boxes, so the
    // migration has to pick out those of "a" itself.
    auto ports = run([] { return all_port_forwards(); });
    run([&] { return migrate_box_records("a", "b", ports); });

    EXPECT_FALSE(exists(at("ports/a-8080.json")));
    auto moved = run([] { return load_port_forward("b", 8080); });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->box, "b");
    EXPECT_EQ(moved->pid, 11);
    EXPECT_EQ(run([] { return load_port_forward("c", 80); }), (PortForward{"c", 80, 10001, 12, 1}));

    EXPECT_FALSE(exists(at("jobs/a")));
    EXPECT_EQ(slurp(at("jobs/b/j1.json")), R"({"box":"a"})");  // job records are not rewritten
    EXPECT_FALSE(exists(at("history/a.jsonl")));
    EXPECT_EQ(slurp(at("history/b.jsonl")), "line\n");
}

// Missing sources are no error, and no empty folders are made for the new name.
TEST_F(StoreBoxes, MigrateWithNothingToMoveChangesNothing) {
    run([] { return migrate_box_records("a", "b", {}); });
    EXPECT_FALSE(exists(home));
}

// With both job folders present they are neither merged nor replaced: each keeps its own file.
TEST_F(StoreBoxes, MigrateLeavesAJobFolderWhoseTargetIsTaken) {
    spit(at("jobs/a/j1.json"), "1");
    spit(at("jobs/b/j2.json"), "2");
    spit(at("history/a.jsonl"), "h\n");
    run([] { return migrate_box_records("a", "b", {}); });
    EXPECT_TRUE(exists(at("jobs/a/j1.json")));
    EXPECT_TRUE(exists(at("jobs/b/j2.json")));
    EXPECT_EQ(slurp(at("history/b.jsonl")), "h\n");  // the later steps still run
}

// With equal names the old and the new path are the same file, so removing the old one after
// writing the new one would lose the record.
TEST_F(StoreBoxes, MigrateOntoTheSameNameKeepsEverything) {
    run([] { return save_port_forward(PortForward{"a", 8080, 10000, 11, 1}); });
    spit(at("history/a.jsonl"), "h\n");
    auto ports = run([] { return all_port_forwards(); });
    run([&] { return migrate_box_records("a", "a", ports); });
    EXPECT_TRUE(run([] { return load_port_forward("a", 8080); }));
    EXPECT_TRUE(exists(at("history/a.jsonl")));
}

// The refusal is silent, in contrast to save_box, which throws on a bad name. A caller cannot tell
// from the call that nothing was moved.
TEST_F(StoreBoxes, MigrateToABadNameMovesNothing) {
    run([] { return save_port_forward(PortForward{"a", 8080, 10000, 11, 1}); });
    spit(at("jobs/a/j1.json"), "1");
    auto ports = run([] { return all_port_forwards(); });
    EXPECT_NO_THROW(run([&] { return migrate_box_records("a", "../x", ports); }));
    EXPECT_TRUE(run([] { return load_port_forward("a", 8080); }));
    EXPECT_TRUE(exists(at("jobs/a/j1.json")));
}

// ---------------------------------------------------------------- env files

TEST_F(StoreBoxes, EnvFile) {
    // A line is trimmed first and then split at its first "=": " B = x=y \r" becomes "B = x=y",
    // which gives the key "B " and the value " x=y". Lines with no "=" or with nothing before it
    // are dropped, a repeated key takes the last value, and an empty value is kept.
    spit(at("vars.env"), "A=1\n# comment\n\n B = x=y \r\nnovalue\n=lead\nA=2\nEMPTY=\n");
    TextMap vars = run([&] { return read_env_file(at("vars.env")); });
    EXPECT_EQ(vars, (TextMap{{"A", "2"}, {"B ", " x=y"}, {"EMPTY", ""}}));

    std::string missing = "does/not/exist.env";
    try {
        run([&] { return read_env_file(missing); });
        ADD_FAILURE() << "read";
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.message, "cannot read env file 'does/not/exist.env'");
    }

    // Over the cap: a usage error that names the file, whatever it is.
    for (std::string big : {std::string("/dev/zero"), at("big.env")}) {
        // The device has no end, so the reader must stop at the cap and cannot wait for the end of
        // the file. The regular file is over by a single byte.
        if (big != "/dev/zero") spit(big, std::string(kMaxEnvFileBytes + 1, '\n'));
        try {
            run([&] { return read_env_file(big); });
            ADD_FAILURE() << "read " << big;
        } catch (const CliError& e) {
            // Being too large counts as a usage error, while the unreadable file above is checked
            // for code 1.
            EXPECT_TRUE(e.is_usage());
            EXPECT_EQ(e.message, "env file '" + big + "' is too large");
        }
    }
    // Exactly at the cap, as "Z=1\n" adds the four bytes left out of the padding. The limit itself
    // is still allowed, and the last line must not be cut off.
    spit(at("full.env"), std::string(kMaxEnvFileBytes - 4, '\n') + "Z=1\n");
    EXPECT_EQ(run([&] { return read_env_file(at("full.env")); }), (TextMap{{"Z", "1"}}));
}

}  // namespace
