// Background jobs in real boxes: starting them, reading their state, logs
// and exit status, ending them with everything they started, ids that never
// collide, and records that follow a renamed box.
#include "boxes/box_session.h"
#include "exec/box_fixture.h"

#include "exec/jobs.h"
#include "store/records.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class Jobs : public shared_box_test {
protected:
    static void SetUpTestSuite() { make_shared_box("jobs"); }

    std::string start(const Words& command, const Words& flags = {}) {
        Words args{"exec", box, "--background"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.emplace_back("--");
        args.insert(args.end(), command.begin(), command.end());
        auto r = tavrin(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return first_line(r.out);
    }
    // The in-box processes whose command line holds `marker`, zombies aside.
    std::string live(const std::string& marker) {
        return shared_->sh("ps -o pid,stat,args | grep -v grep | grep '" + marker +
                           "' | grep -v ' Z ' || true")
            .out;
    }
};

TEST_F(Jobs, StartAnswersListStatesLogsAndWait) {
    std::string done = start({"echo out; echo err >&2; exit 3"});
    auto json = tavrin({"--json", "exec", box, "--background", "--stream", "--", "sleep", "600"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = boost::json::parse(json.out).as_object();
    std::string running = std::string(doc["jobId"].as_string());
    EXPECT_GT(doc["pid"].as_int64(), 0);
    std::string lost = start({"true"}, {"--cwd", "/no/such/dir"});
    for (const auto& id : {done, running, lost}) EXPECT_TRUE(valid_job_id(id)) << id;

    auto waited = tavrin({"jobs", "wait", box, done});
    EXPECT_EQ(waited.status, 3);
    EXPECT_EQ(waited.out, "job " + done + " exited 3\n");
    waited = tavrin({"--json", "jobs", "wait", box, done});
    EXPECT_EQ(waited.status, 0);
    EXPECT_EQ(waited.out, "{\"exitCode\":3}\n");
    auto logs = tavrin({"jobs", "logs", box, done});
    EXPECT_EQ(logs.status, 0);
    EXPECT_EQ(logs.out, "out\nerr\n");

    auto ls = tavrin({"jobs", "list", box});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(first_line(ls.out).substr(0, 4), "JOB ");
    for (const auto& [id, state] : std::vector<std::pair<std::string, std::string>>{
             {done, "exited(3)"}, {running, "running"}, {lost, "lost"}}) {
        auto at = ls.out.find(id + " ");
        ASSERT_NE(at, std::string::npos) << ls.out;
        EXPECT_EQ(ls.out.substr(ls.out.find_first_not_of(' ', at + id.size()), state.size()), state);
    }
    auto ls_json = tavrin({"--json", "jobs", "ls", box});
    auto arr = boost::json::parse(ls_json.out).as_array();
    ASSERT_EQ(arr.size(), 3u);
    // Newest first, to the second: jobs started within one second (a fast
    // engine starts all three in one) come in no fixed order.
    for (size_t i = 1; i < arr.size(); ++i)
        EXPECT_GE(Job::from_json(arr[i - 1]).started_at, Job::from_json(arr[i]).started_at);
    Job newest = Job::from_json(arr[0]);
    if (newest.started_at > Job::from_json(arr[1]).started_at) EXPECT_EQ(newest.id, lost);
    for (const auto& v : arr) {
        Job j = Job::from_json(v);
        if (j.id == lost) EXPECT_EQ(j.pid, 0);
        if (j.id == running) EXPECT_EQ(j.command, "sleep 600");
    }

    auto limited = tavrin({"jobs", "wait", box, running, "--timeout", "2s"});
    EXPECT_EQ(limited.status, 124);
    EXPECT_EQ(limited.err, "tavrin: error timeout: timed out waiting for job " + running + "\n");
    // Jobs leave no history entry.
    EXPECT_FALSE(std::filesystem::exists(home.path + "/history/" + box + ".jsonl"));
    tavrin({"jobs", "kill", box, running});
}

TEST_F(Jobs, KillEndsTheWholeJob) {
    std::string id = start({"sleep 301; echo after"});
    ASSERT_FALSE(live("sleep 301").empty());
    auto k = tavrin({"jobs", "kill", box, id});
    EXPECT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(k.out, "signalled job " + id + "\n");
    auto w = tavrin({"jobs", "wait", box, id, "--timeout", "20s"});
    EXPECT_EQ(w.out, "job " + id + " exited 143\n");
    EXPECT_TRUE(wait_until([&] { return live("sleep 301").empty(); }, 30000)) << live("sleep 301");
    EXPECT_EQ(tavrin({"jobs", "logs", box, id}).out, "");

    auto gone = tavrin({"jobs", "kill", box, "j1"});
    EXPECT_EQ(gone.status, 4);
    EXPECT_EQ(gone.err, "tavrin: error not_found: no pid for job 'j1'\n");
}

TEST_F(Jobs, FiveStartsAtOnceGetFiveIdsAndEachRunsOnce) {
    std::vector<std::future<tool_result>> starts;
    for (int i = 0; i < 5; ++i)
        starts.push_back(std::async(std::launch::async, [this, i] {
            return tavrin({"exec", box, "--background", "--", "echo " + std::to_string(i) +
                                                              " >> /data/home/five.txt"});
        }));
    std::set<std::string> ids;
    for (auto& f : starts) {
        auto r = f.get();
        EXPECT_EQ(r.status, 0) << r.err;
        ids.insert(first_line(r.out));
    }
    EXPECT_EQ(ids.size(), 5u);
    for (const auto& id : ids) EXPECT_EQ(tavrin({"jobs", "wait", box, id}).status, 0);
    auto lines = shared_->sh("sort /data/home/five.txt; rm -f /data/home/five.txt").out;
    EXPECT_EQ(lines, "0\n1\n2\n3\n4\n");
    auto ls = tavrin({"--json", "jobs", "ls", box});
    EXPECT_EQ(boost::json::parse(ls.out).as_array().size(), 5u);

    // A hand-made record whose id could name another path is never listed.
    Job bad;
    bad.id = "../j1";
    bad.box = box;
    spit(home.path + "/jobs/" + box + "/evil.json", boost::json::serialize(bad.to_json()));
    EXPECT_EQ(boost::json::parse(tavrin({"--json", "jobs", "ls", box}).out).as_array().size(), 5u);
}

TEST_F(Jobs, GateAndWords) {
    struct Case {
        Words args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"jobs"}, 2, "tavrin: missing jobs subcommand (ls|logs|wait|kill)\nrun `tavrin help` for usage\n"},
        {{"jobs", "ls"}, 2, "tavrin: missing box name\nrun `tavrin help` for usage\n"},
        {{"jobs", "frob", "nosuch-box"}, 4, "tavrin: error not_found: no such box 'nosuch-box'\n"},
        {{"jobs", "frob", "BOX"}, 2, "tavrin: unknown jobs subcommand 'frob'\nrun `tavrin help` for usage\n"},
        {{"jobs", "wait", "BOX"}, 2, "tavrin: missing job id\nrun `tavrin help` for usage\n"},
        {{"jobs", "logs", "BOX", "x1"}, 4, "tavrin: error not_found: bad job id 'x1'\n"},
        {{"jobs", "wait", "BOX", "j1", "--timeout", "soon"}, 2, "tavrin: bad --timeout 'soon'\nrun `tavrin help` for usage\n"},
        {{"jobs", "kill", "BOX", "j1", "--signal", "term"}, 2,
         "tavrin: bad --signal 'term' (e.g. TERM, KILL, 9)\nrun `tavrin help` for usage\n"},
    };
    for (const auto& c : cases) {
        Words args = c.args;
        for (auto& w : args)
            if (w == "BOX") w = box;
        auto r = tavrin(args);
        EXPECT_EQ(r.status, c.status) << args[1];
        EXPECT_EQ(r.err, c.err);
    }
    auto empty = tavrin({"jobs", "ls", box});
    EXPECT_EQ(empty.out, "no background jobs in " + box + "\n");
    EXPECT_EQ(tavrin({"--json", "jobs", "ls", box}).out, "[]\n");
}

// Without setsid in the box the job's shell still ends with the kill of its
// process, and `jobs` reads its status as before.
TEST(JobsWithoutSetsid, KillStillEndsTheJobsShell) {
    TAVRIN_REQUIRE_TESTENV();
    live_box b("jobsnoset");
    ASSERT_TRUE(b.made) << b.error;
    b.sh("rm -f /bin/setsid /usr/bin/setsid");
    temp_dir home;
    save_record(home.path, record_for(b.name));
    auto tavrin = [&](Words args) { return run_tool(args, {.home = home.path, .timeout_ms = 60000}); };
    auto started = tavrin({"exec", b.name, "--background", "--", "sleep", "302"});
    ASSERT_EQ(started.status, 0) << started.err;
    std::string id = first_line(started.out);
    EXPECT_EQ(tavrin({"jobs", "kill", b.name, id}).status, 0);
    auto w = tavrin({"jobs", "wait", b.name, id, "--timeout", "20s"});
    EXPECT_EQ(w.out, "job " + id + " exited 143\n");
}

TEST(JobsRename, ARenamedBoxKeepsItsJobs) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string a = s.new_name("jobren"), b = s.new_name("jobren");
    ASSERT_EQ(s.tavrin({"create", "--name", a}).status, 0);
    auto started = s.tavrin({"exec", a, "--background", "--", "true"});
    ASSERT_EQ(started.status, 0) << started.err;
    std::string id = first_line(started.out);
    ASSERT_EQ(s.tavrin({"rename", a, b}).status, 0);
    auto ls = s.tavrin({"jobs", "ls", b});
    EXPECT_NE(ls.out.find(id), std::string::npos) << ls.out;
    EXPECT_EQ(s.tavrin({"jobs", "wait", b, id}).out, "job " + id + " exited 0\n");
}

}  // namespace
}  // namespace tavrin::test
