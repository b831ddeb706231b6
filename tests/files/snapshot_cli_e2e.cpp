// The snapshot command where no real engine is needed: its words and the
// failures that come before any engine call, the listing of records written
// by hand; then the exact engine command lines of save and restore, and the
// faults the real engine cannot produce, against a stand-in engine.
#include "files/snapshot_session.h"

#include "engine/stub_engine.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tavrin::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

const std::string usage_tail = "\nrun `tavrin help` for usage\n";
const std::string keep_alive = "mkdir -p /data/home && exec sleep 2147483647";

Snapshot snapshot_record(std::string name, std::string source, int64_t created_at,
                         std::string description = "") {
    return Snapshot{name, "img-" + name, std::move(source), created_at, std::move(description)};
}

void save_snapshot_record(const box_session& s, const Snapshot& snap) {
    spit(s.home.path + "/snapshots/" + snap.name + ".json", json::serialize(snap.to_json()));
}

// Replaces the stand-in engine's answers with the body of a shell `case "$1"
// in ... esac`; every call is still logged for calls().
void answer_with(const StubEngine& stub, const std::string& cases, const std::string& program = "docker") {
    std::string path = stub.dir() + "/" + program;
    spit(path, "#!/bin/sh\n"
               "d='" + stub.dir() + "'\n"
               "c=; for a in \"$@\"; do c=\"$c$a\n\"; done\n"
               "printf '%s--\\n' \"$c\" >> \"$d/calls\"\n"
               "case \"$1\" in\n" + cases + "\nesac\nexit 0\n");
    ::chmod(path.c_str(), 0755);
}

// The calls without the looks at whose an image is (its tavrin.home label):
// what the tests below count is the work on the box and its images.
std::vector<Words> work_calls(const StubEngine& stub) {
    std::vector<Words> calls = stub.calls();
    std::erase_if(calls, [](const Words& c) {
        return c.size() == 5 && c[0] == "image" && c[1] == "inspect" && c[3] == "{{json .Config.Labels}}";
    });
    return calls;
}

struct SnapshotCli : ::testing::Test {
    StubEngine stub{"docker"};
    box_session s;
};

