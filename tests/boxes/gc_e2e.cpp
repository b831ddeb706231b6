// gc as a user runs it, e.g. from cron: first the engine commands and the
// faults of a stand-in engine (exact calls, a removal or pause the engine
// refuses, a record that cannot be written), then one state directory of real
// boxes, each due for a different rule or for none. Times sit far from every
// boundary, since the wall clock moves between setting them and the run.
#include "boxes/box_session.h"

#include "engine/stub_engine.h"
#include "store/records.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kLongAgo = 100000;  // seconds: far past every limit used here

std::string action_line(const std::string& box, const std::string& action) {
    return R"({"box":")" + box + R"(","action":")" + action + "\"}\n";
}

// The look at a box's container (its state, and whose it is) before gc
// pauses or removes it.
std::vector<std::string> inspect_call(const std::string& box) { return state_inspect(box); }

// The one listing of containers a pass makes, for the boxes' states and the
// sweep of containers no record names alike (docker's form: the stand-in is
// docker).
const std::vector<std::string> kListing{
    "ps", "-a", "--no-trunc", "--format",
    "{{.ID}}\t{{.Names}}\t{{.State}}\t{{.CreatedAt}}\t{{.Label \"tavrin.home\"}}\t{{.Label \"tavrin.managed\"}}\t"
    "{{.Label \"tavrin-name\"}}"};

// docker's listing of the given boxes' containers in the given states, made
// before the tool's labels (so each counts as this folder's, and none is a
// leftover to sweep).
std::string listing_of(const std::vector<std::pair<std::string, std::string>>& boxes) {
    std::string out;
    for (const auto& [box, state] : boxes)
        out += "id" + box + "\ttavrin-" + box + "\t" + state + "\t2026-12-16 02:35:39 +0000 UTC\t\t\n";
    return out;
}

// Each call as its verb and the container it names ("ps" names none).
std::vector<std::string> call_summary(const std::vector<Words>& calls) {
    std::vector<std::string> out;
    for (const Words& call : calls) {
        std::string line = call.empty() ? "" : call[0];
        for (const std::string& word : call)
            if (word.starts_with("tavrin-")) {
                line += " " + word.substr(7);
                break;
            }
        out.push_back(line);
    }
    return out;
}

// A state directory of records only, against a stand-in engine.
// The engine calls a pass made for the boxes: the listings of its sweep for
// images killed commands left (asked by this state directory's label) are
// left out; its one listing of containers serves the boxes too.
std::vector<Words> calls_for_boxes(const StubEngine& stub, const std::string& home) {
    std::vector<Words> calls;
    for (Words& call : stub.calls()) {
        bool sweep = std::find(call.begin(), call.end(), "label=tavrin.home=" + home) != call.end();
        if (!sweep) calls.push_back(std::move(call));
    }
    return calls;
}

struct GcStub : ::testing::Test {
    StubEngine stub;
    temp_dir home;

    // A record with no limit due at all.
    BoxConfig quiet(const std::string& prefix) {
        BoxConfig box = new_box_config(unique_name(prefix), "default", "img");
        box.auto_suspend_secs = 0;
        box.last_used_at = 1;
        box.running_since = now_secs();
        return box;
    }
    void save(const BoxConfig& box) const { save_record(home.path, box); }
    std::vector<Words> box_calls() const { return calls_for_boxes(stub, home.path); }
    // A quiet record listed in the place `created_at` gives it, changed by
    // `change`, saved.
    template <class Change>
    BoxConfig saved(const std::string& prefix, int64_t created_at, Change change) {
        BoxConfig box = quiet(prefix);
        box.created_at = created_at;
        change(box);
        save(box);
        return box;
    }
    std::string record_text(const BoxConfig& box) const { return slurp(box_record_path(home.path, box.name)); }
    tool_result tavrin(const Words& args) const { return run_tool(args, {.home = home.path, .timeout_ms = 30000}); }
    // A gc pass started in the background over `box` (saved first), once it
    // waits for the engine's slow answer to `verb`, the listing ("ps") or the
    // state read under the box's lock ("inspect"); both say "running".
    // Output in gc.out and gc.err. None when it never got that far.
    std::unique_ptr<background_tool> gc_waiting_on_the_engine(const BoxConfig& box,
                                                               const std::string& verb = "inspect") {
        save(box);
        stub.answer("ps", 0, listing_of({{box.name, "running"}}));
        stub.answer("inspect", 0, "running\n");
        stub.delay(verb, "4");
        auto gc = std::make_unique<background_tool>(Words{"gc"}, tool_options{.home = home.path},
                                                    home.path + "/gc.out", home.path + "/gc.err");
        auto asked = [&] {
            for (const Words& call : box_calls())
                if (!call.empty() && call[0] == verb) return true;
            return false;
        };
        if (!wait_until(asked, 300000)) return nullptr;
        return gc;
    }
};

