// Snapshots on the real engine as a user meets them: saving boxes in every
// state, importing images, removing snapshots (asked on a terminal, images
// shared by several records or already gone), and secrets, which no image
// ever holds.
#include "files/snapshot_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace tavrin::test {
namespace {

namespace json = boost::json;

std::string image_id_of(const std::string& image) {
    return trimmed(engine({"image", "inspect", "--format", "{{.Id}}", image}).out);
}

struct Snapshots : ::testing::Test {
    snap_session s;

    void SetUp() override { TAVRIN_REQUIRE_TESTENV(); }

    // rm on a pseudo-terminal, `input` typed at it.
    tool_result rm_on_terminal(const std::string& name, const std::string& input) {
        return run_cmd({"script", "-qec", std::string(TAVRIN_BIN) + " snapshot rm " + name, "/dev/null"},
                       {.home = s.home.path, .input = input, .env = {"NO_COLOR=1"}});
    }
};

TEST_F(Snapshots, SaveKeepsTheBoxInItsStateAndItsFilesInTheImage) {
    std::string box = s.make_box("save");
    in_box(box, "echo kept > /data/home/f");
    struct Case {
        std::string verb;  // what the user did to the box first ("" for nothing)
        std::string state;
    };
    const Case cases[] = {{"", "running"}, {"pause", "paused"}, {"stop", "exited"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        if (!c.verb.empty()) {
            ASSERT_EQ(s.tavrin({c.verb, box}).status, 0);
        }
        std::string before = slurp(s.record_path(box));
        std::string name = s.new_snapshot();
        int64_t start = rt::now_seconds();
        auto r = s.tavrin({"snapshot", "save", box, "--name", name, "--description", "in " + c.state});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "saved snapshot " + name + " from " + box + "\n");
        EXPECT_EQ(r.err, "tavrin: saving " + box + " as " + name + "\n");
        EXPECT_EQ(engine_state(box), c.state);
        EXPECT_EQ(slurp(s.record_path(box)), before);
        Snapshot snap = s.snapshot(name);
        EXPECT_EQ(snap.image, "tavrin-snap-" + name + ":latest");
        EXPECT_EQ(snap.source, box);
        EXPECT_EQ(snap.description, "in " + c.state);
        EXPECT_GE(snap.created_at, start);
        EXPECT_LE(snap.created_at, rt::now_seconds());
        EXPECT_TRUE(image_present(snap.image));
    }
    // What the box held is in the image.
    EXPECT_EQ(trimmed(engine({"run", "--rm", s.images.back(), "cat", "/data/home/f"}).out), "kept");
    auto list = s.tavrin({"--json", "snapshot", "ls"});
    EXPECT_EQ(json::parse(list.out).as_array().size(), 3u);
}

// <box>-YYYYMMDD-HHMM of a time, in UTC.
std::string default_name(const std::string& box, int64_t at) {
    std::time_t t = static_cast<std::time_t>(at);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", std::gmtime(&t));
    return box + "-" + stamp;
}

TEST_F(Snapshots, TwoDefaultSavesInOneMinuteShareTheName) {
    std::string box = s.make_box("twice");
    int64_t before = rt::now_seconds();
    auto r = s.tavrin({"--json", "snapshot", "save", box});
    ASSERT_EQ(r.status, 0) << r.err;
    Snapshot first = Snapshot::from_json(json::parse(r.out));
    s.images.push_back(first.image);
    // Named for the minute the save began, which a slow commit can take past
    // the minute of its record's time.
    bool named_for_a_minute_of_the_save = false;
    for (int64_t at = before; at <= first.created_at + 60; at += 60)
        named_for_a_minute_of_the_save |= first.name == default_name(box, std::min(at, first.created_at));
    EXPECT_TRUE(named_for_a_minute_of_the_save) << first.name;
    EXPECT_EQ(r.err, "tavrin: saving " + box + " as " + first.name + "\n");
    std::string id = image_id_of(first.image);

    // The second save's minute is the first one's only on a quick machine:
    // the names of the next minutes are taken too, so whichever minute it
    // lands in, its name is a taken one.
    std::vector<std::string> taken{first.name};
    for (int64_t later = 0; later <= 600; later += 60) {
        Snapshot other = first;
        other.name = default_name(box, rt::now_seconds() + later);
        if (other.name == first.name || s.has_snapshot(other.name)) continue;
        spit(s.snapshot_path(other.name), json::serialize(other.to_json()));
        taken.push_back(other.name);
    }
    in_box(box, "echo later > /data/home/f");
    r = s.tavrin({"snapshot", "save", box});
    EXPECT_EQ(r.status, 1);
    bool named_a_taken_one = false;
    for (const std::string& name : taken)
        named_a_taken_one |= r.err == "tavrin: error error: snapshot '" + name + "' already exists\n";
    EXPECT_TRUE(named_a_taken_one) << r.err;
    EXPECT_EQ(image_id_of(first.image), id);  // nothing committed over it
}

TEST_F(Snapshots, ImportRecordsAnImageAsTypedAndPullsOnlyWhatIsMissing) {
    // Images of the test engine; the records are removed with the state
    // directory. The short name of one: podman looks for it under localhost/ first, docker
    // only under docker.io/library/.
    const std::string short_name = engine_name() == "docker" ? "debian:bookworm-slim" : "testbox:latest";
    for (const std::string& image : {std::string("localhost/testbox:latest"), short_name}) {
        std::string name = unique_name("imp");
        auto r = s.tavrin({"snapshot", "import", image, "--name", name, "--description", "base"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "imported " + image + " as snapshot " + name + "\n");
        EXPECT_EQ(r.err, "");
        Snapshot snap = s.snapshot(name);
        EXPECT_EQ(snap.image, image);
        EXPECT_EQ(snap.source, "");
        EXPECT_EQ(snap.description, "base");
        r = s.tavrin({"snapshot", "import", image, "--name", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: snapshot '" + name + "' already exists\n");
    }
    auto r = s.tavrin({"snapshot", "ls"}, {.env = {"NO_COLOR=1"}});
    EXPECT_NE(r.out.find("  base"), std::string::npos) << r.out;

    // Nothing listens on port 1 of this machine.
    std::string name = unique_name("imp");
    const std::string missing = "127.0.0.1:1/tavrin-nosuch:1";
    r = s.tavrin({"--json", "snapshot", "import", missing, "--name", name});
    EXPECT_EQ(r.status, 75);
    EXPECT_TRUE(r.err.starts_with("tavrin: pulling " + missing + "\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("tavrin: error retryable: could not pull image '" + missing + "'\n")) << r.err;
    EXPECT_EQ(r.out, R"({"error":{"code":"retryable","message":"could not pull image ')" + missing + "'\"}}\n");
    EXPECT_FALSE(s.has_snapshot(name));
}

TEST_F(Snapshots, RmAsksOnATerminalAndRefusesWithoutOne) {
    std::string box = s.make_box("rm");
    std::string name = s.take_snapshot(box);
    std::string image = s.snapshot_image(name);

    auto r = s.tavrin({"snapshot", "rm", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: not removed (pass --yes to confirm)\n");
    EXPECT_EQ(r.out, "");

    r = rm_on_terminal(name, "n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("delete snapshot " + name + "? [y/N] "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not removed (pass --yes to confirm)"), std::string::npos) << r.out;
    EXPECT_TRUE(s.has_snapshot(name));
    EXPECT_TRUE(image_present(image));

    r = rm_on_terminal(name, " Yes \n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("removed snapshot " + name), std::string::npos) << r.out;
    EXPECT_FALSE(s.has_snapshot(name));
    EXPECT_FALSE(image_present(image));
}

TEST_F(Snapshots, RmKeepsTheRecordOfAnImageInUse) {
    std::string box = s.make_box("inuse");
    std::string name = s.take_snapshot(box);
    std::string copy = s.new_name("inuse-copy");
    ASSERT_EQ(s.tavrin({"create", "--name", copy, "--snapshot", name, "--no-wait"}).status, 0);
    auto r = s.tavrin({"snapshot", "rm", name, "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("tavrin: error error: could not delete the image: ")) << r.err;
    // podman: "image is in use by a container"; docker: "container … is using its referenced image".
    EXPECT_TRUE(r.err.find("in use") != std::string::npos ||
                r.err.find("is using its referenced image") != std::string::npos)
        << r.err;
    EXPECT_TRUE(s.has_snapshot(name));
    EXPECT_TRUE(image_present(s.snapshot_image(name)));

    // As the README has it: the image is free once the box made from it is
    // gone.
    ASSERT_EQ(s.tavrin({"rm", copy, "--yes"}).status, 0);
    r = s.tavrin({"snapshot", "rm", name, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(s.has_snapshot(name));
    EXPECT_FALSE(image_present(s.snapshot_image(name)));
}

// Several records naming one image: each rm but the last keeps the image,
// and the last takes the tool's own image with it, also when that record is
// an import of it (the image once stayed, with no record, for good).
TEST_F(Snapshots, RmOfRecordsSharingOneImage) {
    std::string box = s.make_box("shared");
    struct Case {
        std::string what;
        std::string import_text;  // the second record's image, from the saved one's
    };
    // The engine keeps a saved image under its own registry: localhost/ for
    // podman, docker.io/library/ for docker.
    const std::string registry = engine_name() == "docker" ? "docker.io/library/" : "localhost/";
    const Case cases[] = {{"same text", ""}, {"registry-qualified", registry}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string saved = s.take_snapshot(box);
        std::string image = s.snapshot_image(saved);
        std::string imported = unique_name("also");
        std::string text = c.import_text + image;
        ASSERT_EQ(s.tavrin({"snapshot", "import", text, "--name", imported}).status, 0);
        std::string third;
        if (c.import_text.empty()) {
            third = unique_name("again");
            ASSERT_EQ(s.tavrin({"snapshot", "import", text, "--name", third}).status, 0);
        }

        // The saved record goes first; the image stays for the imports.
        auto r = s.tavrin({"--json", "snapshot", "rm", saved, "--yes"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\"removed\":\"" + saved + "\"}\n");
        // Records of one second come in no fixed order: either import is named.
        std::string kept = "tavrin: image '" + image + "' kept: snapshot '";
        EXPECT_TRUE(r.err == kept + imported + "' uses it\n" || r.err == kept + third + "' uses it\n") << r.err;
        EXPECT_FALSE(s.has_snapshot(saved));
        EXPECT_TRUE(image_present(image));
        if (!third.empty()) {
            r = s.tavrin({"snapshot", "rm", imported, "--yes"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "tavrin: image '" + text + "' kept: snapshot '" + third + "' uses it\n");
            EXPECT_TRUE(image_present(image));
            imported = third;
        }
        // The last one is an import of the tool's own image: the image goes.
        r = s.tavrin({"snapshot", "rm", imported, "--yes"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "removed snapshot " + imported + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(s.has_snapshot(imported));
        EXPECT_FALSE(image_present(image));
    }
}

// An image the user made and imported is the user's: removing the snapshot
// removes the record only, and says so.
TEST_F(Snapshots, RmOfAnImportKeepsTheUsersImage) {
    const std::string image = "localhost/" + unique_name("mywork") + ":2";
    ASSERT_EQ(engine({"tag", "localhost/testbox:latest", image}).status, 0);
    const std::string name = unique_name("mywork");
    ASSERT_EQ(s.tavrin({"snapshot", "import", image, "--name", name}).status, 0);
    auto r = s.tavrin({"snapshot", "rm", name, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed snapshot " + name + "\n");
    EXPECT_EQ(r.err, "tavrin: image '" + image + "' kept: it was imported, not made by tavrin\n");
    EXPECT_FALSE(s.has_snapshot(name));
    EXPECT_TRUE(image_present(image));
    EXPECT_EQ(engine({"image", "rm", image}).status, 0);
}

TEST_F(Snapshots, RmOfASnapshotWhoseImageIsGone) {
    std::string box = s.make_box("gone");
    std::string name = s.take_snapshot(box);
    ASSERT_EQ(engine({"image", "rm", s.snapshot_image(name)}).status, 0);
    auto r = s.tavrin({"snapshot", "rm", name, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed snapshot " + name + "\n");
    EXPECT_EQ(r.err, "tavrin: image 'tavrin-snap-" + name + ":latest' was already gone\n");
    EXPECT_FALSE(s.has_snapshot(name));
}

// ---------------------------------------------------------------- secrets

bool holds_value(const std::vector<std::string>& env, const std::string& value) {
    for (const auto& e : env)
        if (e.find(value) != std::string::npos) return true;
    return false;
}

TEST_F(Snapshots, NoImageHoldsASecretValueAndEveryBoxGetsItsOwn) {
    ASSERT_EQ(s.tavrin({"secrets", "set", "TOK"}, {.input = "first-value\n"}).status, 0);
    ASSERT_EQ(s.tavrin({"secrets", "set", "KEPT_OUT"}, {.input = "other-value\n"}).status, 0);
    std::string box = s.make_box("sec", {"--secrets", "TOK", "--env", "PLAIN=visible"});
    ASSERT_EQ(in_box(box, "echo $TOK"), "first-value");

    std::string name = s.take_snapshot(box);
    std::vector<std::string> env = image_env(s.snapshot_image(name));
    EXPECT_NE(std::find(env.begin(), env.end(), "TOK="), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "PLAIN=visible"), env.end());
    EXPECT_FALSE(holds_value(env, "first-value"));

    ASSERT_EQ(s.tavrin({"secrets", "set", "TOK"}, {.input = "second-value\n"}).status, 0);
    // A box made from the snapshot with the secret gets the current value;
    // one made without it has the variable empty.
    std::string with = s.make_box("sec-with", {"--snapshot", name, "--secrets", "TOK"});
    EXPECT_EQ(in_box(with, "echo $TOK"), "second-value");
    std::string without = s.make_box("sec-without", {"--snapshot", name});
    EXPECT_EQ(in_box(without, "echo \"[$TOK]\""), "[]");
    // So does the restored box.
    ASSERT_EQ(s.tavrin({"snapshot", "restore", box, "--yes"}).status, 0);
    EXPECT_EQ(in_box(box, "echo $TOK"), "second-value");

    // Deselected since: the value it still holds is a secret all the same.
    std::string old_box = s.make_box("sec-old", {"--secrets", "TOK,KEPT_OUT"});
    ASSERT_EQ(s.tavrin({"secrets", "select", old_box, "none"}).status, 0);
    std::string later = s.take_snapshot(old_box);
    env = image_env(s.snapshot_image(later));
    EXPECT_NE(std::find(env.begin(), env.end(), "TOK="), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "KEPT_OUT="), env.end());
    EXPECT_FALSE(holds_value(env, "second-value"));
    EXPECT_FALSE(holds_value(env, "other-value"));
}

}  // namespace
}  // namespace tavrin::test
