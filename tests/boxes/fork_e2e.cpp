// fork and clone on the real engine: the copies' names, what a copy takes
// from its source and what it does not, the counts refused before anything
// is committed, and a source left exactly as it was.
#include "files/snapshot_session.h"

#include "boxes/gated_engine.h"

#include "engine/state.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace tavrin::test {
namespace {

namespace json = boost::json;

struct Fork : ::testing::Test {
    snap_session s;

    void SetUp() override { TAVRIN_REQUIRE_TESTENV(); }

    // A box name the tool makes from this test's own (its container is
    // removed at the end).
    std::string adopt(std::string name) {
        s.names.push_back(name);
        return name;
    }
};

TEST_F(Fork, ACopyTakesTheFilesSettingsAndCurrentSecretsButNoPortsOrLimits) {
    ASSERT_EQ(s.tavrin({"secrets", "set", "TOK"}, {.input = "old-value\n"}).status, 0);
    std::string box = s.make_box("src", {"--env", "A=x y", "--meta", "team=web", "--secrets", "TOK,NOT_STORED",
                                         "--auto-suspend", "10m", "--delete-after", "1h", "--publish",
                                         "8080:" + std::to_string(free_port())});
    BoxConfig rec = s.record(box);
    rec.max_run_secs = 600;
    s.save(rec);
    std::string source_record = slurp(s.record_path(box));
    in_box(box, "echo from-source > /data/home/f");
    ASSERT_EQ(s.tavrin({"secrets", "set", "TOK"}, {.input = "new-value\n"}).status, 0);
    std::string copy = adopt(box + "-copy");

    auto r = s.tavrin({"fork", box});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created " + copy + " from " + box + "\n");
    std::string image = s.fork_image_of(copy);

    BoxConfig c = s.record(copy);
    EXPECT_EQ(c.template_, "default");
    // The temporary name is gone; the image stays for the copy.
    EXPECT_TRUE(s.fork_images(box).empty());
    EXPECT_TRUE(c.image.starts_with("tavrin-fork-")) << c.image;
    EXPECT_FALSE(image_present(c.image));
    EXPECT_EQ(c.env, (TextMap{{"A", "x y"}}));
    EXPECT_EQ(c.meta, (TextMap{{"team", "web"}}));
    EXPECT_EQ(c.secrets, (std::vector<std::string>{"TOK", "NOT_STORED"}));
    EXPECT_EQ(c.auto_suspend_secs, 600);
    EXPECT_TRUE(c.ports.empty());
    EXPECT_EQ(c.delete_at, 0);
    EXPECT_EQ(c.max_run_secs, 0);
    EXPECT_EQ(c.setup_exit, -1);
    // Inside: the source's files, its own name, the current secret value.
    EXPECT_EQ(in_box(copy, "cat /data/home/f; echo \"$TAVRIN_BOX|$A|$TOK\"; hostname"),
              "from-source\n" + copy + "|x y|new-value\n" + copy);
    EXPECT_EQ(slurp(s.record_path(box)), source_record);
    EXPECT_EQ(engine_state(box), "running");

    // The fork's image, still there while the copy uses it, holds the
    // secret's name and never its value.
    std::vector<std::string> env = image_env(image);
    EXPECT_NE(std::find(env.begin(), env.end(), "TOK="), env.end());
    for (const auto& e : env) EXPECT_EQ(e.find("value"), std::string::npos) << e;

    // A second fork with the default name commits, then finds the name taken;
    // its own image goes, the first one's stays.
    r = s.tavrin({"clone", box});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: box '" + copy + "' already exists\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(s.fork_images(box).empty());
    EXPECT_TRUE(image_present(image));
}

TEST_F(Fork, CountsAndNames) {
    std::string box = s.make_box("many");
    auto r = s.tavrin({"fork", box, "--count", "0b11"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    std::vector<std::string> copies;
    for (int i = 1; i <= 3; ++i) {
        std::string copy = adopt(box + "-" + std::to_string(i));
        copies.push_back(copy);
        expected += "created " + copy + " from " + box + "\n";
        EXPECT_TRUE(s.has_record(copy));
        if (i == 1) s.fork_image_of(copy);
    }
    for (const auto& [copy, state] : engine_states(copies)) EXPECT_EQ(state, "running") << copy;
    EXPECT_EQ(r.out, expected);

    // A stem for several copies, in JSON: one array, in order.
    std::string stem = unique_name("web");
    r = s.tavrin({"--json", "fork", box, "--name", "ignored", "--name", stem, "--count", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    json::value doc = json::parse(r.out);
    ASSERT_EQ(doc.as_array().size(), 2u);
    for (int i = 0; i < 2; ++i) {
        std::string copy = adopt(stem + "-" + std::to_string(i + 1));
        EXPECT_EQ(doc.as_array()[i], json::parse(slurp(s.record_path(copy))));
    }
    s.fork_image_of(stem + "-1");

    // One copy with --name takes the name itself; JSON is still an array.
    std::string named = s.new_name("named");
    r = s.tavrin({"--json", "fork", box, "--name", named});
    ASSERT_EQ(r.status, 0) << r.err;
    s.fork_image_of(named);
    EXPECT_EQ(r.out, "[" + slurp(s.record_path(named)) + "]\n");
    EXPECT_FALSE(s.has_record(box + "-copy"));
}

TEST_F(Fork, BadCountsAreRefusedBeforeAnythingIsCommitted) {
    std::string box = s.make_box("bad");
    struct Case {
        std::string count, message;
    };
    const Case cases[] = {
        {"0", "--count is 1 to 5"},        {"6", "--count is 1 to 5"},
        {"-1", "--count is 1 to 5"},       {"0x80000000", "bad --count '0x80000000'"},
        {"abc", "bad --count 'abc'"},      {"1__0", "bad --count '1__0'"},
        {" 2", "bad --count ' 2'"},        {"", "bad --count ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        auto r = s.tavrin({"fork", box, "--count", c.count});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tavrin: " + c.message + "\nrun `tavrin help` for usage\n");
    }
    EXPECT_TRUE(s.fork_images(box).empty());

    auto r = s.tavrin({"fork", "nosuch-box"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such box 'nosuch-box'\n");
    ASSERT_EQ(engine({"rm", "-f", "-v", "tavrin-" + box}).status, 0);
    r = s.tavrin({"fork", box, "--count", "9"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: " + no_container_reason(box) + "\n");
}

// Every copy's name is checked before the commit: a taken or bad one refuses
// the whole fork, and nothing is made.
TEST_F(Fork, ATakenCopyNameRefusesTheForkBeforeAnythingIsMade) {
    std::string box = s.make_box("names");
    std::string stem = unique_name("fx");
    s.save(new_box_config(stem + "-2", "default", "img"));
    struct Case {
        Words args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"fork", box, "--name", stem, "--count", "3"}, 1,
         "tavrin: error error: box '" + stem + "-2' already exists\n"},
        {{"fork", box, "--name", "Up", "--count", "2"}, 2,
         "tavrin: bad box name 'Up-1' (lowercase letters, digits, - and _, at most 40)\n"
         "run `tavrin help` for usage\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[3]);
        auto r = s.tavrin(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    for (const std::string& copy : {stem + "-1", stem + "-3"}) {
        EXPECT_FALSE(s.has_record(copy)) << copy;
        EXPECT_EQ(engine_state(adopt(copy)), "missing");
    }
    EXPECT_TRUE(s.fork_images(box).empty());
}

// The engine first on PATH, refusing a call of a verb when one of its words
// is the one the test named for that verb ("stub: refused", status 1); every
// other call goes on to the engine next on `next_path`.
struct refusing_engine {
    temp_dir dir;
    std::string path;  // "PATH=..." for a run of the tool through it

    explicit refusing_engine(const std::string& next_path) {
        std::string script = dir.path + "/" + engine_name();
        spit(script, "#!/bin/sh\n"
                     "f='" + dir.path + "/'\"$1\".refused\n"
                     "if [ -s \"$f\" ]; then word=$(cat \"$f\")\n"
                     "  for w in \"$@\"; do [ \"$w\" = \"$word\" ] && echo 'stub: refused' >&2 && exit 1; done\n"
                     "fi\n"
                     "PATH='" + next_path + "'; export PATH\n"
                     "exec " + engine_name() + " \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        path = "PATH=" + dir.path + ":" + next_path;
    }
    // The calls of `verb` naming the box's container are refused ("" for none).
    void refuse(const std::string& verb, const std::string& box) const {
        spit(dir.path + "/" + verb + ".refused", box.empty() ? "" : "tavrin-" + box);
    }
};

const char* const kKeptWarning = "kept the copies whose containers could not be removed: ";

// After a fork of `box` stopped short: the second copy is gone, and so is the
// first unless it was `kept` (record and running container), in which case
// `rm` takes it away. No fork image keeps a name.
void expect_only_kept(const snap_session& s, const std::string& box, const std::string& first,
                      const std::string& second, bool kept) {
    EXPECT_EQ(s.has_record(first), kept);
    EXPECT_EQ(engine_state(first), kept ? "running" : "missing");
    EXPECT_FALSE(s.has_record(second));
    EXPECT_EQ(engine_state(second), "missing");
    EXPECT_TRUE(snap_session::fork_images(box).empty());
    if (!kept) return;
    auto rm = s.tavrin({"rm", first, "--yes"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_EQ(engine_state(first), "missing");
}

// A fork that fails on its second copy takes the first away; when the engine
// will not remove that copy's container, the copy keeps its record and the
// fork names it, so `rm` can take it away later.
TEST_F(Fork, AFailedForkKeepsTheRecordOfACopyWhoseContainerWouldNotGo) {
    std::string box = s.make_box("kept");
    refusing_engine stub(std::getenv("PATH"));
    for (bool removable : {true, false}) {
        SCOPED_TRACE(removable ? "removable" : "not removable");
        std::string stem = unique_name("fk");
        std::string first = adopt(stem + "-1"), second = adopt(stem + "-2");
        stub.refuse("run", second);
        stub.refuse("rm", removable ? "" : first);
        auto r = s.tavrin({"fork", box, "--name", stem, "--count", "2"}, {.env = {stub.path}});
        EXPECT_EQ(r.status, 75);
        std::string err = "tavrin: error retryable: the container runtime could not start the box: stub: refused";
        if (!removable) err += "; " + (kKeptWarning + first) + " (remove them with `tavrin rm NAME`)";
        EXPECT_EQ(r.err, err + "\n");
        EXPECT_EQ(r.out, "");
        expect_only_kept(s, box, first, second, !removable);
    }
}

// A fork ended by a signal while it makes its second copy takes the first
// away too: no copy, record or fork image is left; a copy whose container the
// engine will not remove keeps its record, and a warning names it.
TEST_F(Fork, AnInterruptedForkTakesItsCopiesAway) {
    gated_engine gate;
    ASSERT_TRUE(gate.ready);
    refusing_engine stub(gate.through(s.home.path).env.at(0).substr(5));
    std::string box = s.make_box("intr");
    for (bool removable : {true, false}) {
        SCOPED_TRACE(removable ? "removable" : "not removable");
        std::string stem = unique_name("ft");
        std::string first = adopt(stem + "-1"), second = adopt(stem + "-2");
        stub.refuse("rm", removable ? "" : first);
        gate.close("run", 1);
        bg_run fork(s, stem, {"fork", box, "--name", stem, "--count", "2"},
                    {.home = s.home.path, .env = {stub.path}});
        ASSERT_TRUE(wait_until([&] { return gate.waiting("run") || fork.tool->ended(); }, 300000));
        ASSERT_FALSE(fork.tool->ended()) << fork.err();
        EXPECT_TRUE(s.has_record(first));
        ::kill(fork.tool->pid(), SIGTERM);
        gate.lift("run");
        ASSERT_TRUE(fork.finish());
        EXPECT_EQ(fork.tool->result().signal, SIGTERM) << fork.err();
        std::string warning = "tavrin: warning: " + (kKeptWarning + first) + " (remove them with `tavrin rm NAME`)\n";
        EXPECT_EQ(fork.err().find(warning) != std::string::npos, !removable) << fork.err();
        expect_only_kept(s, box, first, second, !removable);
    }
}

// A gc pass with no grace beside a fork: while the fork makes its copy, the
// copy's container has no record yet, and gc, whose removal the engine
// holds, would take it for a leftover. gc leaves it to the creation that
// makes it; the fork says "created" and the copy runs with its record.
TEST_F(Fork, AGcPassBesideAForkNeverTakesACopyInTheMaking) {
    gated_engine fork_gate, gc_gate;
    ASSERT_TRUE(fork_gate.ready && gc_gate.ready);
    std::string box = s.make_box("fgc");
    std::string copy = adopt(unique_name("fgcc"));
    fork_gate.close("exec");
    bg_run fork(s, "fork", {"fork", box, "--name", copy}, fork_gate.through(s.home.path));
    ASSERT_TRUE(wait_until([&] { return fork_gate.waiting("exec") || fork.tool->ended(); }, 300000));
    ASSERT_FALSE(fork.tool->ended()) << fork.err();
    ASSERT_NE(engine_state(copy), "missing");
    ASSERT_FALSE(s.has_record(copy));

    gc_gate.close("rm");
    tool_options o = gc_gate.through(s.home.path);
    o.env.push_back("TAVRIN_GC_GRACE=0");
    bg_run gc(s, "gc", {"--json", "gc"}, o);
    // gc has judged the copy: it waits for the copy's lock, or at the engine
    // to remove it.
    std::string lock = s.home.path + "/leases/" + copy;
    ASSERT_TRUE(wait_until(
        [&] { return gc_gate.waiting("rm") || holds_open(gc.tool->pid(), lock) || gc.tool->ended(); }, 300000));
    fork_gate.lift("exec");
    ASSERT_TRUE(fork.finish());
    gc_gate.lift("rm");
    ASSERT_TRUE(gc.finish());

    EXPECT_EQ(fork.status(), 0) << fork.err();
    EXPECT_EQ(fork.out(), "created " + copy + " from " + box + "\n");
    EXPECT_EQ(gc.status(), 0) << gc.err();
    EXPECT_EQ(gc.out().find("remove"), std::string::npos) << gc.out();
    EXPECT_EQ(engine_state(copy), "running");
    EXPECT_TRUE(s.has_record(copy));
    auto files = s.tavrin({"exec", copy, "--", "true"});
    EXPECT_EQ(files.status, 0) << files.err;
}

// A copy whose container another hand removed while the fork made the next
// one is no copy made: the fork fails as a set, says "created" of none, and
// leaves neither copy nor record of either.
TEST_F(Fork, ACopyWhoseContainerWentBeforeTheEndFailsTheFork) {
    gated_engine gate;
    ASSERT_TRUE(gate.ready);
    std::string box = s.make_box("fgone");
    std::string stem = unique_name("fg");
    std::string first = adopt(stem + "-1"), second = adopt(stem + "-2");
    gate.close("run", 1);
    bg_run fork(s, stem, {"fork", box, "--name", stem, "--count", "2"}, gate.through(s.home.path));
    ASSERT_TRUE(wait_until([&] { return gate.waiting("run") || fork.tool->ended(); }, 300000));
    ASSERT_FALSE(fork.tool->ended()) << fork.err();
    ASSERT_TRUE(s.has_record(first));
    ASSERT_EQ(engine({"rm", "-f", "tavrin-" + first}).status, 0);
    gate.lift("run");
    ASSERT_TRUE(fork.finish());

    EXPECT_EQ(fork.status(), 1) << fork.err();
    EXPECT_EQ(fork.out(), "");
    EXPECT_EQ(fork.err(), "tavrin: error error: could not copy the box: the container of copy '" + first + "' is gone\n");
    for (const std::string& name : {first, second}) {
        EXPECT_EQ(engine_state(name), "missing") << name;
        EXPECT_FALSE(s.has_record(name)) << name;
    }
    EXPECT_EQ(engine_state(box), "running");
}

TEST_F(Fork, AStoppedSourceStaysStopped) {
    std::string box = s.make_box("stopped");
    in_box(box, "echo kept > /data/home/f");
    ASSERT_EQ(s.tavrin({"stop", box}).status, 0);
    std::string record = slurp(s.record_path(box));
    std::string copy = s.new_name("stopped-copy");
    auto r = s.tavrin({"fork", box, "--name", copy});
    ASSERT_EQ(r.status, 0) << r.err;
    s.fork_image_of(copy);
    EXPECT_EQ(engine_state(box), "exited");
    EXPECT_EQ(slurp(s.record_path(box)), record);
    EXPECT_EQ(in_box(copy, "cat /data/home/f"), "kept");
}

// A copy starts without its source's jobs, and so does a box made from a
// snapshot of it: none of their files, none listed, and an id of the source's
// is no job of the copy's, so the copy's own process that holds the source
// job's pid is never signalled.
TEST_F(Fork, ACopyAndABoxFromASnapshotStartWithoutTheSourcesJobs) {
    std::string box = s.make_box("jobsrc");
    // Pids the source uses before its job, so the job's pid is one the copy
    // has not reached yet.
    in_box(box, "i=0; while [ $i -lt 40 ]; do sleep 0 & i=$((i + 1)); done; wait");
    auto started = s.tavrin({"--json", "exec", box, "--background", "--", "sleep 300"});
    ASSERT_EQ(started.status, 0) << started.err;
    json::object doc = json::parse(started.out).as_object();
    std::string id(doc["jobId"].as_string());
    std::string pid = std::to_string(doc["pid"].as_int64());
    ASSERT_NE(pid, "0");

    std::string copy = s.new_name("jobcopy");
    auto r = s.tavrin({"fork", box, "--name", copy});
    ASSERT_EQ(r.status, 0) << r.err;
    s.fork_image_of(copy);
    EXPECT_EQ(in_box(copy, "ls -A /data/.tavrin/jobs 2>/dev/null | wc -l"), "0");
    // A process of the copy takes the pid the source's job has.
    std::string held = in_box(copy, "i=0; while [ $i -lt 5000 ]; do sleep 301 >/dev/null 2>&1 & p=$!; "
                                    "[ \"$p\" = " + pid + " ] && { echo $p; exit 0; }; kill $p; wait $p; "
                                    "i=$((i + 1)); done; echo none");
    ASSERT_EQ(held, pid);
    for (const Words& sub : {Words{"kill"}, Words{"wait"}, Words{"logs"}}) {
        auto j = s.tavrin({"jobs", sub[0], copy, id});
        EXPECT_EQ(j.status, 4) << sub[0];
        EXPECT_EQ(j.out, "") << sub[0];
        EXPECT_EQ(j.err, "tavrin: error not_found: no such job '" + id + "' in box '" + copy + "'\n") << sub[0];
    }
    EXPECT_EQ(in_box(copy, "kill -0 " + pid + " && echo alive"), "alive");
    EXPECT_EQ(s.tavrin({"--json", "jobs", "ls", copy}).out, "[]\n");

    std::string snapshot = s.take_snapshot(box);
    std::string from = s.new_name("jobsnap");
    auto made = s.tavrin({"create", "--name", from, "--snapshot", snapshot, "--no-wait"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(in_box(from, "ls -A /data/.tavrin/jobs 2>/dev/null | wc -l"), "0");
    EXPECT_EQ(s.tavrin({"--json", "jobs", "ls", from}).out, "[]\n");
    // The source's job is still its own.
    EXPECT_EQ(s.tavrin({"jobs", "kill", box, id}).status, 0);
}

}  // namespace
}  // namespace tavrin::test