TEST_F(GcStub, TheEngineIsAskedOnlyForTheIdleRule) {
    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to do\n");
    r = tavrin({"gc", "--json"});
    EXPECT_EQ(r.out, "[]\n");

    // Unused for ages, but without an idle limit: not even a state read,
    // only the one listing of containers every pass makes.
    BoxConfig unlimited = quiet("nolim");
    save(unlimited);
    stub.clear_calls();
    r = tavrin({"gc"});
    EXPECT_EQ(r.out, "nothing to do\n");
    EXPECT_EQ(box_calls(), std::vector<Words>{kListing});

    // With one, the states are listed, in a dry run too, which asks nothing
    // more of the engine; nothing is paused.
    BoxConfig idle = quiet("idle");
    idle.auto_suspend_secs = 60;
    idle.created_at = unlimited.created_at + 1;
    save(idle);
    stub.answer("ps", 0, listing_of({{idle.name, "running"}}));
    stub.clear_calls();
    r = tavrin({"gc", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, action_line(idle.name, "auto-pause"));
    EXPECT_EQ(box_calls(), std::vector<Words>{kListing});

    // --keep takes a value and changes nothing; without one it is refused.
    stub.clear_calls();
    r = tavrin({"gc", "--dry-run", "--keep", "3"});
    EXPECT_EQ(r.out, action_line(idle.name, "auto-pause"));
    r = tavrin({"gc", "--keep"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box_calls().size(), 1u);  // the dry run's listing only
}

// What docker says when its service is gone, and what every command that
// needs the engine then fails with.
const std::string kEngineSays = "Cannot connect to the Docker daemon at unix:///nonexistent. Is the docker daemon running?";
const std::string kSilent =
    "the container runtime is not answering (" + kEngineSays + "); check it with `tavrin doctor`";

// The stand-in engine answers nothing at all, as a docker whose service is
// gone.
void silence(StubEngine& stub) {
    for (const char* verb : {"ps", "inspect", "info", "stats", "rm", "pause", "images", "image-inspect"})
        stub.answer(verb, 1, "", kEngineSays + "\n");
}

std::string error_document(const std::string& message) {
    return R"({"error":{"code":"error","message":")" + message + "\"}}\n";
}

// An expired box whose container the engine did not remove is never
// reported as deleted: it keeps its record, the pass says why, and with
// nothing else done it fails (as every command fails on a silent engine);
// the next pass tries again. A container already gone is a removal done.
TEST_F(GcStub, AnExpiredBoxIsReportedOnlyOnceItsContainerIsGone) {
    BoxConfig expired = quiet("exp");
    expired.delete_at = now_secs() - kLongAgo;
    save(expired);
    std::string before = record_text(expired);
    const std::string skipped = "tavrin: gc skipped box '" + expired.name + "': ";
    struct Case {
        const char* what;
        std::function<void(StubEngine&)> engine;
        std::string warning, failure;  // no failure: the box went
    };
    const Case cases[] = {
        {"refused",
         [](StubEngine& e) {
             e.answer("rm", 1, "", "  Error: boom \n");
             e.answer("inspect", 0, "running\n");
         },
         skipped + "could not remove the container: Error: boom\n", "gc could not look at 1 box(es); nothing was done"},
        {"engine silent", silence, skipped + kSilent + "\n", kSilent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StubEngine engine;
        c.engine(engine);
        auto r = tavrin({"gc"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.warning + "tavrin: error error: " + c.failure + "\n");
        EXPECT_EQ(record_text(expired), before);
        r = tavrin({"gc", "--json"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, error_document(c.failure));
        EXPECT_EQ(record_text(expired), before);
    }

    // The engine has no such container: the box is gone, record and all.
    StubEngine engine;
    engine.answer("rm", 1, "", "Error: No such container: tavrin-" + expired.name + "\n");
    engine.answer("inspect", 1, "", "Error: No such container: tavrin-" + expired.name + "\n");
    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, action_line(expired.name, "delete"));
    EXPECT_FALSE(std::filesystem::exists(box_record_path(home.path, expired.name)));
}

// With an engine that does not answer, a pass never says "nothing to do":
// its sweep for what killed commands left could not look either.
TEST_F(GcStub, AnEngineThatDoesNotAnswerFailsAPassWithNothingDue) {
    silence(stub);
    save(quiet("calm"));
    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrin: error error: " + kSilent + "\n");
    r = tavrin({"gc", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_document(kSilent));
}

// An expired box whose restore was killed part way and could not be put
// right (the engine does not say which containers it has) goes as rm takes
// it: the restore's containers and its record with it.
TEST_F(GcStub, AnExpiredBoxTakesTheContainersOfAnUnfinishedRestore) {
    BoxConfig expired = quiet("swp");
    expired.delete_at = now_secs() - kLongAgo;
    save(expired);
    const std::string c = "tavrin-" + expired.name;
    const std::string intent = home.path + "/intents/swap-" + expired.name + ".json";
    std::filesystem::create_directories(home.path + "/intents");
    spit(intent, R"({"box":")" + expired.name + R"(","fresh":")" + c + R"(.new-1","aside":")" + c +
                     R"(.old-1","oldWasRunning":true,"phase":"swapping"})");
    stub.answer("inspect", 1, "", "Error: the store is being repaired\n");

    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, action_line(expired.name, "delete"));
    std::vector<Words> calls = box_calls();
    for (const std::string& name : {c, c + ".new-1", c + ".old-1"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), Words{"rm", "-f", "-v", name}), calls.end()) << name;
    EXPECT_FALSE(std::filesystem::exists(intent));
    EXPECT_FALSE(std::filesystem::exists(box_record_path(home.path, expired.name)));
}

