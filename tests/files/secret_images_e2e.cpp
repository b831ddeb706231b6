// No secret value in any image the tool makes: snapshots and forks, every
// configuration the engine keeps of the image, its history and the archive of
// its layers, whatever happened to the secrets since the box was made; forks
// run at once each from a commit of their own; nothing left by a fork that
// fails or a name the engine would refuse.
#include "files/snapshot_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tavrin::test {
namespace {

namespace json = boost::json;

struct SecretImages : ::testing::Test {
    snap_session s;

    void SetUp() override { TAVRIN_REQUIRE_TESTENV(); }

    void set_secret(const std::string& name, const std::string& value) {
        auto r = s.tavrin({"secrets", "set", name}, {.input = value + "\n"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// Every "Env" list anywhere in the engine's description of the image.
void collect_env_lists(const json::value& v, std::vector<std::vector<std::string>>& lists) {
    if (v.is_object()) {
        for (const auto& kv : v.as_object()) {
            if (kv.key() == "Env" && kv.value().is_array()) {
                std::vector<std::string> list;
                for (const auto& e : kv.value().as_array())
                    if (e.is_string()) list.emplace_back(e.as_string());
                lists.push_back(list);
            } else {
                collect_env_lists(kv.value(), lists);
            }
        }
    } else if (v.is_array()) {
        for (const auto& e : v.as_array()) collect_env_lists(e, lists);
    }
}

// What a user with access to the engine can read of the image: its
// description, its history and the archive of its layers.
struct image_views {
    std::string inspect, history, archive;
    std::vector<std::vector<std::string>> env_lists;
};

image_views look_at(const std::string& image, const std::string& dir) {
    image_views v;
    auto r = engine({"image", "inspect", image});
    EXPECT_EQ(r.status, 0) << r.err;
    v.inspect = r.out;
    collect_env_lists(json::parse(r.out), v.env_lists);
    v.history = engine({"history", "--no-trunc", image}).out;
    std::string path = dir + "/image.tar";
    r = engine({"save", "-o", path, image});
    EXPECT_EQ(r.status, 0) << r.err;
    v.archive = slurp(path);
    std::filesystem::remove(path);
    return v;
}

bool has(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

TEST_F(SecretImages, NoValueThatReachedTheBoxAsASecretIsInItsSnapshotsOrForks) {
    std::string tag = unique_name("v");
    struct Case {
        std::string what, name, value;
        bool plain;  // a plain --env variable: its value stays
    };
    const Case cases[] = {
        {"delivered, then removed from the store", "GONE_TOKEN", "gone-" + tag, false},
        {"delivered, then deselected and rotated", "ROTATED_TOKEN", "rotated-" + tag, false},
        {"selected now", "KEPT_TOKEN", "kept-" + tag, false},
        {"plain variable holding a stored value", "PLAIN_VAR", "plain-" + tag, true},
    };
    const std::string rotated_value = "rotated-again-" + tag;
    set_secret("GONE_TOKEN", "gone-" + tag);
    set_secret("ROTATED_TOKEN", "rotated-" + tag);
    set_secret("KEPT_TOKEN", "kept-" + tag);
    set_secret("UNSELECTED_TOKEN", "plain-" + tag);
    std::string box = s.make_box("sec", {"--secrets", "GONE_TOKEN,ROTATED_TOKEN,KEPT_TOKEN", "--env",
                                         "PLAIN_VAR=plain-" + tag});
    ASSERT_EQ(s.tavrin({"secrets", "rm", "GONE_TOKEN", "--yes"}).status, 0);
    ASSERT_EQ(s.tavrin({"secrets", "select", box, "GONE_TOKEN,KEPT_TOKEN"}).status, 0);
    set_secret("ROTATED_TOKEN", rotated_value);

    std::string snap = s.take_snapshot(box);
    std::string copy = s.new_name("seccopy");
    auto r = s.tavrin({"fork", box, "--name", copy});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string fork_image = s.fork_image_of(copy);
    // A record made before the names were kept: the wider guess covers the
    // same cases.
    BoxConfig old = s.record(box);
    old.secret_vars.reset();
    s.save(old);
    std::string old_snap = s.take_snapshot(box);

    struct Image {
        std::string kind, image;
        bool plain_kept;  // an older record's guess also empties a plain value that a secret holds
    };
    const Image images[] = {
        {"snapshot", s.snapshot_image(snap), true},
        {"fork", fork_image, true},
        {"snapshot of an older record", s.snapshot_image(old_snap), false},
    };
    for (const auto& [kind, image, plain_kept] : images) {
        image_views v = look_at(image, s.home.path);
        ASSERT_FALSE(v.env_lists.empty()) << kind;
        for (const Case& c : cases) {
            SCOPED_TRACE(kind + ": " + c.what);
            bool kept = c.plain && plain_kept;
            for (const auto& list : v.env_lists)
                EXPECT_TRUE(has(list, c.name + "=" + (kept ? c.value : std::string()))) << v.inspect;
            if (c.plain) continue;
            EXPECT_EQ(v.inspect.find(c.value), std::string::npos);
            EXPECT_EQ(v.history.find(c.value), std::string::npos);
            EXPECT_EQ(v.archive.find(c.value), std::string::npos);
        }
        EXPECT_EQ(v.archive.find(rotated_value), std::string::npos) << kind;
    }

    // The copy gets the selection's values of now, and nothing else.
    EXPECT_EQ(in_box(copy, "echo \"[$GONE_TOKEN][$ROTATED_TOKEN][$KEPT_TOKEN][$PLAIN_VAR]\""),
              "[][][kept-" + tag + "][plain-" + tag + "]");
    EXPECT_EQ(s.record(copy).secret_vars, std::vector<std::string>{"KEPT_TOKEN"});
}

TEST_F(SecretImages, ARestoredBoxKeepsTheNamesItsNewContainerGot) {
    std::string tag = unique_name("r");
    set_secret("FIRST_TOKEN", "first-" + tag);
    set_secret("LATER_TOKEN", "later-" + tag);
    std::string box = s.make_box("rst", {"--secrets", "FIRST_TOKEN"});
    EXPECT_EQ(s.record(box).secret_vars, std::vector<std::string>{"FIRST_TOKEN"});
    std::string snap = s.take_snapshot(box);
    ASSERT_EQ(s.tavrin({"secrets", "select", box, "LATER_TOKEN"}).status, 0);
    auto r = s.tavrin({"snapshot", "restore", box, "--snapshot", snap, "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.record(box).secret_vars, (std::vector<std::string>{"FIRST_TOKEN", "LATER_TOKEN"}));
    // The secret the new container got, deselected since, stays out of the
    // next snapshot.
    ASSERT_EQ(s.tavrin({"secrets", "select", box, "none"}).status, 0);
    image_views v = look_at(s.snapshot_image(s.take_snapshot(box)), s.home.path);
    EXPECT_EQ(v.inspect.find("later-" + tag), std::string::npos);
    EXPECT_EQ(v.archive.find("later-" + tag), std::string::npos);
}

TEST_F(SecretImages, ForksAtOnceEachBuildFromTheirOwnCommit) {
    std::string box = s.make_box("par");
    in_box(box, "echo shared > /data/home/f");
    std::vector<Words> runs;
    std::vector<std::string> copies;
    for (int i = 0; i < 5; ++i) {
        copies.push_back(s.new_name(std::string("g").append(std::to_string(i))));
        runs.push_back({"fork", box, "--name", copies.back()});
    }
    std::vector<tool_result> results = run_tools_at_once(runs, {.home = s.home.path});
    std::set<std::string> names, ids;
    for (size_t i = 0; i < results.size(); ++i) {
        ASSERT_EQ(results[i].status, 0) << results[i].err;
        names.insert(s.record(copies[i]).image);
        // Each copy runs an image of its own commit.
        ids.insert(s.fork_image_of(copies[i]));
        EXPECT_EQ(in_box(copies[i], "cat /data/home/f"), "shared");
    }
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(ids.size(), 5u);
    // Each image stays for its copy, under no name.
    EXPECT_TRUE(s.fork_images(box).empty());
}

TEST_F(SecretImages, AForkWhoseStoreDoesNotReadMakesNothing) {
    set_secret("TOK", "v");
    std::string box = s.make_box("undec", {"--secrets", "TOK"});
    spit(s.home.path + "/secrets.json", "{not json");
    std::string copy = s.new_name("undec-copy");
    auto r = s.tavrin({"fork", box, "--name", copy});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read the secret store"), std::string::npos) << r.err;
    EXPECT_TRUE(s.fork_images(box).empty());
    EXPECT_FALSE(s.has_record(copy));
    EXPECT_EQ(engine_state(copy), "missing");
}

TEST_F(SecretImages, NamesTheEngineWouldRefuseAreRefusedFirst) {
    std::string box = s.make_box("nm");
    // A box name may end with "_": its default snapshot name cannot name an
    // image, its fork can.
    std::string odd = s.new_name("odd") + "_";
    s.names.push_back(odd);
    ASSERT_EQ(s.tavrin({"create", "--name", odd, "--no-wait"}).status, 0);

    struct Case {
        std::string box, name;  // name empty: the default one
    };
    const Case cases[] = {{box, "Nightly"}, {box, "a..b"}, {box, "x_-y"}, {odd, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box + " " + c.name);
        Words args{"snapshot", "save", c.box};
        if (!c.name.empty()) {
            args.push_back("--name");
            args.push_back(c.name);
            s.images.push_back(s.snapshot_image(c.name));
        }
        auto r = s.tavrin(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("cannot name an image: use lowercase letters and digits"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    auto listed = s.tavrin({"snapshot", "ls", "--json"});
    EXPECT_EQ(listed.out, "[]\n");

    std::string copy = s.new_name("oddcopy");
    auto r = s.tavrin({"fork", odd, "--name", copy});
    ASSERT_EQ(r.status, 0) << r.err;
    s.fork_image_of(copy);
    EXPECT_EQ(engine_state(copy), "running");
}

}  // namespace
}  // namespace tavrin::test