TEST_F(SnapshotCli, FailuresBeforeAnyEngineCall) {
    s.save(new_box_config("dev", "default", "img"));
    // A record under a name that breaks the rule must not be reachable by it.
    save_snapshot_record(s, snapshot_record("x", "", 1));
    fs::copy_file(s.home.path + "/snapshots/x.json", s.home.path + "/x.json");
    struct Case {
        Words args;
        int status;
        std::string message;
    };
    const std::string long_name(80, 'a');
    const Case cases[] = {
        {{"snapshot"}, 2, "missing snapshot subcommand (save|ls|rm|import|restore)"},
        {{"snapshot", "LS"}, 2, "unknown snapshot subcommand 'LS'"},
        {{"images", "Save", "dev"}, 2, "unknown snapshot subcommand 'Save'"},
        {{"snapshot", "save"}, 2, "missing box name"},
        {{"snapshot", "save", "nosuch"}, 4, "no such box 'nosuch'"},
        {{"snapshot", "restore"}, 2, "missing box name"},
        {{"image", "restore", "nosuch", "--yes"}, 4, "no such box 'nosuch'"},
        {{"snapshot", "restore", "dev", "--snapshot", "../x"}, 2, "bad snapshot name '../x'"},
        {{"snapshot", "restore", "dev", "--snapshot", "nosuch"}, 4, "no such snapshot 'nosuch'"},
        {{"snapshot", "restore", "dev"}, 4, "no snapshot of 'dev' to restore"},
        {{"snapshot", "import"}, 2, "missing image"},
        {{"snapshot", "import", "img"}, 2, "--name is required"},
        {{"snapshot", "import", "img", "--name", "../x"}, 2, "bad snapshot name '../x'"},
        {{"snapshot", "import", "img", "--name", "x"}, 1, "snapshot 'x' already exists"},
        // An archive or another store names no image the record could keep.
        {{"snapshot", "import", "docker-archive:/tmp/ok.tar", "--name", "y"}, 2,
         "snapshot import takes an image reference (NAME[:TAG] or NAME@DIGEST), not "
         "'docker-archive:/tmp/ok.tar'; load an archive into the engine first"},
        {{"snapshot", "import", "docker://alpine", "--name", "y"}, 2,
         "snapshot import takes an image reference (NAME[:TAG] or NAME@DIGEST), not "
         "'docker://alpine'; load an archive into the engine first"},
        {{"snapshot", "import", "/tmp/ok.tar", "--name", "y"}, 1, "'/tmp/ok.tar' is no image reference"},
        {{"snapshot", "rm"}, 2, "missing snapshot name"},
        {{"snapshots", "delete", "nosuch", "--yes"}, 4, "no such snapshot 'nosuch'"},
        // The name rule.
        {{"snapshot", "rm", long_name}, 4, "no such snapshot '" + long_name + "'"},
        {{"snapshot", "rm", long_name + "a"}, 2, "bad snapshot name '" + long_name + "a'"},
        {{"snapshot", "import", "img", "--name", "-x"}, 2, "bad snapshot name '-x'"},
        {{"snapshot", "rm", "_x"}, 2, "bad snapshot name '_x'"},
        {{"snapshot", "rm", ".x"}, 2, "bad snapshot name '.x'"},
        {{"snapshot", "rm", "sn_x"}, 2, "bad snapshot name 'sn_x'"},
        {{"snapshot", "rm", "im_x"}, 2, "bad snapshot name 'im_x'"},
        {{"snapshot", "rm", ""}, 2, "bad snapshot name ''"},
        {{"snapshot", "rm", "a/b"}, 2, "bad snapshot name 'a/b'"},
        {{"snapshot", "rm", "../x", "--yes"}, 2, "bad snapshot name '../x'"},
        {{"snapshot", "rm", "caf\xC3\xA9"}, 2, "bad snapshot name 'caf\xC3\xA9'"},
        {{"snapshot", "rm", "Sn_A.b-9"}, 4, "no such snapshot 'Sn_A.b-9'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? c.args[1] + " " + c.args[2] : c.args.back());
        auto r = s.tavrin(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 2)
            EXPECT_EQ(r.err, "tavrin: " + c.message + usage_tail);
        else
            EXPECT_EQ(r.err, "tavrin: error " + std::string(c.status == 4 ? "not_found" : "error") +
                                 ": " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(stub.calls().empty());
    EXPECT_TRUE(fs::exists(s.home.path + "/x.json"));
    EXPECT_TRUE(fs::exists(s.home.path + "/snapshots/x.json"));
}

TEST_F(SnapshotCli, ListsRecordsOldestFirst) {
    for (const Words& args : {Words{"snapshot", "ls"}, Words{"images", "list", "extra", "--yes"}}) {
        auto r = s.tavrin(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "no snapshots; save one with `tavrin snapshot save BOX`\n");
    }
    auto r = s.tavrin({"snapshots", "ls", "--json"});
    EXPECT_EQ(r.out, "[]\n");

    int64_t now = rt::now_seconds();
    Snapshot newer = snapshot_record("newer", "dev", now - 7200, "after the upgrade");
    Snapshot older = snapshot_record("older-and-longer", "", now - 3 * 86400);
    save_snapshot_record(s, newer);
    save_snapshot_record(s, older);
    spit(s.home.path + "/snapshots/broken.json", "{\"name\":\"broken\"}");
    r = s.tavrin({"snapshot", "ls"}, {.env = {"NO_COLOR=1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "NAME              SOURCE  AGE  DESCRIPTION      \n"
              "older-and-longer          3d                    \n"
              "newer             dev     2h   after the upgrade\n");
    r = s.tavrin({"image", "ls", "--json"});
    EXPECT_EQ(r.out, "[" + json::serialize(older.to_json()) + "," + json::serialize(newer.to_json()) + "]\n");
    EXPECT_TRUE(stub.calls().empty());
}

// save: the state read, the look for temporary images a save left, the
// environment read, the commit and the look at the image's configurations,
// nothing else; each secret variable blanked by name.
TEST_F(SnapshotCli, SaveCommitsWithSecretVariablesBlanked) {
    spit(s.home.path + "/secrets.json", R"({"TOK":"t","SEL":"new","bad-name":"t","UNUSED":"u"})");
    BoxConfig box = new_box_config("dev", "default", "img");
    box.secrets = {"SEL", "bad-name"};
    s.save(box);
    answer_with(stub,
                "inspect) case \"$*\" in *Config.Env*) echo '[\"HOME=/data/home\",\"TOK=t\",\"OTHER=t\","
                "\"bad-name=t\",\"SEL=old\",\"TAVRIN_BOX=dev\"]';; *) echo running;; esac;;\n"
                "commit) echo sha256:abc;;\n"
                "image) echo '[{\"Config\":{\"Env\":[\"TOK=\",\"OTHER=\",\"SEL=\"]}}]';;");
    auto r = s.tavrin({"--json", "snapshot", "save", "dev", "--name", "s1", "--description", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tavrin: saving dev as s1\n");
    Snapshot snap = Snapshot::from_json(json::parse(r.out));
    EXPECT_EQ(snap.name, "s1");
    EXPECT_EQ(snap.image, "tavrin-snap-s1:latest");
    EXPECT_EQ(snap.source, "dev");
    EXPECT_EQ(snap.description, "d");
    EXPECT_EQ(r.out, slurp(s.home.path + "/snapshots/s1.json") + "\n");
    auto calls = work_calls(stub);
    ASSERT_EQ(calls.size(), 7u);
    // The commit goes to a name of this run, which the snapshot's name
    // replaces once the image holds no value.
    ASSERT_EQ(calls[3].size(), 10u);
    std::string temporary = calls[3].back();
    EXPECT_TRUE(temporary.starts_with("tavrin-tmp-") && temporary.ends_with(":latest") && temporary.size() == 34)
        << temporary;
    EXPECT_EQ(calls,
              (std::vector<Words>{
                  state_inspect("dev"),
                  {"images", "--filter", "label=tavrin.home=" + s.home.path, "--format", "{{.Repository}}:{{.Tag}}"},
                  {"inspect", "--type", "container", "--format", "{{json .Config.Env}}", "tavrin-dev"},
                  // A record without the delivered names: a stored name, a
                  // stored value under another name, a selected name.
                  {"commit", "--pause=false", "--change", "ENV TOK=", "--change", "ENV OTHER=", "--change", "ENV SEL=",
                   "tavrin-dev", temporary},
                  {"image", "inspect", temporary},
                  {"tag", temporary, "tavrin-snap-s1:latest"},
                  {"image", "rm", temporary},
              }));
    // No claim is left.
    EXPECT_TRUE(fs::is_empty(s.home.path + "/claims"));

    // A name that breaks the rule, as the default name of a box called sn_x:
    // refused before any commit.
    BoxConfig odd = new_box_config("sn_x", "default", "img");
    s.save(odd);
    stub.clear_calls();
    r = s.tavrin({"snapshot", "save", "sn_x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("tavrin: bad snapshot name 'sn_x-20")) << r.err;
    EXPECT_EQ(stub.calls().size(), 1u);  // the state read only
}

TEST_F(SnapshotCli, FailedReadsAndCommitsLeaveNoRecordAndNoImage) {
    s.save(new_box_config("dev", "default", "img"));
    struct Case {
        std::string engine;  // case arms
        Words args;
        std::string message;
        size_t calls;
    };
    const Case cases[] = {
        {"inspect) case \"$*\" in *Config.Env*) echo 'Error: boom ' >&2; exit 125;; *) echo paused;; esac;;",
         {"snapshot", "save", "dev", "--name", "s1"}, "could not save the snapshot: Error: boom", 3},
        // The copy's name is free: checked before anything is read or made.
        {"inspect) case \"$*\" in *Config.Env*) echo null;; *dev-copy*) echo 'Error: No such object' >&2; exit 1;; "
         "*) echo paused;; esac;;",
         {"fork", "dev"}, "could not copy the box: unreadable environment", 3},
        // A failed commit: whatever it may have made under its name goes.
        {"inspect) case \"$*\" in *Config.Env*) echo '[]';; *) echo exited;; esac;;\n"
         "commit) echo 'Error: no space left' >&2; exit 125;;",
         {"snapshot", "save", "dev", "--name", "s1"}, "could not save the snapshot: Error: no space left", 5},
        {"inspect) case \"$*\" in *Config.Env*) echo '[]';; *dev-copy*) echo 'Error: No such object' >&2; exit 1;; "
         "*) echo exited;; esac;;\n"
         "commit) echo 'Error: no space left' >&2; exit 125;;",
         {"clone", "dev"}, "could not copy the box: Error: no space left", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        answer_with(stub, c.engine);
        stub.clear_calls();
        auto r = s.tavrin(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with("tavrin: error error: " + c.message + "\n")) << r.err;
        auto calls = work_calls(stub);
        EXPECT_EQ(calls.size(), c.calls);
        if (calls.back().at(0) == "image") {
            EXPECT_EQ(calls.back().at(1), "rm");
            EXPECT_EQ(calls.back().at(2), calls.at(calls.size() - 2).back());
        }
        EXPECT_FALSE(fs::exists(s.home.path + "/snapshots/s1.json"));
        EXPECT_FALSE(s.has_record("dev-copy"));
        EXPECT_TRUE(fs::is_empty(s.home.path + "/claims"));
    }
}

// A record made before the delivered names were kept is judged by the secret
// store; a store that is there and cannot be read fails the save and the
// fork with its error before any commit, and nothing is left behind.
TEST_F(SnapshotCli, AnUnreadableStoreFailsACommitOfAnOlderRecord) {
    BoxConfig box = new_box_config("dev", "default", "img");
    ASSERT_FALSE(box.secret_vars);
    s.save(box);
    const std::string store = s.home.path + "/secrets.json";
    answer_with(stub,
                "inspect) case \"$*\" in *Config.Env*) echo '[\"TOK=t\"]';; *dev-copy*) "
                "echo 'Error: No such object' >&2; exit 1;; *) echo running;; esac;;\n"
                "commit) echo sha256:abc;;\n"
                "image) echo '[{\"Config\":{\"Env\":[\"TOK=\"]}}]';;");
    const std::string stores[] = {"{not json", R"({"TOK":1})", "{\"TOK\":\"t\xff\"}", "folder"};
    for (const Words& args : {Words{"snapshot", "save", "dev", "--name", "s1"}, Words{"fork", "dev"}}) {
        for (const std::string& text : stores) {
            SCOPED_TRACE(args[0] + " with " + text);
            fs::remove_all(store);
            if (text == "folder")
                fs::create_directories(store);
            else
                spit(store, text);
            stub.clear_calls();
            auto r = s.tavrin(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.ends_with("tavrin: error error: cannot read the secret store '" + store +
                                        "'; it was left unchanged\n"))
                << r.err;
            EXPECT_EQ(r.out, "");
            for (const Words& call : stub.calls())
                EXPECT_TRUE(call.at(0) == "inspect" || call.at(0) == "images") << ::testing::PrintToString(call);
            EXPECT_FALSE(fs::exists(s.home.path + "/snapshots/s1.json"));
            EXPECT_FALSE(s.has_record("dev-copy"));
            EXPECT_TRUE(!fs::exists(s.home.path + "/claims") || fs::is_empty(s.home.path + "/claims"));
            if (text != "folder") { EXPECT_EQ(slurp(store), text); }
        }
    }
    // A readable store lets the same save through.
    fs::remove_all(store);
    spit(store, R"({"TOK":"t"})");
    auto r = s.tavrin({"snapshot", "save", "dev", "--name", "s1"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A record that cannot be written: a saved image goes again (no record would
// name it); an imported one is the user's and stays.
TEST_F(SnapshotCli, AFailedRecordWriteRemovesOnlyASavedImage) {
    s.save(new_box_config("dev", "default", "img"));
    spit(s.home.path + "/snapshots", "not a folder");
    answer_with(stub, "inspect) case \"$*\" in *Config.Env*) echo '[]';; *) echo running;; esac;;");
    const Words cases[] = {
        {"snapshot", "save", "dev", "--name", "s1"},
        {"snapshot", "import", "some/image:1", "--name", "s1"},
    };
    for (const Words& args : cases) {
        SCOPED_TRACE(args[1]);
        stub.clear_calls();
        auto r = s.tavrin(args);
        EXPECT_EQ(r.status, 1);
        // The reason is the system's: the folder the record goes in is a file.
        EXPECT_TRUE(r.err.ends_with("tavrin: error error: could not record the snapshot: not a directory\n"))
            << r.err;
        EXPECT_EQ(r.out, "");
        auto calls = work_calls(stub);
        if (args[1] == "save") {
            EXPECT_EQ(calls.back(), (Words{"image", "rm", "tavrin-snap-s1:latest"}));
        } else {
            for (const auto& call : calls) EXPECT_FALSE(call.size() > 1 && call[1] == "rm");
        }
    }
}

// restore: the image is checked, the new container made under a name of its
// own with the record's environment, then the secrets file and the ports;
// the old one stops once the new one holds the box's name, and goes only once
// the new one has started.
TEST_F(SnapshotCli, RestoreRunsTheSnapshotImageWithTheRecordsSettings) {
    spit(s.home.path + "/secrets.json", R"({"TOK":"t","OTHER":"o"})");
    BoxConfig box = new_box_config("dev", "default", "base-img");
    box.env = {{"B", "2"}, {"A", "x y"}};
    box.secrets = {"TOK", "GONE"};
    box.ports = {{3000, 8080}, {22, 2222}};
    box.paused_by = "user";
    box.running_since = 0;
    s.save(box);
    save_snapshot_record(s, snapshot_record("old", "dev", 100));
    save_snapshot_record(s, snapshot_record("new", "dev", 200));
    save_snapshot_record(s, snapshot_record("other", "web", 300));
    save_snapshot_record(s, snapshot_record("import", "", 400));
    answer_with(stub,
                "image) echo sha256:abc;;\n"
                "create) for a in \"$@\"; do case $a in */.env-*) cat \"$a\" > \"$d/envfile\";; esac; done; echo id;;");
    int64_t before = rt::now_seconds();
    auto r = s.tavrin({"snapshot", "restore", "dev", "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "restored dev from new\n");
    auto calls = work_calls(stub);
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0], (Words{"image", "inspect", "--format", "{{.Id}}", "img-new"}));
    ASSERT_GT(calls[1].size(), 21u);
    std::string fresh = calls[1][2];
    std::string env_file = calls[1][21];
    EXPECT_TRUE(fresh.starts_with("tavrin-dev.new-") && fresh.size() == 27) << fresh;
    EXPECT_TRUE(env_file.starts_with(s.home.path + "/.env-")) << env_file;
    EXPECT_EQ(calls[1],
              (Words{"create", "--name", fresh, "--init", "--hostname", "dev", "--label", "tavrin.managed=1",
                     "--label", "tavrin-name=dev", "--label", "tavrin.home=" + s.home.path, "-e", "HOME=/data/home",
                     "-e", "TAVRIN_BOX=dev", "-e", "B=2", "-e", "A=x y", "--env-file", env_file, "-p", "8080:3000",
                     "-p", "2222:22", "img-new", "sh", "-c", keep_alive}));
    std::string aside = "tavrin-dev.old-" + fresh.substr(std::string("tavrin-dev.new-").size());
    EXPECT_EQ(calls[2].at(0), "inspect");
    EXPECT_EQ(calls[3], (Words{"rename", "tavrin-dev", aside}));
    EXPECT_EQ(calls[4], (Words{"rename", fresh, "tavrin-dev"}));
    EXPECT_EQ(calls[5], (Words{"stop", "--time", "0", aside}));
    EXPECT_EQ(calls[6], (Words{"start", "tavrin-dev"}));
    EXPECT_EQ(calls[7], (Words{"rm", "-f", "-v", aside}));
    EXPECT_EQ(slurp(stub.dir() + "/envfile"), "TOK=t\n");
    EXPECT_TRUE(s.staging_files().empty());

    BoxConfig after = s.record("dev");
    EXPECT_EQ(after.paused_by, "");
    EXPECT_GE(after.running_since, before);
    EXPECT_GE(after.last_used_at, after.running_since);
    BoxConfig same = after;
    same.paused_by = box.paused_by;
    same.running_since = box.running_since;
    same.last_used_at = box.last_used_at;
    EXPECT_EQ(same, box);

    // Another box's snapshot or an import only by name; JSON gives the record.
    stub.clear_calls();
    r = s.tavrin({"--json", "image", "restore", "dev", "-y", "--snapshot", "import"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, slurp(s.record_path("dev")) + "\n");
    EXPECT_EQ(work_calls(stub)[0].back(), "img-import");
}

TEST_F(SnapshotCli, RestoreFailuresChangeNothingTheyNeedNot) {
    spit(s.home.path + "/secrets.json", R"({"TOK":"t"})");
    BoxConfig box = new_box_config("dev", "default", "base-img");
    box.secrets = {"TOK"};
    s.save(box);
    std::string stored = slurp(s.record_path("dev"));
    save_snapshot_record(s, snapshot_record("s1", "dev", 100));
    struct Case {
        std::string engine;
        std::string err;
        Words verbs;  // the engine calls, by their first word
    };
    const Case cases[] = {
        // The image is gone: nothing removed.
        {"image) echo 'Error: img-s1: image not known' >&2; exit 1;;",
         "tavrin: error not_found: the image 'img-s1' of snapshot 's1' is missing; nothing was changed\n",
         {"image", "info"}},
        {"image) exit 1;;\ninfo) exit 1;;",
         "tavrin: error error: the container runtime is not reachable; run `tavrin doctor`\n", {"image", "info"}},
        // The new container cannot be made: nothing of it is left.
        {"create) echo 'Error: no space left' >&2; exit 125;;",
         "tavrin: error error: could not restore the box: Error: no space left\n", {"image", "create", "rm"}},
        // The old container cannot be moved aside: it stays, the new one goes.
        {"rename) case $2 in tavrin-dev) echo 'Error: device busy' >&2; exit 2;; esac;;\ninspect) echo running;;",
         "tavrin: error error: could not stop the box: Error: device busy\n",
         {"image", "create", "inspect", "rename", "inspect", "rm"}},
        // The new container cannot take the box's name: the old one gets it back.
        {"rename) case $2 in tavrin-dev.new-*) echo 'Error: name in use' >&2; exit 125;; esac;;",
         "tavrin: error error: could not restore the box: Error: name in use\n",
         {"image", "create", "inspect", "rename", "rename", "rename", "rm"}},
        // The new container cannot start: it goes, and the old one gets the
        // box's name back and runs again as it did.
        {"start) case $2 in tavrin-dev) echo 'Error: port is already allocated' >&2; exit 126;; esac;;\n"
         "inspect) echo running;;",
         "tavrin: error error: could not restore the box: Error: port is already allocated\n",
         {"image", "create", "inspect", "rename", "rename", "stop", "start", "rename", "rename", "rm", "start"}},
        // A box without a container gets the new one, started or not.
        {"rename) case $2 in tavrin-dev) echo 'Error: no such container' >&2; exit 1;; esac;;\n"
         "inspect) case \"$*\" in *State*) echo 'Error: no such container' >&2; exit 1;; esac;;\n"
         "start) echo 'Error: cannot listen on the TCP port' >&2; exit 126;;",
         "tavrin: error error: could not restore the box: Error: cannot listen on the TCP port\n",
         {"image", "create", "inspect", "rename", "inspect", "rename", "start"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        answer_with(stub, c.engine);
        stub.clear_calls();
        auto r = s.tavrin({"snapshot", "restore", "dev", "--yes"});
        EXPECT_EQ(r.status, c.err.find("not_found") != std::string::npos ? 4 : 1);
        EXPECT_EQ(r.err, c.err);
        Words verbs;
        for (const auto& call : work_calls(stub)) verbs.push_back(call.at(0));
        EXPECT_EQ(verbs, c.verbs);
        EXPECT_EQ(slurp(s.record_path("dev")), stored);
        EXPECT_TRUE(s.staging_files().empty());
    }
}

// Ctrl-C while the engine makes the new container: the engine is let finish,
// then the new container goes, the secrets file goes, the old container is
// untouched and the tool ends by SIGINT.
TEST_F(SnapshotCli, InterruptDuringTheRunLeavesNoSecretsFile) {
    spit(s.home.path + "/secrets.json", R"({"TOK":"t"})");
    BoxConfig box = new_box_config("dev", "default", "base-img");
    box.secrets = {"TOK"};
    s.save(box);
    save_snapshot_record(s, snapshot_record("s1", "dev", 100));
    answer_with(stub, "image) echo sha256:abc;;\ncreate) sleep 2; echo made > \"$d/made\";;");
    // With job control the background job keeps SIGINT's default action.
    std::string line = "set -m\n\"" + std::string(TAVRIN_BIN) +
                       "\" snapshot restore dev --yes >/dev/null 2>&1 & p=$!\n"
                       "i=0\n"
                       "while [ $i -lt 600 ] && ! ls -a \"$TAVRIN_HOME\" | grep -q '^.env-'; do sleep 0.05; i=$((i+1)); done\n"
                       "ls -a \"$TAVRIN_HOME\" | grep -q '^.env-' && echo staged\n"
                       "i=0\n"
                       "while [ $i -lt 600 ] && ! grep -q '^create$' \"" + stub.dir() + "/calls\"; do sleep 0.05; i=$((i+1)); done\n"
                       "kill -INT $p; wait $p; echo \"status=$?\"\n";
    auto r = run_cmd({"sh", "-c", line}, {.home = s.home.path, .timeout_ms = 90000});
    EXPECT_EQ(r.out, "staged\nstatus=130\n") << r.err;
    EXPECT_TRUE(s.staging_files().empty());
    EXPECT_EQ(slurp(s.record_path("dev")), json::serialize(box.to_json()));
    EXPECT_EQ(slurp(stub.dir() + "/made"), "made\n");
    auto calls = work_calls(stub);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], (Words{"rm", "-f", "-v", calls[1][2]}));
}

// podman's image store, written by other processes, can fail a read of an
// image that is there: every image command of a save is asked again, and the
// save succeeds.
TEST(SnapshotCliPodman, ImageStoreRacesAreAskedAgain) {
    StubEngine stub{"podman"};
    box_session s;
    s.save(new_box_config("dev", "default", "img"));
    // Each image command fails once with one of podman's race messages.
    answer_with(stub,
                "inspect) case \"$*\" in *Config.Env*) echo '[\"TOK=v\"]';; *) echo running;; esac;;\n"
                "commit|tag|image) k=$(printf '%s' \"$1$2\" | tr -c 'a-z' x); "
                "if [ ! -f \"$d/raced-$k\" ]; then : > \"$d/raced-$k\"; "
                "case $1 in commit) echo 'Error: reading image \"abc\": locating image with ID \"abc\": image not known' >&2;; "
                "tag) echo 'Error: locating item named \"manifest\" for image with ID \"abc\": file does not exist' >&2;; "
                "*) echo 'Error: reading image \"abc\": locating item named \"manifest\" for image with ID \"abc\"' >&2;; esac; "
                "exit 125; fi; case $2 in inspect) echo '[{\"Config\":{\"Env\":[\"TOK=\"]}}]';; esac;;",
                "podman");
    spit(s.home.path + "/secrets.json", R"({"TOK":"v"})");
    auto r = s.tavrin({"snapshot", "save", "dev", "--name", "s1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "saved snapshot s1 from dev\n");
    Words verbs;
    for (const auto& call : work_calls(stub)) verbs.push_back(call.at(0) == "image" ? "image " + call.at(1) : call.at(0));
    EXPECT_EQ(verbs, (Words{"inspect", "images", "inspect", "commit", "commit", "image inspect", "image inspect", "tag",
                            "tag", "image rm", "image rm"}));
}

}  // namespace
}  // namespace tavrin::test