TEST_F(GcStub, AFailedPauseReportsNothingAndSkipsTheIdleTest) {
    BoxConfig box = quiet("mr");
    box.max_run_secs = 60;
    box.running_since = now_secs() - kLongAgo;
    box.auto_suspend_secs = 60;  // due for idleness as well
    save(box);
    std::string before = record_text(box);
    stub.answer("pause", 125, "", "Error: cannot pause\n");
    stub.answer("inspect", 0, "running\n");

    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to do\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box_calls(), (std::vector<Words>{kListing, inspect_call(box.name), {"pause", "tavrin-" + box.name}}));
    EXPECT_EQ(record_text(box), before);
}

// Paused without the mark, the box would look paused by the user, and no
// command would wake it: it is left running, and the pass says why.
TEST_F(GcStub, ABoxWhoseRecordCannotBeWrittenIsNotPaused) {
    BoxConfig box = quiet("ro");
    box.max_run_secs = 60;
    box.running_since = now_secs() - kLongAgo;
    save(box);
    std::string before = record_text(box);
    frozen_dir frozen(home.path + "/boxes");
    if (!frozen.frozen) GTEST_SKIP() << "no immutable folders on this file system";

    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("tavrin: gc skipped box '" + box.name + "': could not write "), std::string::npos) << r.err;
    for (const Words& call : box_calls()) EXPECT_NE(call[0], "pause");
    EXPECT_EQ(record_text(box), before);
}

TEST_F(GcStub, AUseStampedWhileTheEngineAnswersCounts) {
    // While the pass lists the containers, or reads the box's state again
    // under its lock: a command used the box meanwhile. A use stamped before
    // the box's turn costs it no further engine call.
    struct Row {
        const char* verb;
        std::vector<Words> calls;  // with the box's name for "B"
    };
    const Row rows[] = {
        {"ps", {kListing}},
        {"inspect", {kListing, inspect_call("B")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.verb);
        stub.clear_calls();
        std::filesystem::remove(stub.dir() + "/ps.delay");
        std::filesystem::remove(stub.dir() + "/inspect.delay");
        BoxConfig box = quiet("late");
        box.auto_suspend_secs = 60;
        box.last_used_at = now_secs() - kLongAgo;
        std::unique_ptr<background_tool> gc = gc_waiting_on_the_engine(box, row.verb);
        ASSERT_TRUE(gc);
        box.last_used_at = now_secs();
        save(box);
        ASSERT_TRUE(wait_until([&] { return gc->ended(); }, 300000));
        EXPECT_EQ(gc->result().status, 0) << slurp(home.path + "/gc.err");
        EXPECT_EQ(slurp(home.path + "/gc.out"), "nothing to do\n");
        std::vector<Words> want = row.calls;
        for (Words& call : want)
            for (std::string& word : call)
                if (word == "tavrin-B") word = "tavrin-" + box.name;
        EXPECT_EQ(box_calls(), want);
        std::filesystem::remove(box_record_path(home.path, box.name));
    }
}

TEST_F(GcStub, OnlyOnePassRunsAtATime) {
    BoxConfig idle = quiet("one");
    idle.auto_suspend_secs = 60;
    std::unique_ptr<background_tool> first = gc_waiting_on_the_engine(idle);
    ASSERT_TRUE(first);

    // Cron's next run while the first waits on the engine: it ends at once.
    auto second = run_tool({"gc"}, {.home = home.path, .timeout_ms = 30000});
    EXPECT_EQ(second.status, 75);
    EXPECT_EQ(second.err, "tavrin: error retryable: another gc is running\n");
    EXPECT_EQ(second.out, "");
    // A dry run changes nothing and may look meanwhile.
    auto dry = run_tool({"gc", "--dry-run"}, {.home = home.path, .timeout_ms = 30000});
    EXPECT_EQ(dry.status, 0) << dry.err;

    ASSERT_TRUE(wait_until([&] { return first->ended(); }, 300000));
    EXPECT_EQ(first->result().status, 0);
    EXPECT_EQ(slurp(home.path + "/gc.out"), action_line(idle.name, "auto-pause"));
}

TEST_F(GcStub, AnEngineThatDoesNotAnswerSkipsTheBoxAndThePassGoesOn) {
    BoxConfig hung = saved("hung", 10, [](BoxConfig& b) {
        b.max_run_secs = 60;
        b.running_since = now_secs() - kLongAgo;
    });
    BoxConfig expired = saved("gone", 20, [](BoxConfig& b) { b.delete_at = now_secs() - kLongAgo; });
    std::string before = record_text(hung);
    stub.delay("pause", "300");

    auto started = std::chrono::steady_clock::now();
    auto r = run_tool({"gc"}, {.home = home.path, .env = {"TAVRIN_GC_ENGINE_TIMEOUT=1"}});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, std::chrono::seconds(40));
    EXPECT_EQ(r.out, action_line(expired.name, "delete"));
    EXPECT_EQ(r.err, "tavrin: gc skipped box '" + hung.name + "': the docker CLI did not answer within 1 s\n");
    // The pause may yet happen: the box stays marked as paused by gc, so the
    // command that finds it paused wakes it. Nothing else changed.
    BoxConfig marked = BoxConfig::from_json(boost::json::parse(before));
    marked.paused_by = "auto";
    EXPECT_EQ(record_text(hung), boost::json::serialize(marked.to_json()));
    EXPECT_FALSE(std::filesystem::exists(box_record_path(home.path, expired.name)));
}

