// Two state directories on one engine, as two users in the docker group or
// one user with two TAVRIN_HOMEs meet them: box names are one space per
// engine, and each state directory changes only the containers labelled for
// it. A box of folder A stays running with its files whatever folder B's
// rm, gc, create, fork, rename and restore are asked; a container of A's
// own (through a link to the folder, or a trailing slash) or one made before
// the label stays A's to remove.
#include "files/snapshot_session.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

const std::string kImage = "docker.io/library/debian:bookworm-slim";

struct SharedEngine : ::testing::Test {
    snap_session a, b;

    void SetUp() override { TAVRIN_REQUIRE_TESTENV(); }

    // A box of `s` with a file written in it.
    std::string make_box(box_session& s, std::string_view prefix) {
        std::string name = s.new_name(prefix);
        auto r = s.tavrin({"create", "--name", name, "--no-wait"});
        EXPECT_EQ(r.status, 0) << r.err;
        r = s.tavrin({"exec", name, "--", "sh", "-c", "echo kept > /data/home/f"});
        EXPECT_EQ(r.status, 0) << r.err;
        return name;
    }

    // A's box as A left it: running, its file there, its record in place.
    void expect_intact(box_session& s, const std::string& name) {
        EXPECT_EQ(engine_state(name), "running");
        EXPECT_TRUE(s.has_record(name));
        auto r = s.tavrin({"exec", name, "--", "cat", "/data/home/f"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "kept\n");
    }

    static std::string belongs(const std::string& name, const box_session& owner) {
        return "a container named 'tavrin-" + name + "' belongs to the state folder " + folder(owner);
    }

    // The folder as labels name it: absolute, every link resolved.
    static std::string folder(const box_session& s) { return fs::weakly_canonical(s.home.path).string(); }

    static std::string lost(const std::string& name, const box_session& owner) {
        return "box '" + name + "' is lost: " + belongs(name, owner);
    }

    // A record of `s` for the name, whose own container is gone (as when
    // it was removed past the tool): the name's container is another's.
    void lost_record(const box_session& s, const std::string& name, void (*change)(BoxConfig&)) {
        BoxConfig box = new_box_config(name, "default", kImage);
        box.running_since = box.last_used_at = box.created_at = 1000;
        change(box);
        fs::create_directories(s.home.path + "/boxes");
        s.save(box);
    }
};

// Another folder's rm of a name it has no record of, with --yes or --force,
// in text and JSON: "no such box", and a second line naming the folder that
// holds the container. A runner whose create of the name failed, cleaning
// up with rm, takes nothing away from the other.
TEST_F(SharedEngine, RmOfAnotherFoldersBoxFailsAndLeavesItRunning) {
    std::string name = make_box(a, "own");

    auto created = b.tavrin({"create", "--name", name, "--no-wait"});
    EXPECT_EQ(created.status, 1);
    EXPECT_EQ(created.err, "tavrin: error error: " + belongs(name, a) + "; choose another name\n");
    EXPECT_EQ(created.err.find("tavrin rm"), std::string::npos);

    for (const Words& args : {Words{"rm", name, "--yes"}, Words{"rm", name, "--force"}, Words{"delete", name, "-y"},
                              Words{"--json", "rm", name, "--yes"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        auto r = b.tavrin(args);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "tavrin: error not_found: no such box '" + name + "'\ntavrin: " + belongs(name, a) + "\n");
    }
    auto gc = b.tavrin({"gc"});
    EXPECT_EQ(gc.status, 0) << gc.err;
    EXPECT_EQ(gc.out, "nothing to do\n");
    expect_intact(a, name);
    auto ls = a.tavrin({"ls"});
    EXPECT_NE(ls.out.find("running"), std::string::npos) << ls.out;
}

// Folder B keeps a record of a box whose own container is gone, and A made a
// box of that name since: to B the box is lost; B's exec, rename, resize, rm,
// gc (expiry, run-time limit, idle limit) and restore leave A's container as
// it is; B's record goes where B's rules say.
TEST_F(SharedEngine, AnotherFoldersStaleRecordNeverReachesTheContainer) {
    std::string name = make_box(a, "own");

    // To B the box has no container: it is lost, and nothing runs in A's.
    lost_record(b, name, [](BoxConfig& box) { box.auto_suspend_secs = 1; });
    auto r = b.tavrin({"ls"});
    EXPECT_NE(r.out.find("lost"), std::string::npos) << r.out;
    r = b.tavrin({"exec", name, "--", "sh", "-c", "echo changed > /data/home/f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: " + lost(name, a) + "\n");
    r = b.tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(engine_state(name), "running");
    r = b.tavrin({"rename", name, b.new_name("moved")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not rename the container: " + belongs(name, a) + "\n");
    r = b.tavrin({"resize", name, "--memory", "64m"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not resize: " + belongs(name, a) + "\n");

    lost_record(b, name, [](BoxConfig& box) { box.max_run_secs = 1; });
    // The dry run says what the pass does: nothing, and why.
    for (const Words& args : {Words{"gc", "--dry-run"}, Words{"gc"}}) {
        SCOPED_TRACE(args.back());
        r = b.tavrin(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "nothing to do\n");
        EXPECT_EQ(r.err, "tavrin: gc left box '" + name + "' alone: " + belongs(name, a) + "\n");
    }
    EXPECT_EQ(engine_state(name), "running");

    // A restore of B's box from a snapshot of B's.
    spit(b.home.path + "/snapshots/back.json",
         boost::json::serialize(Snapshot{"back", kImage, name, 1000, ""}.to_json()));
    r = b.tavrin({"snapshot", "restore", name, "--snapshot", "back", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not restore the box: " + belongs(name, a) + "\n");
    EXPECT_TRUE(b.has_record(name));
    expect_intact(a, name);

    // Expired: the record goes, the container stays.
    lost_record(b, name, [](BoxConfig& box) { box.delete_at = 1; });
    r = b.tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(b.has_record(name));
    EXPECT_EQ(engine_state(name), "running");

    for (const std::string flag : {"--yes", "--force"}) {
        lost_record(b, name, [](BoxConfig&) {});
        r = b.tavrin({"rm", name, flag});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "removed box " + name + "\n");
        EXPECT_EQ(r.err, "tavrin: " + belongs(name, a) + "; it was left as it is\n");
        EXPECT_FALSE(b.has_record(name));
    }
    expect_intact(a, name);
}

// create, fork (its copy's name) and rename (its target) refuse a name whose
// container another folder holds, naming that folder, in both directions;
// the boxes of both stay as they were.
TEST_F(SharedEngine, NamesHeldByAnotherFolderAreRefusedBothWays) {
    std::string in_a = make_box(a, "aa");
    std::string in_b = make_box(b, "bb");

    struct Case {
        box_session* s;
        Words args;
        std::string message;
    };
    const Case cases[] = {
        {&a, {"create", "--name", in_b, "--no-wait"}, belongs(in_b, b) + "; choose another name"},
        {&b, {"create", "--name", in_a, "--no-wait"}, belongs(in_a, a) + "; choose another name"},
        {&b, {"fork", in_b, "--name", in_a}, belongs(in_a, a) + "; choose another name"},
        {&a, {"rename", in_a, in_b}, belongs(in_b, b) + "; choose another name"},
        {&b, {"rename", in_b, in_a}, belongs(in_a, a) + "; choose another name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto r = c.s->tavrin(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: " + c.message + "\n");
        EXPECT_EQ(r.err.find("tavrin rm"), std::string::npos);
    }
    expect_intact(a, in_a);
    expect_intact(b, in_b);
    EXPECT_EQ(b.tavrin({"ls"}).out.find(in_a), std::string::npos);
}

// The same folder however TAVRIN_HOME spells it (through a link, with a
// trailing slash) and a container made before the label: still this
// folder's, as before: create offers rm, and rm removes it.
TEST_F(SharedEngine, OwnContainersStayOwnHoweverTheFolderIsSpelt) {
    std::string name = make_box(a, "mine");
    fs::remove(a.record_path(name));  // a container of A's with no record
    temp_dir links;
    std::string link = links.path + "/home-link";
    fs::create_directory_symlink(a.home.path, link);

    for (const std::string& home : {link, a.home.path + "/", link + "/"}) {
        SCOPED_TRACE(home);
        auto r = run_tool({"create", "--name", name, "--no-wait"}, {.home = home});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: a container named 'tavrin-" + name +
                             "' already exists; remove it with `tavrin rm " + name + "`\n");
    }
    auto r = run_tool({"rm", name, "--yes"}, {.home = link});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed box " + name + "\n");
    EXPECT_EQ(engine_state(name), "missing");

    // Made before the label: any folder's, as it always was.
    std::string old = b.new_name("old");
    auto made = engine({"run", "-d", "--name", "tavrin-" + old, "--label", "tavrin.managed=1", "--label",
                        "tavrin-name=" + old, kImage, "sh", "-c", "exec sleep 2147483647"});
    ASSERT_EQ(made.status, 0) << made.err;
    r = b.tavrin({"rm", old, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(engine_state(old), "missing");
}

// Every command that takes a box name, run by folder B on its lost box while
// A's box holds the name: each refuses saying the box is lost and whose the
// container is, or acts on B's record alone; none reads or changes A's
// container. One table, one box of A's for all of them.
TEST_F(SharedEngine, EveryCommandOnALostBoxLeavesTheOtherFoldersContainerAlone) {
    std::string name = make_box(a, "held");
    lost_record(b, name, [](BoxConfig&) {});
    temp_dir work;
    std::string host_file = work.path + "/in.txt", pulled = work.path + "/out";
    spit(host_file, "from b\n");

    const std::string refused = "tavrin: error error: " + lost(name, a) + "\n";
    struct Case {
        Words args;
        int status;     // -1: acts on the record, any status
        bool gated;     // refused with the lost-box message
    };
    std::vector<Case> cases;
    for (const char* word : {"start", "stop", "suspend", "pause", "resume", "restart", "recover", "wake"})
        cases.push_back({{word, name}, 1, true});
    const std::vector<Words> gated = {
        {"exec", name, "--", "cat", "/data/home/f"},
        {"ssh", name},
        {"shell", name},
        {"jobs", "ls", name},
        {"ps", name},
        {"top", name, "--all"},
        {"files", name, "/data/home"},
        {"cat", name, "/data/home/f"},
        {"push", name, host_file, "/data/home/g"},
        {"pull", name, "/data/home/f", pulled},
        {"cp", name + ":/data/home/f", pulled},
        {"cp", host_file, name + ":/data/home/g"},
        {"disk", name},
        {"metrics", name},
        {"stats", name},
        {"logs", name},
        {"logs", name, "--follow"},
        {"snapshot", "save", name, "--name", unique_name("never")},
        {"fork", name, "--name", unique_name("never")},
        {"port", "publish", name, "80"},
        {"secrets", "push", name},
    };
    for (const Words& args : gated) cases.push_back({args, 1, true});
    for (const Words& args : std::vector<Words>{{"get", name}, {"history", name}, {"auto-suspend", name, "10m"},
                                                {"max-run", name, "2h"}, {"port", "ls", name},
                                                {"secrets", "show", name},
                                                {"snapshot", "restore", name, "--snapshot", "never", "--yes"}})
        cases.push_back({args, -1, false});

    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& w : c.args) shown += w + " ";
        SCOPED_TRACE(shown);
        auto r = b.tavrin(c.args);
        if (c.status >= 0) { EXPECT_EQ(r.status, c.status) << r.err; }
        if (c.gated) { EXPECT_EQ(r.err, refused); }
        EXPECT_EQ(r.out.find("kept"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(pulled));
        EXPECT_EQ(engine_state(name), "running");
    }
    auto shown = b.tavrin({"get", name});
    EXPECT_NE(shown.out.find("lost"), std::string::npos) << shown.out;
    expect_intact(a, name);
    auto g = a.tavrin({"exec", name, "--", "test", "-e", "/data/home/g"});
    EXPECT_EQ(g.status, 1) << "B's push reached A's box";
}

// A command that finds its box lost runs nothing in any container, its
// clean-up runs included (files and cat end their look in the box by a run
// of their own): the real engine behind a stand-in that logs every call
// sees no exec, no cp, no kill.
TEST_F(SharedEngine, ACommandThatFindsItsBoxLostRunsNothingInAnyContainer) {
    std::string name = make_box(a, "held");
    lost_record(b, name, [](BoxConfig&) {});
    temp_dir bin, work;
    const std::string log = bin.path + "/calls";
    const std::string stand_in = bin.path + "/" + engine_name();
    spit(stand_in, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\nexec '" + engine_program() + "' \"$@\"\n");
    ::chmod(stand_in.c_str(), 0755);
    tool_options through{.env = {"PATH=" + bin.path + ":" + std::string(std::getenv("PATH"))}};
    spit(work.path + "/in.txt", "from b\n");
    const std::string refused = "tavrin: error error: " + lost(name, a) + "\n";
    const std::vector<Words> cases = {
        {"files", name, "/data/home"},
        {"cat", name, "/data/home/f"},
        {"--json", "cat", name, "/data/home/f"},
        {"push", name, work.path + "/in.txt", "/data/home/g"},
        {"pull", name, "/data/home/f", work.path + "/out"},
        {"exec", name, "--", "cat", "/data/home/f"},
        {"jobs", "ls", name},
    };
    for (const Words& args : cases) {
        std::string shown;
        for (const std::string& w : args) shown += w + " ";
        SCOPED_TRACE(shown);
        fs::remove(log);
        auto r = b.tavrin(args, through);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, refused);
        // Only looks at the container: its owner, before anything runs.
        std::istringstream calls(fs::exists(log) ? slurp(log) : std::string());
        for (std::string call; std::getline(calls, call);) {
            EXPECT_FALSE(call.starts_with("exec") || call.starts_with("cp") || call.starts_with("kill") ||
                         call.starts_with("rm"))
                << call;
        }
    }
    expect_intact(a, name);
}

// A relative TAVRIN_HOME names a folder of the working folder it is given
// in: the label holds that folder resolved, and the same words in another
// working folder are another folder, whose gc leaves the box running. A
// container labelled with a relative path, as labels were once written,
// names no folder for sure and is never removed.
TEST_F(SharedEngine, RelativeHomeIsResolvedFromItsWorkingFolder) {
    temp_dir one, two;
    tool_options in_one{.cwd = one.path}, in_two{.cwd = two.path};
    std::string name = a.new_name("rel");
    auto run_in = [](tool_options o, const Words& args) {
        o.env = {"TAVRIN_HOME=st", "TAVRIN_GC_GRACE=0"};
        return run_tool(args, o);
    };
    auto r = run_in(in_one, {"create", "--name", name, "--no-wait"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto label = engine({"inspect", "--type", "container", "--format", "{{index .Config.Labels \"tavrin.home\"}}",
                         "tavrin-" + name});
    EXPECT_EQ(trimmed(label.out), fs::canonical(one.path).string() + "/st");

    std::string old = a.new_name("oldrel");
    auto made = engine({"run", "-d", "--name", "tavrin-" + old, "--label", "tavrin.managed=1", "--label",
                        "tavrin-name=" + old, "--label", "tavrin.home=st", kImage, "sh", "-c", "exec sleep 2147483647"});
    ASSERT_EQ(made.status, 0) << made.err;

    for (const Words& args : {Words{"gc", "--dry-run"}, Words{"gc"}}) {
        r = run_in(in_two, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "nothing to do\n");
    }
    r = run_in(in_two, {"doctor"});
    EXPECT_EQ(r.out.find(name), std::string::npos) << r.out;
    r = run_in(in_one, {"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to do\n");
    EXPECT_EQ(engine_state(name), "running");
    EXPECT_EQ(engine_state(old), "running");
    r = run_in(in_one, {"ls"});
    EXPECT_NE(r.out.find("running"), std::string::npos) << r.out;
}

// A folder reached through a link that is then pointed elsewhere: the new
// folder's gc leaves the old folder's box alone. A container of a folder's
// own made under a "//" spelling with no record left is found by gc (and
// its dry run, which names it first) and doctor given the plain path.
TEST_F(SharedEngine, LinkedAndOddlySpeltHomesNameTheFolderItself) {
    temp_dir base;
    std::string first = base.path + "/first", second = base.path + "/second", link = base.path + "/home";
    fs::create_directory(first);
    fs::create_directory(second);
    fs::create_directory_symlink(first, link);
    std::string kept = a.new_name("linked");
    auto r = run_tool({"create", "--name", kept, "--no-wait"}, {.home = link});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove(link);
    fs::create_directory_symlink(second, link);
    r = run_tool({"gc"}, {.home = link, .env = {"TAVRIN_GC_GRACE=0"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to do\n");
    EXPECT_EQ(engine_state(kept), "running");

    std::string stray = a.new_name("stray");
    r = run_tool({"create", "--name", stray, "--no-wait"}, {.home = base.path + "//second/"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove(second + "/boxes/" + stray + ".json");
    const std::string removal = "{\"container\":\"tavrin-" + stray + "\",\"action\":\"remove\"}\n";
    r = run_tool({"doctor"}, {.home = second});
    EXPECT_NE(r.out.find("tavrin-" + stray), std::string::npos) << r.out;
    r = run_tool({"gc", "--dry-run"}, {.home = second, .env = {"TAVRIN_GC_GRACE=0"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, removal);
    EXPECT_EQ(engine_state(stray), "running");
    r = run_tool({"gc"}, {.home = second, .env = {"TAVRIN_GC_GRACE=0"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, removal);
    EXPECT_EQ(engine_state(stray), "missing");
    EXPECT_EQ(engine_state(kept), "running");
}

// A state folder path through a file ("base/afile/../h") names no folder the
// system would open, though taking ".." out by its words gives base/h:
// every command that reads the state folder refuses it, naming the file,
// whether the path is absolute, relative, through a link to the file, or the
// file itself; doctor fails its state directory line with those words. None
// lists, judges or removes base/h's container that has no record (what gc
// would take), and create makes nothing.
TEST_F(SharedEngine, AHomeThroughAFileIsRefusedNamingTheFile) {
    temp_dir base;
    std::string h = base.path + "/h", file = base.path + "/afile";
    fs::create_directory(h);
    spit(file, "not a folder\n");
    fs::create_symlink(file, base.path + "/flink");
    std::string stray = a.new_name("stray");
    auto r = run_tool({"create", "--name", stray, "--no-wait"}, {.home = h});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove(h + "/boxes/" + stray + ".json");
    std::string fresh = a.new_name("fresh");
    const std::string named = fs::canonical(file).string();

    for (const std::string& home :
         {file + "/../h", std::string("afile/../h"), base.path + "/flink/../h", file}) {
        for (const Words& args : {Words{"ls"}, Words{"gc", "--dry-run"}, Words{"doctor"}, Words{"gc"},
                                  Words{"create", "--name", fresh, "--no-wait"}, Words{"--json", "usage"}}) {
            SCOPED_TRACE(home + " " + args.front() + " " + args.back());
            r = run_tool(args, {.home = home, .env = {"TAVRIN_GC_GRACE=0"}, .cwd = base.path});
            const std::string message = "the state folder '" + home + "' cannot be used: '" + named + "' is not a folder";
            EXPECT_EQ(r.status, 1);
            if (args.front() == "doctor") {
                EXPECT_NE(r.out.find("fail   state directory  " + message + "\n"), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find("box containers"), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find(stray), std::string::npos) << r.out;
                EXPECT_EQ(r.err, "tavrin: 1 check(s) failed\n");
                continue;
            }
            EXPECT_EQ(r.err, "tavrin: error error: " + message + "\n");
            EXPECT_EQ(r.out, args.front() == "--json"
                                 ? "{\"error\":{\"code\":\"error\",\"message\":\"" + message + "\"}}\n"
                                 : "");
        }
    }
    EXPECT_EQ(engine_state(stray), "running");
    EXPECT_EQ(engine_state(fresh), "missing");
    EXPECT_EQ(slurp(file), "not a folder\n");
    r = run_tool({"version"}, {.home = file + "/../h"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A snapshot's image is its folder's: another folder's save under the same
// name, and its import of that image, refuse naming the folder; a record of
// another folder that names the image (left from before) neither removes it
// nor makes a box from it; the owner's snapshot still gives its own files.
TEST_F(SharedEngine, SnapshotImagesStayInTheirFolder) {
    std::string in_a = make_box(a, "sa");
    std::string in_b = b.new_name("sb");
    auto r = b.tavrin({"create", "--name", in_b, "--no-wait"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string snap = a.take_snapshot(in_a);
    std::string image = snap_session::snapshot_image(snap);
    const std::string held = "the image '" + image + "' belongs to the state folder " + folder(a);

    r = b.tavrin({"snapshot", "save", in_b, "--name", snap});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: saving " + in_b + " as " + snap + "\ntavrin: error error: could not save the snapshot: " +
                         held + "; choose another name\n");
    EXPECT_EQ(engine({"image", "inspect", "--format", "{{index .Config.Labels \"tavrin.home\"}}", image}).out,
              folder(a) + "\n");
    r = b.tavrin({"snapshot", "import", image, "--name", b.new_snapshot("imp")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not import: " + held + "\n");

    // B's own record of that name, as one left from before would be.
    spit(b.home.path + "/snapshots/" + snap + ".json",
         boost::json::serialize(Snapshot{snap, image, in_b, 1000, ""}.to_json()));
    std::string never = b.new_name("never");
    r = b.tavrin({"create", "--name", never, "--snapshot", snap, "--no-wait"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: snapshot '" + snap + "': " + held + "\n");
    EXPECT_EQ(engine_state(never), "missing");
    r = b.tavrin({"snapshot", "restore", in_b, "--snapshot", snap, "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: snapshot '" + snap + "': " + held + "; nothing was changed\n");
    r = b.tavrin({"snapshot", "rm", snap, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tavrin: image '" + image + "' kept: it belongs to the state folder " + folder(a) + "\n");

    std::string copy = a.new_name("copy");
    r = a.tavrin({"create", "--name", copy, "--snapshot", snap, "--no-wait"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = a.tavrin({"exec", copy, "--", "cat", "/data/home/f"});
    EXPECT_EQ(r.out, "kept\n");
}

}  // namespace
}  // namespace tavrin::test
