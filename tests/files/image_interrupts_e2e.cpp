// Images never left behind: a save, a fork or a restore cut off by Ctrl-C at
// any moment leaves no image that holds a secret's value and none that no
// record or box uses, and the box it worked on stays usable; saves of one
// name at once make one image; a fork's copy takes its image along when it
// goes; what a process killed outright left is swept by the next save, fork
// or gc.
#include "files/snapshot_session.h"

#include "boxes/gated_engine.h"
#include "store/claims.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace tavrin::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Every "Env" entry anywhere in a JSON document.
void collect_env(const json::value& v, std::vector<std::string>& entries) {
    if (v.is_object()) {
        for (const auto& kv : v.as_object()) {
            if (kv.key() == "Env" && kv.value().is_array()) {
                for (const auto& e : kv.value().as_array())
                    if (e.is_string()) entries.emplace_back(e.as_string());
            } else {
                collect_env(kv.value(), entries);
            }
        }
    } else if (v.is_array()) {
        for (const auto& e : v.as_array()) collect_env(e, entries);
    }
}

// Each image the engine holds (intermediate ones too), by ID, with every Env
// entry of its description. Other tests add and remove images meanwhile, and
// podman can fail a read while its store is written: asked again until one
// listing and its description agree.
std::map<std::string, std::vector<std::string>> all_image_envs() {
    for (int attempt = 0;; ++attempt) {
        auto listed = engine({"images", "-a", "-q", "--no-trunc"});
        std::vector<std::string> ids = lines_of(listed.out);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::map<std::string, std::vector<std::string>> envs;
        bool whole = listed.status == 0;
        if (whole && !ids.empty()) {
            Words args{"image", "inspect"};
            args.insert(args.end(), ids.begin(), ids.end());
            auto r = engine(args);
            json::error_code ec;
            json::value doc = json::parse(r.out, ec);
            whole = !ec && doc.is_array() && (r.status == 0 || doc.as_array().size() + 3 >= ids.size());
            if (whole) {
                for (const auto& image : doc.as_array()) {
                    const json::value* id = image.as_object().if_contains("Id");
                    std::vector<std::string> entries;
                    collect_env(image, entries);
                    envs[id && id->is_string() ? std::string(id->as_string()) : "?"] = entries;
                }
            }
        }
        if (whole || attempt >= 20) {
            EXPECT_TRUE(whole) << listed.err;
            return envs;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::string full_id(std::string id) {
    if (!id.empty() && id.find(':') == std::string::npos && engine_name() == "docker") id = "sha256:" + id;
    return id;
}

struct ImageInterrupts : ::testing::Test {
    snap_session s;
    std::string value;
    std::string box;

    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        value = "val-" + unique_name("sec");
        auto r = s.tavrin({"secrets", "set", "IMG_TOK"}, {.input = value + "\n"});
        ASSERT_EQ(r.status, 0) << r.err;
        box = s.make_box("intr", {"--secrets", "IMG_TOK"});
        ASSERT_EQ(engine({"exec", "tavrin-" + box, "sh", "-c", "echo kept > /data/home/marker"}).status, 0);
    }

    // A file large enough that each commit, rewrite and copy lasts, for the
    // cases whose interrupt lands at a moment in time rather than at a held
    // engine call. Every image made from the box then carries it, so the
    // others go without.
    void make_steps_last() {
        ASSERT_EQ(engine({"exec", "tavrin-" + box, "sh", "-c", "head -c 60000000 /dev/urandom > /data/home/big"}).status,
                  0);
    }

    // Runs the tool and sends it SIGINT `delay` seconds in (the job keeps
    // SIGINT's default action under job control); answers its exit status
    // (130 when the signal ended it, 0 when it was done first).
    int interrupted(const Words& args, const std::string& delay) {
        std::string line = "set -m\n\"" + std::string(TAVRIN_BIN) + "\"";
        for (const std::string& a : args) line += " '" + a + "'";
        line += " >/dev/null 2>&1 & p=$!\nsleep " + delay + "\nkill -INT $p 2>/dev/null\nwait $p\necho $?\n";
        auto r = run_cmd({"sh", "-c", line}, {.home = s.home.path, .timeout_ms = 240000});
        EXPECT_FALSE(r.timed_out);
        return std::atoi(r.out.c_str());
    }

    // The IDs of the images the session's records and boxes hold.
    std::set<std::string> held_images() {
        std::set<std::string> held;
        auto listed = s.tavrin({"snapshot", "ls", "--json"});
        json::value doc = json::parse(listed.out);
        for (const auto& snap : doc.as_array()) {
            std::string image(snap.as_object().at("image").as_string());
            auto r = engine({"image", "inspect", "--format", "{{.Id}}", image});
            if (r.status == 0) held.insert(full_id(trimmed(r.out)));
        }
        for (const std::string& name : s.names) {
            auto r = engine({"inspect", "--type", "container", "--format", "{{.Image}}", "tavrin-" + name});
            if (r.status == 0) held.insert(full_id(trimmed(r.out)));
        }
        return held;
    }

    // What must hold after any run, cut off or not: no image holds the value;
    // every image made from the box is held by a record or a box; no claim
    // and no temporary container is left.
    void expect_nothing_left(const std::string& when) {
        SCOPED_TRACE(when);
        std::set<std::string> held = held_images();
        for (const auto& [id, env] : all_image_envs()) {
            bool from_box = false;
            for (const std::string& entry : env) {
                EXPECT_EQ(entry.find(value), std::string::npos) << id << " holds " << entry;
                if (entry == "TAVRIN_BOX=" + box) from_box = true;
            }
            if (from_box) {
                EXPECT_TRUE(held.count(full_id(id))) << "image " << id << " is held by no record or box";
                // Removed at the end whatever happens.
                if (!held.count(full_id(id))) s.images.push_back(id);
            }
        }
        fs::path claims = s.home.path + "/claims";
        EXPECT_TRUE(!fs::exists(claims) || fs::is_empty(claims));
        auto r = engine({"ps", "-a", "--format", "{{.Names}}"});
        for (const std::string& name : lines_of(r.out))
            EXPECT_FALSE(name.starts_with("tavrin-" + box + ".")) << name;
    }

    // Snapshot records of the session whose images are removed at the end.
    void adopt_snapshots() {
        auto listed = s.tavrin({"snapshot", "ls", "--json"});
        // The parsed document is held by name: a range-for over a member of
        // a temporary would outlive it.
        json::value doc = json::parse(listed.out);
        for (const auto& snap : doc.as_array())
            s.images.emplace_back(snap.as_object().at("image").as_string());
    }
};

TEST_F(ImageInterrupts, ACutOffSaveLeavesNoImageItDidNotRecord) {
    ASSERT_NO_FATAL_FAILURE(make_steps_last());
    for (const std::string delay : {"0.3", "1", "2.5", "5"}) {
        std::string name = s.new_snapshot("cut");
        int status = interrupted({"snapshot", "save", box, "--name", name}, delay);
        EXPECT_TRUE(status == 130 || status == 0) << status;
        expect_nothing_left("save, SIGINT after " + delay + " s: " + std::to_string(status));
        if (status == 0) {
            EXPECT_TRUE(s.has_snapshot(name));
        }
        EXPECT_EQ(image_present(s.snapshot_image(name)), s.has_snapshot(name));
    }
    adopt_snapshots();
    EXPECT_EQ(in_box(box, "cat /data/home/marker"), "kept");
}

TEST_F(ImageInterrupts, ACutOffForkLeavesNoImageNoCopyUses) {
    ASSERT_NO_FATAL_FAILURE(make_steps_last());
    for (const std::string delay : {"0.5", "2", "4"}) {
        std::string copy = s.new_name("cutcopy");
        int status = interrupted({"fork", box, "--name", copy}, delay);
        EXPECT_TRUE(status == 130 || status == 0) << status;
        expect_nothing_left("fork, SIGINT after " + delay + " s: " + std::to_string(status));
        EXPECT_TRUE(s.fork_images(box).empty());
        if (status == 0) {
            EXPECT_EQ(in_box(copy, "cat /data/home/marker"), "kept");
        }
    }
}

TEST_F(ImageInterrupts, ACutOffRestoreLeavesTheBoxAsItWasOrRestored) {
    ASSERT_NO_FATAL_FAILURE(make_steps_last());
    std::string snap = s.take_snapshot(box);
    ASSERT_EQ(engine({"exec", "tavrin-" + box, "sh", "-c", "echo changed > /data/home/marker"}).status, 0);
    for (const std::string delay : {"0.2", "0.8", "2"}) {
        int status = interrupted({"snapshot", "restore", box, "--snapshot", snap, "--yes"}, delay);
        EXPECT_TRUE(status == 130 || status == 0) << status;
        expect_nothing_left("restore, SIGINT after " + delay + " s: " + std::to_string(status));
        // The box's own container, running, with the secret handed in.
        EXPECT_EQ(engine_state(box), "running") << delay;
        auto r = s.tavrin({"exec", box, "--", "sh", "-c", "cat /data/home/marker; echo $IMG_TOK"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == "kept\n" + value + "\n" || r.out == "changed\n" + value + "\n") << r.out;
        if (status == 0) {
            EXPECT_EQ(r.out, "kept\n" + value + "\n");
        }
        ASSERT_EQ(engine({"exec", "tavrin-" + box, "sh", "-c", "echo changed > /data/home/marker"}).status, 0);
    }
}

// The same, with the interrupt landing while the engine makes, renames,
// stops, starts or removes a container of the swap: a stand-in for the engine,
// first on PATH, holds the chosen call until the tool has been sent SIGINT,
// then runs the real engine, which does the step after all (the tool lets a
// call that names a container run to its end).
TEST_F(ImageInterrupts, AnInterruptDuringEachStepOfTheSwapLeavesTheBoxWhole) {
    struct Case {
        std::string verb;  // the engine call held
        int nth;           // its how-manieth call of that verb
        std::string step;
    };
    const Case cases[] = {
        {"create", 1, "the new container is made"},
        {"rename", 1, "the old container moves aside"},
        {"rename", 2, "the new container takes the box's name"},
        {"stop", 1, "the old container stops"},
        {"start", 1, "the new container starts"},
        {"rm", 1, "the old container is removed"},
    };
    std::string snap = s.take_snapshot(box);
    auto found = run_cmd({"sh", "-c", "command -v " + engine_name()});
    std::string real = trimmed(found.out);
    ASSERT_FALSE(real.empty());
    ASSERT_EQ(engine({"exec", "tavrin-" + box, "sh", "-c", "echo changed > /data/home/marker"}).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        temp_dir stand_in;
        std::string d = stand_in.path;
        std::string script = d + "/" + engine_name();
        spit(script, "#!/bin/sh\n"
                     "d='" + d + "'\n"
                     "if [ \"$1\" = '" + c.verb + "' ]; then\n"
                     "  echo x >> \"$d/seen\"\n"
                     "  if [ \"$(wc -l < \"$d/seen\")\" -eq " + std::to_string(c.nth) + " ]; then\n"
                     "    : > \"$d/holding\"\n"
                     "    i=0; while [ ! -e \"$d/release\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                     "  fi\n"
                     "fi\n"
                     "exec '" + real + "' \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        std::string line = "set -m\n\"" + std::string(TAVRIN_BIN) + "\" snapshot restore '" + box +
                           "' --snapshot '" + snap + "' --yes >/dev/null 2>&1 & p=$!\n"
                           "i=0; while [ ! -e '" + d + "/holding' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                           "kill -INT $p 2>/dev/null\nsleep 0.5\n: > '" + d + "/release'\nwait $p\necho $?\n";
        const char* path = std::getenv("PATH");
        auto r = run_cmd({"sh", "-c", line}, {.home = s.home.path,
                                              .env = {"PATH=" + d + ":" + (path ? path : "")},
                                              .timeout_ms = 240000});
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(fs::exists(d + "/holding"));
        int status = std::atoi(r.out.c_str());
        EXPECT_EQ(status, 130);
        expect_nothing_left(c.step);
        EXPECT_EQ(engine_state(box), "running");
        // The marker is changed again for the next case in the same call.
        r = s.tavrin({"exec", box, "--", "sh", "-c", "cat /data/home/marker; echo $IMG_TOK; echo changed > /data/home/marker"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == "kept\n" + value + "\n" || r.out == "changed\n" + value + "\n") << r.out;
    }
}

TEST_F(ImageInterrupts, SavesOfOneNameAtOnceMakeOneImage) {
    ASSERT_NO_FATAL_FAILURE(make_steps_last());
    std::string name = s.new_snapshot("same");
    std::vector<Words> runs(3, Words{"snapshot", "save", box, "--name", name});
    std::vector<tool_result> results = run_tools_at_once(runs, {.home = s.home.path});
    int saved = 0;
    for (const tool_result& r : results) {
        if (r.status == 0) {
            ++saved;
            EXPECT_EQ(r.out, "saved snapshot " + name + " from " + box + "\n");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with("tavrin: error error: snapshot '" + name + "' already exists\n")) << r.err;
    }
    EXPECT_EQ(saved, 1);
    expect_nothing_left("three saves");
}

TEST_F(ImageInterrupts, AForkCopyTakesItsImageAlongWhenRemoved) {
    std::string copy = s.new_name("fkrm");
    auto r = s.tavrin({"fork", box, "--name", copy});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string image = s.fork_image_of(copy);
    EXPECT_TRUE(s.fork_images(box).empty());
    expect_nothing_left("fork");
    r = s.tavrin({"rm", copy, "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(image_present(image));
    expect_nothing_left("rm of the copy");
}

// A process killed outright leaves its claim: the next save, fork or gc
// removes the image it names (here one the engine holds with the value) and
// the claim.
TEST_F(ImageInterrupts, ADeadClaimIsSweptByTheNextSaveForkOrGc) {
    struct Case {
        Words args;
    };
    std::string copy = s.new_name("swcopy");
    std::string snap = s.new_snapshot("sweep");
    const Case cases[] = {
        {{"snapshot", "save", box, "--name", snap}},
        {{"fork", box, "--name", copy}},
        {{"gc"}},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string left = "tavrin-tmp-sweep" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ":latest";
        s.images.push_back(left);
        ASSERT_EQ(engine({"commit", "tavrin-" + box, left}).status, 0);
        fs::create_directories(s.home.path + "/claims");
        // A pid that is no process now (the kernel's limit is below it).
        spit(s.home.path + "/claims/snapshot-gone", "2147483646 1\n" + left + "\n");
        // Written long ago: no engine call of its process can still be making
        // an image, so the claim goes with its images.
        fs::last_write_time(s.home.path + "/claims/snapshot-gone",
                            fs::file_time_type::clock::now() - std::chrono::seconds(kClaimSettleSecs + 60));
        auto r = s.tavrin(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(image_present(left));
        EXPECT_FALSE(fs::exists(s.home.path + "/claims/snapshot-gone"));
    }
    adopt_snapshots();
    expect_nothing_left("sweeps");
}

// A temporary image of this state folder that no save or fork holds any more
// (its save or fork ended before the engine's commit did, and no claim names
// it: a fork's commit client may finish after its dead claim was given up) is
// named by doctor and removed by the next save or gc; another folder's stays.
TEST_F(ImageInterrupts, ATemporaryImageNoSaveHoldsIsNamedByDoctorAndGoesWithTheNextSaveOrGc) {
    std::string others = "tavrin-tmp-other" + std::to_string(::getpid()) + ":latest";
    std::string other_fork = "tavrin-fork-other" + std::to_string(::getpid()) + ":latest";
    for (const std::string& image : {others, other_fork}) {
        s.images.push_back(image);
        ASSERT_EQ(engine({"commit", "--change", "LABEL tavrin.home=/elsewhere", "tavrin-" + box, image}).status, 0);
    }
    int made = 0;
    for (const char* prefix : {"tavrin-tmp-", "tavrin-fork-"})
        for (const Words& args : {Words{"gc"}, Words{"snapshot", "save", box, "--name", s.new_snapshot("tmpsweep")}}) {
            SCOPED_TRACE(std::string(prefix) + " " + args[0]);
            std::string left = prefix + ("left" + std::to_string(::getpid()) + "-" + std::to_string(++made));
            left += ":latest";
            s.images.push_back(left);
            // The box's container carries the folder's label, and so does its commit.
            ASSERT_EQ(engine({"commit", "tavrin-" + box, left}).status, 0);
            if (args[0] == "gc") {
                auto d = s.tavrin({"doctor"});
                EXPECT_EQ(d.status, 1);
                std::string bare = left.substr(0, left.find(':'));
                EXPECT_NE(d.out.find("fail   images           temporary image "), std::string::npos) << d.out;
                EXPECT_NE(d.out.find(bare), std::string::npos) << d.out;
                EXPECT_EQ(d.out.find("-other"), std::string::npos) << d.out;
            }
            auto r = s.tavrin(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(image_present(left));
        }
    EXPECT_TRUE(image_present(others));
    EXPECT_TRUE(image_present(other_fork));
    adopt_snapshots();
}

// A save killed outright while the engine commits: the commit goes on (a
// daemon's does) and its image appears only later. The claim that names it
// stays through a sweep that finds nothing yet, and the next sweep after the
// commit has ended removes the image. A sweep removes only images the tool
// names and no record holds, in whatever form the record or the engine
// spells the name.
TEST(ClaimSweep, ADeadClaimCoversItsEngineCallUntilItEnds) {
    TAVRIN_REQUIRE_TESTENV();
    snap_session s;
    gated_engine gate;
    ASSERT_TRUE(gate.ready);
    std::string box = s.make_box("kill");
    std::string snap = s.new_snapshot("killed");
    gate.close("commit");
    bg_run save(s, "save", {"snapshot", "save", box, "--name", snap}, gate.through(s.home.path));
    ASSERT_TRUE(wait_until([&] { return gate.waiting("commit") || save.tool->ended(); }, 300000));
    ASSERT_FALSE(save.tool->ended()) << save.err();
    ::kill(save.tool->pid(), SIGKILL);
    ASSERT_TRUE(save.finish());
    std::string claim = s.home.path + "/claims/snapshot-" + snap;
    std::string temporary;
    for (const std::string& line : lines_of(slurp(claim)))
        if (line.starts_with("tavrin-tmp-")) temporary = line;
    ASSERT_FALSE(temporary.empty()) << slurp(claim);
    s.images.push_back(temporary);

    // Names a dead claim may hold that are not the tool's to remove: another
    // image's, and a snapshot that an import recorded in the engine's own
    // spelling of the name.
    std::string foreign = unique_name("foreign") + ":latest";
    std::string imported = unique_name("kx");
    std::string imported_image = s.snapshot_image(imported);
    s.images.push_back(foreign);
    s.images.push_back(imported_image);
    ASSERT_EQ(engine({"tag", "localhost/testbox:latest", foreign}).status, 0);
    ASSERT_EQ(engine({"tag", "localhost/testbox:latest", imported_image}).status, 0);
    std::string spelled = (engine_name() == "docker" ? "docker.io/library/" : "localhost/") + imported_image;
    ASSERT_EQ(s.tavrin({"snapshot", "import", spelled, "--name", imported}).status, 0);
    spit(s.home.path + "/claims/snapshot-other", "2147483646 1\n" + foreign + "\n" + imported_image + "\n");

    auto r = s.tavrin({"gc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(claim));
    EXPECT_TRUE(image_present(foreign));
    EXPECT_TRUE(image_present(imported_image));

    // The commit ends only now, as a daemon's goes on after the tool that
    // asked for it is killed (the held call stays held until the test ends).
    ASSERT_EQ(engine({"commit", "tavrin-" + box, temporary}).status, 0);
    r = s.tavrin({"gc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(image_present(temporary));
    EXPECT_TRUE(image_present(foreign));
    EXPECT_TRUE(image_present(imported_image));
    r = s.tavrin({"snapshot", "restore", box, "--snapshot", imported, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;

    // A save of the name goes as usual, and once no engine call can be under
    // way any more the dead claims go.
    r = s.tavrin({"snapshot", "save", box, "--name", snap});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& e : fs::directory_iterator(s.home.path + "/claims"))
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::seconds(kClaimSettleSecs + 60));
    r = s.tavrin({"gc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_empty(s.home.path + "/claims"));
    EXPECT_TRUE(image_present(s.snapshot_image(snap)));
    EXPECT_TRUE(image_present(foreign));
}

}  // namespace
}  // namespace tavrin::test