TEST_F(GcStub, AListingThatDoesNotComeSkipsOnlyTheBoxesThatWouldBeDue) {
    BoxConfig idle = saved("idle", 10, [](BoxConfig& b) {
        b.auto_suspend_secs = 60;
        b.last_used_at = now_secs() - kLongAgo;
    });
    // Its limit is far off: nothing to say of it.
    saved("fresh", 20, [](BoxConfig& b) {
        b.auto_suspend_secs = 1800;
        b.last_used_at = now_secs();
    });
    BoxConfig expired = saved("gone", 30, [](BoxConfig& b) { b.delete_at = now_secs() - kLongAgo; });
    stub.delay("ps", "300");

    auto r = run_tool({"gc"}, {.home = home.path, .env = {"TAVRIN_GC_ENGINE_TIMEOUT=1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, action_line(expired.name, "delete"));
    // The sweep for what killed commands left lists with "ps" too.
    EXPECT_EQ(r.err, "tavrin: gc skipped box '" + idle.name + "': the docker CLI did not answer within 1 s\n"
                     "tavrin: gc could not look for leftover containers and images: the docker CLI did not "
                     "answer within 1 s\n");
    EXPECT_EQ(call_summary(box_calls()),
              (std::vector<std::string>{"ps", "inspect " + expired.name, "rm " + expired.name}));
}

// An engine that gives no state at all (its service gone): gc names the
// boxes it could not judge and fails as the commands that need the engine
// do, never saying "nothing to do"; the listings say why every state is
// unknown, and a command that needs the box fails with what the engine
// says, never as if the box were stopped.
TEST_F(GcStub, AnEngineWithoutStatesIsSaidSo) {
    BoxConfig idle = saved("idle", 10, [](BoxConfig& b) {
        b.auto_suspend_secs = 60;
        b.last_used_at = now_secs() - kLongAgo;
    });
    silence(stub);
    const std::string& silent = kSilent;

    for (const Words& args : {Words{"gc"}, Words{"gc", "--dry-run"}}) {
        SCOPED_TRACE(args.back());
        auto r = tavrin(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tavrin: gc skipped box '" + idle.name + "': " + silent + "\ntavrin: error error: " + silent + "\n");
    }
    struct Case {
        Words args;
        int status;
        std::string err;
    };
    const std::string listing_note = "tavrin: every state shown is unknown: " + silent + "\n";
    const Case cases[] = {
        {{"ls"}, 0, listing_note},
        {{"get", idle.name}, 0, listing_note},
        {{"usage"}, 0, listing_note},
        {{"exec", idle.name, "--", "true"}, 1, "tavrin: error error: " + silent + "\n"},
        {{"ps", idle.name}, 1, "tavrin: error error: " + silent + "\n"},
        {{"metrics", idle.name}, 1, "tavrin: error error: " + silent + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = tavrin(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// A dry run says exactly what the pass then does, from the pass's one
// listing of containers: a lost box past its run-time limit (the container
// under its name is another folder's) is left alone by both, with the same
// line on standard error; a container of this folder that no record names
// is listed by both. The listing is asked once by each, whatever is due.
TEST_F(GcStub, ADryRunListsExactlyWhatThePassDoes) {
    BoxConfig lost = saved("lost", 10, [](BoxConfig& b) {
        b.max_run_secs = 60;
        b.running_since = now_secs() - kLongAgo;
    });
    const std::string other = "/srv/another-folder";
    const std::string left = unique_name("left");
    const std::string here = std::filesystem::canonical(home.path).string();
    stub.answer("ps", 0,
                "0e1057\ttavrin-" + lost.name + "\trunning\t2020-01-01 00:00:00 +0000 UTC\t" + other + "\t1\n"
                "1ef7\ttavrin-" + left + "\texited\t2020-01-01 00:00:00 +0000 UTC\t" + here + "\t1\n");
    stub.answer("inspect", 0, "running\t0e1057\timg\t{\"tavrin.managed\":\"1\",\"tavrin.home\":\"" + other + "\"}\n");
    const std::string alone =
        "tavrin: gc left box '" + lost.name + "' alone: a container named 'tavrin-" + lost.name +
        "' belongs to the state folder " + other + "\n";
    const std::string removed = R"({"container":"tavrin-)" + left + R"(","action":"remove"})" "\n";

    auto dry = tavrin({"gc", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, removed);
    EXPECT_EQ(dry.err, alone);
    EXPECT_EQ(box_calls(), std::vector<Words>{kListing});

    // The pass looks at the container by its ID again, before and under
    // the locks, right before it removes it.
    stub.clear_calls();
    stub.forget_call_answers();
    const std::string by_id = "/tavrin-" + left + "\texited\t1ef7\timg\t{\"tavrin.managed\":\"1\",\"tavrin-name\":\"" +
                              left + "\",\"tavrin.home\":\"" + here + "\"}\n";
    stub.answer_call("inspect", 2, 0, by_id);
    stub.answer_call("inspect", 3, 0, by_id);
    auto run = tavrin({"gc"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, dry.out);
    EXPECT_EQ(run.err, alone);
    EXPECT_EQ(call_summary(box_calls()),
              (std::vector<std::string>{"ps", "inspect " + lost.name, "inspect", "inspect", "rm"}));
}

TEST_F(GcStub, UnreadableRecordsAreReportedOnceAndTheOthersActedOn) {
    BoxConfig expired = quiet("ok");
    expired.delete_at = now_secs() - kLongAgo;
    save(expired);
    // Numbers where the record keeps decimal strings, as a hand edit leaves.
    std::string bad_path = home.path + "/boxes/bad.json";
    spit(bad_path, R"({"name":"bad","template":"default","image":"img","created_at":5})");
    auto r = tavrin({"gc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, action_line(expired.name, "delete"));
    EXPECT_EQ(r.err, "tavrin: skipping unreadable record '" + bad_path +
                         "': Int64::from_json: expected a string such as \"5\" (Int64 is encoded as a string to avoid precision loss)\n");
}

// A pass over many boxes costs one listing plus the reads and actions of the
// few it acts on; the job probe runs only in a box with job records that is
// otherwise due. Both engines' listing forms.
TEST(GcCalls, OneListingAndPerBoxCallsOnlyForTheBoxesActedOn) {
    for (const std::string engine : {"docker", "podman"}) {
        SCOPED_TRACE(engine);
        StubEngine stub(engine);
        temp_dir home;
        int64_t now = now_secs();
        int64_t created = 1000;
        std::vector<std::pair<std::string, std::string>> listed;  // name, state
        auto make = [&](const std::string& prefix, const std::string& state, auto change) {
            BoxConfig box = new_box_config(unique_name(prefix), "default", "img");
            box.created_at = ++created;
            box.auto_suspend_secs = 1800;
            box.last_used_at = now;
            box.running_since = now;
            change(box);
            save_record(home.path, box);
            if (!state.empty()) listed.emplace_back(box.name, state);
            return box.name;
        };
        auto idle = [&](BoxConfig& b) { b.last_used_at = now - kLongAgo; };
        auto with_jobs = [&](const std::string& box) {
            spit(home.path + "/jobs/" + box + "/j1.json",
                 R"({"id":"j1","box":")" + box + R"(","command":"sleep 9","started_at":"1","pid":7})");
        };
        for (int i = 0; i < 40; ++i) make("busy", "running", [](BoxConfig&) {});
        std::string busy_jobs = make("busyj", "running", [](BoxConfig&) {});
        with_jobs(busy_jobs);
        std::string idle_box = make("idle", "running", idle);
        std::string idle_jobs = make("idlej", "running", idle);
        with_jobs(idle_jobs);
        make("paused", "paused", idle);
        make("stopped", "exited", idle);
        make("nocont", "", idle);
        make("nolimit", "running", [&](BoxConfig& b) {
            b.auto_suspend_secs = 0;
            b.last_used_at = 1;
        });
        std::string expired = make("exp", "running", [&](BoxConfig& b) { b.delete_at = now - kLongAgo; });
        std::string ran_out = make("mr", "running", [&](BoxConfig& b) {
            b.max_run_secs = 60;
            b.running_since = now - kLongAgo;
        });
        for (int i = 0; i < 40; ++i) make("late", "running", [](BoxConfig&) {});

        std::string listing;
        if (engine == "podman") {
            boost::json::array items;
            for (const auto& [name, state] : listed)
                items.push_back(boost::json::object{
                    {"Id", "id-" + name}, {"Names", boost::json::array{"tavrin-" + name}}, {"State", state}});
            listing = boost::json::serialize(items);
        } else {
            listing = listing_of(listed);
        }
        stub.answer("ps", 0, listing);
        stub.answer("inspect", 0, "running\n");
        stub.answer("exec", 0, "");  // no job of the box runs

        std::string report = action_line(idle_box, "auto-pause") + action_line(idle_jobs, "auto-pause") +
                             action_line(expired, "delete") + action_line(ran_out, "max-run");
        auto r = run_tool({"gc", "--dry-run"}, {.home = home.path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, report);
        // The job probe is the one look into a box a dry run takes: without
        // it the dry run would report a pause that a running job prevents.
        EXPECT_EQ(call_summary(calls_for_boxes(stub, home.path)), (std::vector<std::string>{"ps", "exec " + idle_jobs}));

        stub.clear_calls();
        r = run_tool({"gc"}, {.home = home.path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, report);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(call_summary(calls_for_boxes(stub, home.path)),
                  (std::vector<std::string>{"ps", "inspect " + idle_box, "pause " + idle_box,
                                            "inspect " + idle_jobs, "exec " + idle_jobs, "pause " + idle_jobs,
                                            "inspect " + expired, "rm " + expired, "inspect " + ran_out,
                                            "pause " + ran_out}));
    }
}

// ---------------------------------------------------------------- real engine

// True while the process runs (a zombie counts as gone).
bool process_running(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(GcLive, EachRuleOnRealBoxes) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    // Made in one order, listed in another (by created_at).
    std::string expiring = s.new_name("gcexp"), max_run = s.new_name("gcmr"), user_paused = s.new_name("gcup"),
                idle = s.new_name("gcidle"), stopped = s.new_name("gcst");
    for (const auto& n : {expiring, max_run, user_paused, idle, stopped}) {
        auto r = s.tavrin({"create", "--name", n, "--no-wait"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    auto r = s.tavrin({"port", "publish", expiring, "8080"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string port_record = s.home.path + "/ports/" + expiring + "-8080.json";
    PortForward forward = PortForward::from_json(boost::json::parse(slurp(port_record)));
    struct KillForwarder {
        int pid;
        ~KillForwarder() {
            if (process_running(pid)) ::kill(pid, SIGKILL);
        }
    } kill_forwarder{forward.pid};
    ASSERT_TRUE(process_running(forward.pid));
    ASSERT_EQ(s.tavrin({"pause", user_paused}).status, 0);
    ASSERT_EQ(s.tavrin({"stop", stopped}).status, 0);

    int64_t now = now_secs();
    auto edit = [&](const std::string& name, int64_t created_at, auto change) {
        BoxConfig box = s.record(name);
        box.created_at = created_at;
        box.auto_suspend_secs = 60;
        box.last_used_at = now - kLongAgo;  // idle for ages: every box
        change(box);
        s.save(box);
    };
    edit(idle, 10, [](BoxConfig&) {});
    edit(max_run, 20, [&](BoxConfig& b) {
        b.max_run_secs = 60;
        b.running_since = now - kLongAgo;
    });
    edit(expiring, 30, [&](BoxConfig& b) { b.delete_at = now - kLongAgo; });
    edit(user_paused, 40, [](BoxConfig&) {});
    edit(stopped, 50, [](BoxConfig&) {});
    const int64_t idle_since = s.record(idle).running_since;

    auto snapshot = [&] {
        std::string all;
        for (const auto& [n, state] : engine_states(s.names))
            all += (s.has_record(n) ? slurp(s.record_path(n)) : "-") + state + "\n";
        return all;
    };

    // A dry run reports what a run would do, and changes nothing.
    std::string before = snapshot();
    r = s.tavrin({"gc", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, action_line(idle, "auto-pause") + action_line(max_run, "max-run") +
                         action_line(expiring, "delete"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(process_running(forward.pid));
    EXPECT_TRUE(std::filesystem::exists(port_record));

    r = s.tavrin({"gc", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(boost::json::parse(r.out),
              boost::json::parse(R"([{"box":")" + idle + R"(","action":"auto-pause"},{"box":")" + max_run +
                                 R"(","action":"max-run"},{"box":")" + expiring + R"(","action":"delete"}])"));

    // gc has returned: every container is as it left it, so one listing tells.
    auto states = engine_states(s.names);
    // Idle: paused by housekeeping, its clock kept.
    EXPECT_EQ(states[idle], "paused");
    EXPECT_EQ(s.record(idle).paused_by, "auto");
    EXPECT_EQ(s.record(idle).running_since, idle_since);
    // Run-time limit: paused, its clock stopped.
    EXPECT_EQ(states[max_run], "paused");
    EXPECT_EQ(s.record(max_run).paused_by, "auto");
    EXPECT_EQ(s.record(max_run).running_since, 0);
    // Expired: forwarder, port record, box record and container all gone.
    EXPECT_TRUE(wait_until([&] { return !process_running(forward.pid); }, 30000));
    EXPECT_FALSE(std::filesystem::exists(port_record));
    EXPECT_FALSE(s.has_record(expiring));
    EXPECT_EQ(states[expiring], "missing");
    // Paused by the user, or stopped: left alone.
    EXPECT_EQ(states[user_paused], "paused");
    EXPECT_EQ(s.record(user_paused).paused_by, "user");
    EXPECT_EQ(states[stopped], "exited");

    // Nothing is due any more.
    r = s.tavrin({"gc"});
    EXPECT_EQ(r.out, "nothing to do\n");
}

// The record's last use set far back, once the command that stamped it at
// its start has done so: the clock moved on, as a long command lets it.
void stamp_idle(const box_session& s, const std::string& box, int64_t stamped_after) {
    ASSERT_TRUE(wait_until([&] { return s.record(box).last_used_at >= stamped_after; }, 300000));
    BoxConfig rec = s.record(box);
    rec.last_used_at = now_secs() - kLongAgo;
    s.save(rec);
}

// What gc reports once the box's idle limit, cut to 2 s, has passed since
// its last use; the limit is set back to 10 minutes after.
std::string gc_once_idle(const box_session& s, const std::string& box) {
    BoxConfig rec = s.record(box);
    rec.auto_suspend_secs = 2;
    s.save(rec);
    std::string out;
    wait_until(
        [&] {
            out = s.tavrin({"gc"}).out;
            return out != "nothing to do\n";
        },
        300000);
    rec = s.record(box);
    rec.auto_suspend_secs = 600;
    s.save(rec);
    return out;
}

bool has_lease(const box_session& s, const std::string& box) {
    std::string dir = s.home.path + "/leases/" + box;
    if (!std::filesystem::exists(dir)) return false;
    return !std::filesystem::is_empty(dir);
}

TEST(GcLive, ABoxInUseIsNeverPausedForIdleness) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string box = s.new_name("gcuse");
    ASSERT_EQ(s.tavrin({"create", "--name", box, "--no-wait", "--auto-suspend", "1m"}).status, 0);

    // A command runs in the box past its idle limit.
    int64_t start = now_secs();
    std::string out_path = s.home.path + "/exec.out", err_path = s.home.path + "/exec.err";
    background_tool exec({"exec", box, "--", "sh", "-c", "sleep 5; echo ok"}, {.home = s.home.path}, out_path,
                         err_path);
    ASSERT_TRUE(wait_until([&] { return has_lease(s, box); }, 300000));
    stamp_idle(s, box, start);
    auto r = s.tavrin({"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to do\n");
    EXPECT_EQ(engine_state(box), "running");

    // It finishes unfrozen; its end counts as the last use, and its lease goes.
    ASSERT_TRUE(wait_until([&] { return exec.ended(); }, 300000));
    EXPECT_EQ(exec.result().status, 0) << slurp(err_path);
    EXPECT_EQ(slurp(out_path), "ok\n");
    EXPECT_GE(s.record(box).last_used_at, start + 4);
    EXPECT_FALSE(has_lease(s, box));

    // A running background job keeps the box in use too, until it ends.
    r = s.tavrin({"exec", box, "--background", "--", "sleep 100000"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string job = trimmed(r.out);
    stamp_idle(s, box, start);
    r = s.tavrin({"gc"});
    EXPECT_EQ(r.out, "nothing to do\n") << r.err;
    EXPECT_EQ(engine_state(box), "running");
    ASSERT_EQ(s.tavrin({"jobs", "kill", box, job}).status, 0);
    ASSERT_TRUE(wait_until(
        [&] { return s.tavrin({"jobs", "ls", box}).out.find("running") == std::string::npos; }, 300000));

    // The job's end was the last use: idle only once the limit has passed
    // since then, and then it is paused.
    stamp_idle(s, box, 0);
    r = s.tavrin({"gc"});
    EXPECT_EQ(r.out, "nothing to do\n") << r.err;
    EXPECT_EQ(gc_once_idle(s, box), action_line(box, "auto-pause"));
    EXPECT_EQ(engine_state(box), "paused");
}

TEST(GcLive, AnUnreadableRecordIsReportedNotLost) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string good = s.new_name("gcok");
    ASSERT_EQ(s.tavrin({"create", "--name", good, "--no-wait"}).status, 0);
    std::string bad = s.new_name("gcbad");
    ASSERT_EQ(s.tavrin({"create", "--name", bad, "--no-wait"}).status, 0);
    std::string text = slurp(s.record_path(bad));
    std::string key = R"("created_at":")";
    size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find('"', at + key.size());
    text.replace(at, end - at + 1, R"("created_at":5)");
    spit(s.record_path(bad), text);
    std::string line = "tavrin: skipping unreadable record '" + s.record_path(bad) + "': ";

    for (const Words& cmd : {Words{"ls"}, Words{"ls", "--json"}, Words{"usage"}, Words{"gc", "--dry-run"}}) {
        auto r = s.tavrin(cmd);
        EXPECT_EQ(r.status, 0) << cmd[0] << ": " << r.err;
        EXPECT_TRUE(r.err.starts_with(line)) << cmd[0] << ": " << r.err;
        EXPECT_EQ(r.err.find(line, 1), std::string::npos) << cmd[0] << ": reported twice";
        if (cmd[0] == "ls") { EXPECT_NE(r.out.find(good), std::string::npos); }
    }
    auto r = s.tavrin({"get", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("tavrin: error error: the record of box '" + bad + "' is unreadable: '" + s.record_path(bad) + "': "))
        << r.err;
}

// The three ways a background job ends: by itself (its exit file is written),
// or killed from inside the box, every process at once or its script alone.
// A job whose process has gone without an exit file is lost at once: wait
// ends, kill says it ended, and the box counts as idle from the job's end.
// A background job that ends one way or another: whether it is lost, what
// wait and kill say, and that the box's idle time counts from the job's end.
// One box per way, so each stays well inside a test's time on a busy machine.
struct JobEnd {
    const char* what;
    const char* job;
    const char* kill;  // run in the box; JOB stands for the job's id
    bool lost;
};

void check_job_end(const JobEnd& way) {
    box_session s;
    std::string box = s.new_name("gclost");
    ASSERT_EQ(s.tavrin({"create", "--name", box, "--no-wait", "--auto-suspend", "10m"}).status, 0);
    {
        SCOPED_TRACE(way.what);
        auto r = s.tavrin({"exec", box, "--background", "--", way.job});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string job = trimmed(r.out);
        auto status_of = [&] {
            std::string ls = s.tavrin({"jobs", "ls", box}).out;
            size_t at = ls.find(job + " ");
            if (at == std::string::npos) return std::string("-");
            size_t from = ls.find_first_not_of(' ', at + job.size());
            return ls.substr(from, ls.find(' ', from) - from);
        };
        if (*way.kill) {
            std::string kill = way.kill;
            if (size_t at = kill.find("JOB"); at != std::string::npos) kill.replace(at, 3, job);
            r = s.tavrin({"exec", box, "--", "sh", "-c", kill});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        if (std::string(way.what) == "its script alone") {
            // Still running, and counted as a use of the box.
            EXPECT_EQ(status_of(), "running");
            stamp_idle(s, box, 0);
            r = s.tavrin({"gc"});
            EXPECT_EQ(r.out, "nothing to do\n") << r.err;
            r = s.tavrin({"jobs", "kill", box, job});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        std::string want = way.lost ? "lost" : "exited(3)";
        EXPECT_TRUE(wait_until([&] { return status_of() == want; }, 30000)) << status_of();
        r = s.tavrin({"jobs", "wait", box, job});
        if (way.lost) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("job " + job + " is lost"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 3) << r.err;
        }
        r = s.tavrin({"jobs", "kill", box, job});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("job " + job + " has already ended"), std::string::npos) << r.err;

        // Unused for ages by the record, but its job ended moments ago.
        stamp_idle(s, box, 0);
        r = s.tavrin({"gc"});
        EXPECT_EQ(r.out, "nothing to do\n") << r.err;
        EXPECT_EQ(engine_state(box), "running");
        // Once the limit has passed since that end, it is paused; the next
        // command resumes it.
        EXPECT_EQ(gc_once_idle(s, box), action_line(box, "auto-pause"));
        EXPECT_EQ(engine_state(box), "paused");
    }
}

TEST(GcLive, AJobThatEndsByItselfIsNotLostAndTheBoxIdlesFromItsEnd) {
    TAVRIN_REQUIRE_TESTENV();
    check_job_end({"ends by itself", "sleep 1; exit 3", "", false});
}

// Every process of the box but its init, its keep-alive and the killing
// shell: the job goes with no exit file, and the init reaps what is left.
TEST(GcLive, AJobKilledWithEveryOtherProcessIsLostAndTheBoxIdlesFromItsEnd) {
    TAVRIN_REQUIRE_TESTENV();
    check_job_end({"every other process", "sleep 100000",
                   "for d in /proc/[0-9]*; do p=${d#/proc/}; [ \"$p\" = 1 ] || [ \"$p\" = $$ ] || "
                   "grep -qs 2147483647 $d/cmdline || kill -9 \"$p\" 2>/dev/null; done; true",
                   true});
}

// The job's script alone: its process runs on, adopted by the box's first
// process, and is a job that runs until it is ended.
TEST(GcLive, AJobWhoseScriptAloneIsKilledRunsOnUntilItEnds) {
    TAVRIN_REQUIRE_TESTENV();
    check_job_end({"its script alone", "sleep 100000",
                   "for d in /proc/[0-9]*; do grep -qs '/JOB[.]sh' $d/cmdline && kill -9 ${d#/proc/}; done; true",
                   true});
}

}  // namespace
}  // namespace tavrin::test
