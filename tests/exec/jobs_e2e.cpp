// Background jobs in real boxes: starting them, reading their state, logs
// and exit status, ending them with everything they started, ids that never
// collide, and records that follow a renamed box.
#include "boxes/box_session.h"
#include "boxes/gated_engine.h"
#include "exec/box_fixture.h"

#include "engine/stub_engine.h"
#include "exec/jobs.h"
#include "store/records.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The lock of a state folder, held as another command holds it while it
// changes a record there.
struct held_folder_lock {
    int fd = -1;
    explicit held_folder_lock(const std::string& dir) {
        std::filesystem::create_directories(dir);
        fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << dir;
        if (fd >= 0) {
            EXPECT_EQ(::flock(fd, LOCK_EX), 0) << dir;
        }
    }
    ~held_folder_lock() {
        if (fd >= 0) ::close(fd);
    }
    held_folder_lock(const held_folder_lock&) = delete;
    held_folder_lock& operator=(const held_folder_lock&) = delete;
};

// The machine's engine behind a stand-in first on PATH that counts its calls
// (one line each, the verb), for the env of a run of the tool.
struct counted_engine {
    temp_dir dir;
    std::string path_env;
    counted_engine() {
        std::string script = dir.path + "/" + engine_name();
        spit(script, "#!/bin/sh\necho \"$1\" >> '" + dir.path + "/calls'\nexec '" + engine_program() + "' \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        const char* current = std::getenv("PATH");
        path_env = "PATH=" + dir.path + ":" + (current ? current : "");
    }
    size_t calls() const {
        std::string text = std::filesystem::exists(dir.path + "/calls") ? slurp(dir.path + "/calls") : "";
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    void clear() { std::filesystem::remove(dir.path + "/calls"); }
};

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
    if (newest.started_at > Job::from_json(arr[1]).started_at) { EXPECT_EQ(newest.id, lost); }
    for (const auto& v : arr) {
        Job j = Job::from_json(v);
        if (j.id == lost) {
            EXPECT_EQ(j.pid, 0);
        }
        if (j.id == running) {
            EXPECT_EQ(j.command, "sleep 600");
        }
    }

    auto limited = tavrin({"jobs", "wait", box, running, "--timeout", "2s"});
    EXPECT_EQ(limited.status, 124);
    EXPECT_EQ(limited.err, "tavrin: error timeout: timed out waiting for job " + running + "\n");
    // Jobs leave no history entry.
    EXPECT_FALSE(std::filesystem::exists(home.path + "/history/" + box + ".jsonl"));
    tavrin({"jobs", "kill", box, running});
}

// A follow shows the log from its start and ends once the job has ended and
// its last output is shown, whether the job ends while it is followed or
// had ended before; a job without a log or a record ends it too. A job id
// that never was is not found, followed or not.
TEST_F(Jobs, FollowEndsWhenTheJobEnds) {
    std::string ended = start({"echo done"});
    std::string lost = start({"true"}, {"--cwd", "/no/such/dir"});
    std::string running = start({"echo first; sleep 2; printf last; exit 3"});
    ASSERT_EQ(tavrin({"jobs", "wait", box, ended}).status, 0);
    struct Case {
        std::string id;
        Words flags;
        int status;
        std::string out, err;
    };
    // Longer than any id the tool hands out, so no job of another test has it.
    const std::string never = "j1234567890";
    const std::string unknown = "tavrin: error not_found: no such job '" + never + "' in box '" + box + "'\n";
    const Case cases[] = {
        {running, {"--follow"}, 0, "first\nlast", ""},
        {ended, {"--follow"}, 0, "done\n", ""},
        {lost, {"--follow"}, 1, "", "tavrin: error error: job " + lost + " has ended without a log\n"},
        {never, {"--follow"}, 4, "", unknown},
        {never, {}, 4, "", unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + (c.flags.empty() ? "" : " " + c.flags[0]));
        Words args{"jobs", "logs", box, c.id};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = tavrin(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A follow is one run in the box however much the job writes: it keeps up
// with a job writing tens of MB a second, gives every byte, and ends with the
// job; a follow of the same log once finished is one run too, with the same
// bytes as plain `jobs logs`.
TEST_F(Jobs, FollowIsOneRunForAFastWriterAndALargeLog) {
    const int pieces = 30;  // about 1 MB each, 50 ms apart
    std::string id = start({"i=0; while [ $i -lt " + std::to_string(pieces) +
                            " ]; do head -c 999996 /dev/zero; printf '\\n%02d\\n' $i; sleep 0.05; i=$((i+1)); done"});
    counted_engine counted;
    auto follow = run_tool({"jobs", "logs", box, id, "-f"}, {.home = home.path, .env = {counted.path_env}});
    EXPECT_EQ(follow.status, 0) << follow.err;
    EXPECT_EQ(follow.out.size(), static_cast<size_t>(pieces) * 1000000);
    EXPECT_TRUE(follow.out.ends_with("\n29\n"));
    // The box's state, the container's start and the run itself.
    EXPECT_LE(counted.calls(), 4u);

    ASSERT_EQ(tavrin({"jobs", "wait", box, id}).status, 0);
    counted.clear();
    auto again = run_tool({"jobs", "logs", box, id, "--follow"}, {.home = home.path, .env = {counted.path_env}});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_LE(counted.calls(), 4u);
    auto plain = tavrin({"jobs", "logs", box, id});
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(again.out == plain.out && plain.out == follow.out);
}

// An interrupted follow ends at once and leaves nothing of its own running
// in the box.
TEST_F(Jobs, InterruptedFollowLeavesNothingInTheBox) {
    std::string id = start({"echo begun; sleep 302"});
    {
        started_tool follow({"jobs", "logs", box, id, "-f"}, {.home = home.path});
        ASSERT_TRUE(wait_until([&] { return follow.unread() > 0; }, 30000));
        follow.signal(SIGINT);
        ASSERT_TRUE(follow.wait(20000));
        EXPECT_EQ(follow.signal_of_end(), SIGINT);
    }
    // A look that was under way when the signal came ends by itself.
    const std::string log = "jobs/" + id + ".log";
    EXPECT_TRUE(wait_until([&] { return live(log).empty(); }, 20000)) << live(log);
    EXPECT_FALSE(live("sleep 302").empty());  // the job itself runs on
    EXPECT_EQ(tavrin({"jobs", "kill", box, id, "--signal", "KILL"}).status, 0);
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

    // An id the box never had is no job, as wait and logs say; one started
    // (its claim is there) whose script is there without a pid file is a job
    // without a pid.
    const std::string never = "j1234567890";
    auto gone = tavrin({"jobs", "kill", box, never});
    EXPECT_EQ(gone.status, 4);
    EXPECT_EQ(gone.err, "tavrin: error not_found: no such job '" + never + "' in box '" + box + "'\n");
    const std::string unstarted = "j1234567892";
    std::filesystem::create_directories(home.path + "/jobs/" + box);
    spit(home.path + "/jobs/" + box + "/" + unstarted + ".json", "");
    shared_->sh("mkdir -p /data/.tavrin/jobs && echo true > /data/.tavrin/jobs/" + unstarted + ".sh");
    auto no_pid = tavrin({"jobs", "kill", box, unstarted});
    EXPECT_EQ(no_pid.status, 4);
    EXPECT_EQ(no_pid.err, "tavrin: error not_found: no pid for job '" + unstarted + "'\n");
    shared_->sh("rm -f /data/.tavrin/jobs/" + unstarted + ".sh");
}

// A job starts with the default action for every signal, so the signal that
// `jobs kill` names is the one that ends it (a shell without job control
// would start a background command deaf to INT and QUIT).
TEST_F(Jobs, KillWithInterruptOrQuitEndsTheJob) {
    for (const auto& [signal, status] : {std::pair{"INT", 130}, std::pair{"QUIT", 131}}) {
        SCOPED_TRACE(signal);
        std::string id = start({"sleep 306"});
        auto k = tavrin({"jobs", "kill", box, id, "--signal", signal});
        EXPECT_EQ(k.status, 0) << k.err;
        auto w = tavrin({"jobs", "wait", box, id, "--timeout", "20s"});
        EXPECT_EQ(w.out, "job " + id + " exited " + std::to_string(status) + "\n") << w.err;
    }
    EXPECT_TRUE(live("sleep 306").empty()) << live("sleep 306");
}

// Starts need no lock of the box records: five at once all start while
// another command holds it.
TEST_F(Jobs, FiveStartsAtOnceGetFiveIdsAndEachRunsOnce) {
    held_folder_lock records(home.path + "/boxes");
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

// A job id that never was is not found (status 4) at once, with or without a
// limit, rather than waited for; an id known only by its files in the box
// (its record was never written) is still waited for.
TEST_F(Jobs, WaitOfAJobThatNeverWasIsNotFound) {
    // Longer than any id the tool hands out, so no job of another test has it.
    const std::string never = "j1234567890";
    for (const Words& flags : {Words{}, Words{"--timeout", "1h"}, Words{"--json"}}) {
        Words args{"jobs", "wait", box, never};
        args.insert(args.end(), flags.begin(), flags.end());
        auto r = tavrin(args);
        SCOPED_TRACE(flags.empty() ? "no flags" : flags[0]);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 4);
        std::string message = "no such job '" + never + "' in box '" + box + "'";
        if (flags == Words{"--json"})
            EXPECT_EQ(boost::json::parse(r.out).at("error").at("message").as_string(), message);
        else
            EXPECT_EQ(r.err, "tavrin: error not_found: " + message + "\n");
    }

    // Files of an id in the box that this state folder never started (a
    // snapshot or an older copy brings them) make no job: nothing of them is
    // read, and the process their pid file names is never signalled.
    const std::string foreign = "j1234567891";
    const std::string files = "/data/.tavrin/jobs/" + foreign;
    shared_->sh("mkdir -p /data/.tavrin/jobs && echo 'sleep 30' > " + files + ".sh && echo 6 > " + files +
                ".exit && echo 'foreign output' > " + files + ".log && sleep 306 >/dev/null 2>&1 & echo $! > " +
                files + ".pid");
    const std::string message = "tavrin: error not_found: no such job '" + foreign + "' in box '" + box + "'\n";
    for (const Words& sub : {Words{"wait"}, Words{"logs"}, Words{"logs", "--follow"}, Words{"kill"},
                             Words{"kill", "--signal", "KILL"}}) {
        Words args{"jobs", sub[0], box, foreign};
        args.insert(args.end(), sub.begin() + 1, sub.end());
        auto r = tavrin(args);
        SCOPED_TRACE(args[1] + (sub.size() > 1 ? " " + sub[1] : ""));
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message);
    }
    EXPECT_FALSE(live("sleep 306").empty());
    shared_->sh("pkill -f 'sleep 306'; rm -f " + files + ".*");
}

// A job that has ended is never signalled, even when its pid now names
// another process of the box.
TEST_F(Jobs, KillOfAnEndedJobSignalsNothing) {
    std::string id = start({"true"});
    ASSERT_EQ(tavrin({"jobs", "wait", box, id}).status, 0);
    // The pid comes back to another process, as it may after the job ended.
    shared_->sh("sleep 304 >/dev/null 2>&1 & echo $! > /data/.tavrin/jobs/" + id + ".pid");
    ASSERT_FALSE(live("sleep 304").empty());
    for (const Words& flags : {Words{}, Words{"--signal", "KILL"}}) {
        Words args{"jobs", "kill", box, id};
        args.insert(args.end(), flags.begin(), flags.end());
        auto k = tavrin(args);
        EXPECT_EQ(k.status, 1);
        EXPECT_EQ(k.out, "");
        EXPECT_EQ(k.err, "tavrin: error error: job " + id + " has already ended\n");
    }
    EXPECT_FALSE(live("sleep 304").empty());
    shared_->sh("pkill -f 'sleep 304' || true");
}

// The folder and the words reach the job as the same bytes, and a folder
// named like an option of cd is a folder.
TEST_F(Jobs, FolderAndWordsByteForByte) {
    // Made through printf escapes: an engine's own argv may not carry bytes
    // that are not UTF-8.
    ASSERT_EQ(shared_->sh("cd /data/home && mkdir -p -- -L \"$(printf 'd\\376')\" && "
                          "printf right > \"$(printf 'd\\376/a\\377.txt')\" && "
                          "printf wrong > 'd\\376/a .txt' 2>/dev/null; printf wrong > 'a .txt'; "
                          "printf right > \"$(printf 'a\\377.txt')\"")
                  .status,
              0);
    struct Case {
        Words flags, command;
        std::string log;
    };
    const Case cases[] = {
        {{"--cwd", "-L"}, {"pwd"}, "/data/home/-L\n"},
        {{}, {"cat", "a\xFF.txt"}, "right"},
        {{"--cwd", "/data/home/d\xFE"}, {"cat a\xFF.txt"}, "right"},
        {{"--cwd", "d\xFE", "--timeout", "30"}, {"cat a\xFF.txt"}, "right"},
    };
    for (const Case& c : cases) {
        std::string id = start(c.command, c.flags);
        auto w = tavrin({"jobs", "wait", box, id, "--timeout", "60s"});
        EXPECT_EQ(w.status, 0) << c.log << w.err;
        EXPECT_EQ(tavrin({"jobs", "logs", box, id}).out, c.log);
    }
    // A folder that is not there fails the job instead of running it elsewhere.
    std::string id = start({"pwd"}, {"--cwd", "-P"});
    auto w = tavrin({"jobs", "wait", box, id, "--timeout", "60s"});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.err, "tavrin: error error: job " + id + " is lost: it never started\n");
    shared_->sh("cd /data/home && rm -rf -- -L \"$(printf 'd\\376')\" 'a .txt' \"$(printf 'a\\377.txt')\"");
}

// Jobs whose box stops or starts again: a wait ends with a failure, and the
// jobs that never finished show as lost and cannot be signalled.
TEST(JobsAcrossARestart, AJobWithoutItsProcessesIsLost) {
    TAVRIN_REQUIRE_TESTENV();
    own_box own("jobsrst");
    const live_box& b = own.box;
    ASSERT_TRUE(b.made) << b.error;
    auto tavrin = [&](Words args) { return own.tavrin(std::move(args), 120000); };
    auto start = [&](const std::string& command) {
        auto r = tavrin({"exec", b.name, "--background", "--", command});
        EXPECT_EQ(r.status, 0) << r.err;
        return first_line(r.out);
    };
    std::string done = start("true");
    std::string endless = start("sleep 100000");
    ASSERT_EQ(tavrin({"jobs", "wait", b.name, done}).status, 0);
    // Job times are whole seconds: the restart comes in a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    auto waiting = std::async(std::launch::async, [&] {
        return tavrin({"jobs", "wait", b.name, endless, "--timeout", "90s"});
    });
    // A follow of the same job ends when the box stops, too.
    auto following = std::async(std::launch::async, [&] { return tavrin({"jobs", "logs", b.name, endless, "-f"}); });
    // The wait has begun once it has read the job's exit file at least once;
    // the follow, once its run is in the box.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    ASSERT_TRUE(wait_until(
        [&] { return b.sh("ps -o args | grep -c 'jobs/" + endless + "[.]log'").out != "0\n"; },
        300000));
    ASSERT_EQ(tavrin({"stop", b.name}).status, 0);
    auto waited = waiting.get();
    EXPECT_EQ(waited.status, 1);
    EXPECT_EQ(waited.err, "tavrin: error error: box '" + b.name + "' stopped while waiting for job " +
                              endless + "\n");
    auto followed = following.get();
    EXPECT_EQ(followed.status, 1);
    EXPECT_EQ(followed.err, "tavrin: error error: box '" + b.name + "' stopped while following job " +
                                endless + "\n");
    ASSERT_EQ(tavrin({"start", b.name}).status, 0);

    auto ls = tavrin({"jobs", "ls", b.name});
    ASSERT_EQ(ls.status, 0) << ls.err;
    for (const auto& [id, state] : std::vector<std::pair<std::string, std::string>>{
             {done, "exited(0)"}, {endless, "lost"}}) {
        auto at = ls.out.find(id + " ");
        ASSERT_NE(at, std::string::npos) << ls.out;
        EXPECT_EQ(ls.out.substr(ls.out.find_first_not_of(' ', at + id.size()), state.size()), state);
    }
    auto lost = tavrin({"jobs", "wait", b.name, endless});
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err, "tavrin: error error: job " + endless +
                            " is lost: the box was restarted after it started\n");
    auto kill = tavrin({"jobs", "kill", b.name, endless});
    EXPECT_EQ(kill.status, 1);
    EXPECT_EQ(kill.err, "tavrin: error error: job " + endless + " has already ended\n");
    EXPECT_EQ(tavrin({"jobs", "wait", b.name, done}).status, 0);

    // A restart under a wait ends it too, seen as the stop or as the new run.
    std::string second = start("sleep 100000");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    waiting = std::async(std::launch::async, [&] {
        return tavrin({"jobs", "wait", b.name, second, "--timeout", "90s"});
    });
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    ASSERT_EQ(tavrin({"restart", b.name}).status, 0);
    waited = waiting.get();
    EXPECT_EQ(waited.status, 1);
    // On a loaded machine the restart may also come before the wait's
    // first look at the box, which then finds the job lost.
    const std::string prefix = "tavrin: error error: box '" + b.name + "' ";
    EXPECT_TRUE(waited.err == prefix + "stopped while waiting for job " + second + "\n" ||
                waited.err == prefix + "restarted while waiting for job " + second + "\n" ||
                waited.err == "tavrin: error error: job " + second +
                                  " is lost: the box was restarted after it started\n")
        << waited.err;
}

// Without setsid in the box the job's shell still ends with the kill of its
// process, and `jobs` reads its status as before.
TEST(JobsWithoutSetsid, KillStillEndsTheJobsShell) {
    TAVRIN_REQUIRE_TESTENV();
    own_box own("jobsnoset");
    const live_box& b = own.box;
    ASSERT_TRUE(b.made) << b.error;
    b.sh("rm -f /bin/setsid /usr/bin/setsid");
    auto tavrin = [&](Words args) { return own.tavrin(std::move(args)); };
    auto started = tavrin({"exec", b.name, "--background", "--", "sleep", "302"});
    ASSERT_EQ(started.status, 0) << started.err;
    std::string id = first_line(started.out);
    EXPECT_EQ(tavrin({"jobs", "kill", b.name, id}).status, 0);
    auto w = tavrin({"jobs", "wait", b.name, id, "--timeout", "20s"});
    EXPECT_EQ(w.out, "job " + id + " exited 143\n");
}

// However many records a box has, `jobs ls` looks at them all with one call
// into the box, and it keeps the records of ended jobs to the history's
// bound, showing only those it keeps. A start keeps them to the bound too,
// so a box whose jobs are never listed does not pile them up.
TEST(JobsListing, OneLookForEveryJobAndEndedRecordsPastTheBoundGo) {
    struct Case {
        std::string what;
        Words (*words)(const std::string& box);
        int oldest_pruned;  // j<n> down to j2 go; j1 still runs
    };
    const Case cases[] = {
        {"jobs ls", [](const std::string& box) { return Words{"jobs", "ls", box}; }, 30},
        // The new job is the newest of the 200 kept.
        {"a start", [](const std::string& box) { return Words{"exec", box, "--background", "--", "true"}; },
         31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StubEngine stub("podman");
        temp_dir home;
        const std::string box = unique_name("jobsmany");
        save_record(home.path, record_for(box));
        const std::string dir = home.path + "/jobs/" + box;
        std::filesystem::create_directories(dir);
        const int count = 230;
        std::string answer;
        for (int i = 1; i <= count; ++i) {
            Job job;
            job.id = std::string("j").append(std::to_string(i));
            job.box = box;
            job.command = "true";
            job.pid = 100 + i;
            job.started_at = 1700000000 + i;  // j1 is the oldest
            spit(dir + "/" + job.id + ".json", boost::json::serialize(job.to_json()));
            // Every job ended but the oldest, which still runs.
            answer += job.id + (i == 1 ? " running\n" : " exit 0\n");
        }
        stub.answer("exec", 0, answer);
        stub.answer("inspect", 0, "running\n");
        auto r = run_tool(c.words(box), {.home = home.path});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Words> execs;
        for (const Words& call : stub.calls())
            if (call.at(0) == "exec") execs.push_back(call);
        // The last call into the box removes the box files of what was
        // pruned, their ids on its input; no call's words grow with the
        // records.
        ASSERT_FALSE(execs.empty());
        EXPECT_EQ(execs.back(), (Words{"exec", "-i", container_name(box), "sh", "-c", jobs_remove_text()}));
        for (const Words& call : execs) {
            size_t size = 0;
            for (const std::string& word : call) size += word.size();
            EXPECT_LT(size, 4096u);
        }
        // The 200 newest, and the running one whatever its age.
        size_t left =
            std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{});
        EXPECT_EQ(left, 201u);
        EXPECT_TRUE(std::filesystem::exists(dir + "/j1.json"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/j" + std::to_string(c.oldest_pruned) + ".json"));
        EXPECT_TRUE(std::filesystem::exists(dir + "/j" + std::to_string(c.oldest_pruned + 1) + ".json"));
        if (c.what != "jobs ls") continue;
        // The look, then the removal.
        EXPECT_EQ(execs.size(), 2u);
        // The listing shows the kept rows only.
        std::set<std::string> shown;
        std::istringstream rows(r.out);
        for (std::string row; std::getline(rows, row);) shown.insert(row.substr(0, row.find(' ')));
        std::set<std::string> kept{"JOB", "j1"};
        for (int i = c.oldest_pruned + 1; i <= count; ++i) kept.insert(std::string("j").append(std::to_string(i)));
        EXPECT_EQ(shown, kept);
        EXPECT_NE(r.out.find("exited(0)"), std::string::npos);
    }
}

// A box with hundreds of records of jobs long gone (their pids name no
// process) and one that runs: the listing tells each truly, keeps the 200
// newest, and lists only those.
TEST_F(Jobs, AListingOfHundredsOfRecordsIsTrueAndKeepsTheBound) {
    std::string running = start({"sleep 309"});
    const std::string dir = home.path + "/jobs/" + box;
    // Started in the box's present run (one from before it would be lost
    // for that alone), whose processes are gone.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (int i = 0; i < 400; ++i) {
        Job job;
        job.id = std::string("j").append(std::to_string(3000000 + i));  // no id the tool hands out
        job.box = box;
        job.command = "old";
        job.started_at = now;
        job.pid = 4194400 + i;  // past any pid the kernel gives
        spit(dir + "/" + job.id + ".json", boost::json::serialize(job.to_json()));
    }
    auto ls = tavrin({"jobs", "ls", box});
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::map<std::string, int> states;
    std::istringstream rows(ls.out);
    std::string row;
    std::getline(rows, row);  // the header
    while (std::getline(rows, row)) {
        std::istringstream cells(row);
        std::string id, state;
        cells >> id >> state;
        if (id == running) EXPECT_EQ(state, "running");
        else ++states[state];
    }
    // The running job is kept whatever its place; of the ended ones, as
    // many as fill the 200 newest. (Jobs of one second come in no fixed
    // order, so the running one may or may not be among those 200.)
    ASSERT_EQ(states.size(), 1u);
    const int lost = states["lost"];
    EXPECT_TRUE(lost == 199 || lost == 200) << lost;
    size_t kept = std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{});
    EXPECT_EQ(kept, static_cast<size_t>(lost) + 1);
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + running + ".json"));
    EXPECT_EQ(boost::json::parse(tavrin({"--json", "jobs", "ls", box}).out).as_array().size(), kept);
    tavrin({"jobs", "kill", box, running});
}

// A start whose record cannot be written (a full state folder) still
// starts the job and prints its id, and says on standard error that the
// listing will not show it; its id serves the other subcommands.
TEST_F(Jobs, AStartWithoutRoomForItsRecordSaysSo) {
    temp_dir mount_point;
    const std::string full = mount_point.path + "/state";
    std::filesystem::create_directories(full);
    ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    struct unmount {
        std::string path;
        ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmounted{full};
    save_record(full, record_for(box));
    std::filesystem::create_directories(full + "/jobs/" + box);
    {
        std::ofstream fill(full + "/fill", std::ios::binary);
        std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
        }
    }
    for (const Words& flags : {Words{}, Words{"--json"}}) {
        Words args = flags;
        args.insert(args.end(), {"exec", box, "--background", "--", "echo ran"});
        auto r = run_tool(args, {.home = full});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string id = flags.empty() ? trimmed(r.out)
                                       : std::string(boost::json::parse(r.out).at("jobId").as_string());
        ASSERT_TRUE(valid_job_id(id)) << r.out;
        const std::string head = "job " + id + " runs, but its record could not be written: ";
        EXPECT_TRUE(r.err.starts_with(head)) << r.err;
        EXPECT_TRUE(r.err.ends_with("; `jobs ls` will not list it\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        auto waited = run_tool({"jobs", "wait", box, id}, {.home = full});
        EXPECT_EQ(waited.status, 0) << waited.err;
        EXPECT_EQ(run_tool({"jobs", "logs", box, id}, {.home = full}).out, "ran\n");
    }
    // Room again: still not listed, as the message said.
    std::filesystem::remove(full + "/fill");
    auto ls = run_tool({"--json", "jobs", "ls", box}, {.home = full});
    EXPECT_EQ(ls.out, "[]\n") << ls.err;
}

// A new job's id is new in its box: stale files of the ids the clock is
// about to give (a restored snapshot's, a removed record's) are never taken
// for the new job's, which runs and is reported running, not exited(7).
TEST(JobsIds, AStartPassesIdsWhoseFilesAreInTheBox) {
    TAVRIN_REQUIRE_TESTENV();
    own_box own("jobsids");
    const live_box& b = own.box;
    ASSERT_TRUE(b.made) << b.error;
    // The ids of the next ten seconds (ids are milliseconds modulo 100000),
    // each with an exit file that says 7; about a second to make. (Were the
    // start to come later than that, its id would lie past them anyway.)
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() %
                        100000;
    const int64_t span = 10000;
    auto planted = b.sh("mkdir -p /data/.tavrin/jobs && cd /data/.tavrin/jobs && awk 'BEGIN { for (i = 0; i < " +
                        std::to_string(span) + "; i++) { f = \"j\" ((" + std::to_string(now) +
                        " + i) % 100000) \".exit\"; print 7 > f; close(f) } }' && ls | wc -l");
    ASSERT_EQ(trimmed(planted.out), std::to_string(span)) << planted.err;
    auto r = own.tavrin({"exec", b.name, "--background", "--", "sleep 300"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string id = first_line(r.out);
    ASSERT_TRUE(valid_job_id(id)) << r.out;
    int64_t n = std::stoll(id.substr(1));
    EXPECT_GE((n - now + 100000) % 100000, span) << id;
    auto ls = own.tavrin({"--json", "jobs", "ls", b.name});
    EXPECT_EQ(boost::json::parse(ls.out).as_array().size(), 1u) << ls.out;
    auto listed = own.tavrin({"jobs", "ls", b.name});
    auto row = listed.out.find(id + " ");
    ASSERT_NE(row, std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.substr(listed.out.find_first_not_of(' ', row + id.size()), 7), "running") << listed.out;
    auto waited = own.tavrin({"jobs", "wait", b.name, id, "--timeout", "1s"});
    EXPECT_EQ(waited.status, 124) << waited.err;
}

// A follow whose box is started again under it ends with a reason, and
// what the engine says about a run in the box that it could not start (its
// working folder is gone) goes to standard error, never into the output of
// the log or of a command.
TEST(JobsMessages, EveryFailureEndsWithItsReasonAndNoEngineWordIsOutput) {
    TAVRIN_REQUIRE_TESTENV();
    own_box own("jobsmsg");
    const live_box& b = own.box;
    ASSERT_TRUE(b.made) << b.error;
    auto tavrin = [&](Words args) { return own.tavrin(std::move(args), 120000); };
    auto r = tavrin({"exec", b.name, "--background", "--", "echo begun; sleep 303"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string id = first_line(r.out);
    auto following = std::async(std::launch::async, [&] { return tavrin({"jobs", "logs", b.name, id, "-f"}); });
    ASSERT_TRUE(wait_until(
        [&] { return b.sh("ps -o args | grep -c 'jobs/" + id + "[.]log'").out != "0\n"; }, 300000));
    ASSERT_EQ(tavrin({"restart", b.name}).status, 0);
    auto followed = following.get();
    EXPECT_EQ(followed.status, 1);
    EXPECT_EQ(followed.out, "begun\n");
    const std::string restarted = "tavrin: error error: box '" + b.name + "' restarted while following job " + id + "\n";
    const std::string stopped = "tavrin: error error: box '" + b.name + "' stopped while following job " + id + "\n";
    EXPECT_TRUE(followed.err == restarted || followed.err == stopped) << followed.err;

    b.sh("rm -rf /data/home");
    for (const Words& args : {Words{"jobs", "logs", b.name, id}, Words{"exec", b.name, "--", "echo", "x"}}) {
        auto failed = tavrin(args);
        SCOPED_TRACE(args[0]);
        EXPECT_NE(failed.status, 0);
        EXPECT_EQ(failed.out, "");
        EXPECT_NE(failed.err.find("/data/home"), std::string::npos) << failed.err;
    }
}

// Starts at once each get an id of their own and a record, while another
// command holds the lock of the box records all along: a start needs no such
// lock. Each takes the box's lock for its lease, and waits for it in turn.
// (The stand-in engine answers every run in the box with a pid.) `core`,
// when given, is the one processor every start runs on.
void expect_starts_at_once_each_get_their_own_id(int count, std::optional<int> core) {
    StubEngine stub("podman");
    temp_dir home;
    const std::string box = unique_name("jobsmany");
    save_record(home.path, record_for(box));
    stub.answer("exec", 0, "42\n");
    stub.answer("inspect", 0, "running\n");
    held_folder_lock records(home.path + "/boxes");
    std::vector<std::future<tool_result>> starts;
    for (int i = 0; i < count; ++i)
        starts.push_back(std::async(std::launch::async, [&] {
            if (core) {
                // A program started from this thread inherits its processors.
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(*core, &one);
                EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0) << std::strerror(errno);
            }
            return run_tool({"exec", box, "--background", "--", "true"}, {.home = home.path});
        }));
    std::set<std::string> ids;
    for (auto& f : starts) {
        auto r = f.get();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ids.insert(first_line(r.out));
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(count));
    for (const std::string& id : ids) {
        EXPECT_TRUE(valid_job_id(id)) << id;
        EXPECT_TRUE(std::filesystem::exists(home.path + "/jobs/" + box + "/" + id + ".json")) << id;
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.path + "/leases/" + box));
}

// Starts ended by a signal at every step of the way, under an engine slow
// to run anything in the box (each such run waits a second first): each
// leaves either its job with its record, or nothing of it (no script in the
// box, no process, no claim). A start killed outright (SIGKILL) may leave
// its claim; the next listing clears it.
TEST(JobsStarts, StartsEndedBySignalsLeaveTheirJobWithItsRecordOrNothing) {
    TAVRIN_REQUIRE_TESTENV();
    own_box own("jobsterm");
    ASSERT_TRUE(own.box.made) << own.box.error;
    const std::string& box = own.box.name;
    temp_dir slow;
    std::string script = slow.path + "/" + engine_name();
    spit(script, "#!/bin/sh\n[ \"$1\" = exec ] && sleep 1\nexec '" + engine_program() + "' \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    const char* current = std::getenv("PATH");
    tool_options through{.home = own.home.path, .env = {"PATH=" + slow.path + ":" + (current ? current : "")}};

    constexpr int kStarts = 10;
    std::vector<std::unique_ptr<background_tool>> starts;
    for (int i = 0; i < kStarts; ++i)
        starts.push_back(std::make_unique<background_tool>(
            Words{"exec", box, "--background", "--", "sleep 317"}, through,
            own.home.path + "/start" + std::to_string(i) + ".out", own.home.path + "/start" + std::to_string(i) + ".err"));
    // One signal every 400 ms: the claim, the script's staging, the engine's
    // start of the job, the wait for its pid and the record each meet some.
    for (int i = 0; i < kStarts; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::kill(starts[i]->pid(), SIGTERM);
    }
    for (int i = 0; i < kStarts; ++i) {
        ASSERT_TRUE(wait_until([&] { return starts[i]->ended(); }, 120000)) << i;
        const tool_result& r = starts[i]->result();
        EXPECT_TRUE(r.status == 0 || r.signal == SIGTERM) << i << ": " << r.status << " " << r.signal;
    }

    auto listed = own.tavrin({"--json", "jobs", "ls", box});
    ASSERT_EQ(listed.status, 0) << listed.err;
    boost::json::value listing = boost::json::parse(listed.out);
    size_t records = listing.as_array().size();
    auto in_box = own.box.sh("ls /data/.tavrin/jobs/ 2>/dev/null | grep -c '\\.sh$'; "
                             "for d in /proc/[0-9]*; do tr '\\0' ' ' < $d/cmdline 2>/dev/null; echo; done | "
                             "grep -c '^sleep 317 $'");
    std::vector<std::string> counts;
    std::istringstream lines(in_box.out);
    for (std::string l; std::getline(lines, l);) counts.push_back(l);
    ASSERT_EQ(counts.size(), 2u) << in_box.out << in_box.err;
    EXPECT_EQ(counts[0], std::to_string(records)) << "scripts in the box";
    EXPECT_EQ(counts[1], std::to_string(records)) << "jobs running";
    size_t claims = 0;
    for (const auto& e : std::filesystem::directory_iterator(own.home.path + "/jobs/" + box)) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".starting-"), std::string::npos) << name;
        if (name.ends_with(".json")) {
            ++claims;
            EXPECT_GT(std::filesystem::file_size(e.path()), 0u) << name;
        }
    }
    EXPECT_EQ(claims, records);
    // Each listed job is reached by `jobs kill`.
    for (const auto& job : listing.as_array()) {
        std::string id(job.at("id").as_string());
        auto killed = own.tavrin({"jobs", "kill", box, id});
        EXPECT_EQ(killed.status, 0) << id << ": " << killed.err;
    }

    // Killed outright while it stages its script: its claim goes at the next
    // listing.
    background_tool cut({"exec", box, "--background", "--", "sleep 317"}, through, own.home.path + "/cut.out",
                        own.home.path + "/cut.err");
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& e : std::filesystem::directory_iterator(own.home.path + "/jobs/" + box))
                if (e.path().filename().string().find(".starting-") != std::string::npos) return true;
            return cut.ended();
        },
        120000));
    ::kill(cut.pid(), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return cut.ended(); }, 120000));
    listed = own.tavrin({"jobs", "ls", box});
    EXPECT_EQ(listed.status, 0) << listed.err;
    for (const auto& e : std::filesystem::directory_iterator(own.home.path + "/jobs/" + box)) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".starting-"), std::string::npos) << name;
        if (name.ends_with(".json")) {
            EXPECT_GT(std::filesystem::file_size(e.path()), 0u) << name;
        }
    }
    own.box.sh("pkill -f 'sleep 317' || true");
}

// A start killed outright while the engine starts the job (its client held
// at a gate, then let go as the engine goes on without the tool): the next
// jobs command, or the next start, lists the job with its pid, so every job
// that runs in the box is listed and reached by `jobs kill`. One killed
// while the box takes its script (the staging run let go the same way)
// leaves no script there once the next jobs command has run.
TEST(JobsStarts, AStartKilledOutrightWhileTheEngineStartsItIsListedNext) {
    TAVRIN_REQUIRE_TESTENV();
    own_box own("jobskill");
    ASSERT_TRUE(own.box.made) << own.box.error;
    const std::string& box = own.box.name;
    struct Next {
        std::string what;
        int passed;  // the start's runs in the box before the one killed
        Words args;
        size_t jobs;  // listed, and running in the box, once it has run
    };
    // The script's staging is the start's first run in the box; the
    // engine's start of the job is its second.
    const Next cases[] = {
        {"jobs ls", 1, {"jobs", "ls", box}, 1},
        {"the next start", 1, {"exec", box, "--background", "--", "sleep 318"}, 2},
        {"killed as it stages, then jobs ls", 0, {"jobs", "ls", box}, 0},
    };
    for (const Next& c : cases) {
        SCOPED_TRACE(c.what);
        gated_engine gate;
        ASSERT_TRUE(gate.ready);
        gate.close("exec", c.passed);
        background_tool cut({"exec", box, "--background", "--", "sleep 318"}, gate.through(own.home.path),
                            own.home.path + "/cut.out", own.home.path + "/cut.err");
        ASSERT_TRUE(wait_until([&] { return gate.waiting("exec") || cut.ended(); }, 300000));
        ASSERT_TRUE(gate.waiting("exec")) << slurp(own.home.path + "/cut.err");
        ASSERT_EQ(::kill(cut.pid(), SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return cut.ended(); }, 120000));
        gate.lift("exec");

        auto r = own.tavrin(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto listed = own.tavrin({"--json", "jobs", "ls", box});
        ASSERT_EQ(listed.status, 0) << listed.err;
        boost::json::array jobs = boost::json::parse(listed.out).as_array();
        auto running = own.box.sh("for d in /proc/[0-9]*; do tr '\\0' ' ' < $d/cmdline 2>/dev/null; echo; done | "
                                  "grep -c '^sleep 318 $'");
        EXPECT_EQ(trimmed(running.out), std::to_string(c.jobs)) << running.err;
        ASSERT_EQ(jobs.size(), c.jobs) << listed.out;
        auto scripts = own.box.sh("ls /data/.tavrin/jobs/ 2>/dev/null | grep -c '\\.sh$'");
        EXPECT_EQ(trimmed(scripts.out), std::to_string(c.jobs)) << scripts.err;
        for (const auto& job : jobs) {
            EXPECT_GT(job.at("pid").to_number<int64_t>(), 0) << listed.out;
            std::string id(job.at("id").as_string());
            auto killed = own.tavrin({"jobs", "kill", box, id});
            EXPECT_EQ(killed.status, 0) << id << ": " << killed.err;
        }
        for (const auto& e : std::filesystem::directory_iterator(own.home.path + "/jobs/" + box))
            EXPECT_EQ(e.path().filename().string().find(".starting-"), std::string::npos) << e.path();
        // Every job ended: the next case counts afresh.
        for (const auto& job : jobs) {
            auto waited = own.tavrin({"jobs", "wait", box, std::string(job.at("id").as_string())});
            EXPECT_NE(waited.status, 0);
        }
        std::filesystem::remove_all(own.home.path + "/jobs/" + box);
        own.box.sh("rm -rf /data/.tavrin/jobs");
    }
}

TEST(JobsStarts, AHundredAtOnceEachGetTheirOwnId) { expect_starts_at_once_each_get_their_own_id(100, std::nullopt); }

// Sixty on one processor: each waits its turn for the box's lock however
// long the others keep the processor busy.
TEST(JobsStarts, SixtyAtOnceOnOneProcessorEachGetTheirOwnId) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int core = 0;
    while (core < CPU_SETSIZE && !CPU_ISSET(core, &allowed)) ++core;
    ASSERT_LT(core, CPU_SETSIZE);
    expect_starts_at_once_each_get_their_own_id(60, core);
}

// A follow's run killed with its box (docker's exec then ends 137) while the
// engine still calls the box running for a moment: the follow waits for the
// engine to tell of the stop, and says the box stopped. (A stand-in engine.)
TEST(JobsFollow, ARunKilledWithItsBoxIsTheBoxThatStopped) {
    StubEngine stub("docker");
    temp_dir home;
    const std::string box = unique_name("jobskill");
    save_record(home.path, record_for(box));
    stub.answer("exec", 0, "42\n");
    stub.answer("inspect", 0, "running\n");
    auto started = run_tool({"exec", box, "--background", "--", "sleep 100"}, {.home = home.path});
    ASSERT_EQ(started.status, 0) << started.err;
    const std::string id = first_line(started.out);

    stub.forget_call_answers();
    const std::string since = " \"2026-12-17T10:00:00Z\"\n";
    stub.answer("inspect", 0, "exited" + since);
    stub.answer_call("inspect", 1, 0, "running\n");          // the lease's look
    stub.answer_call("inspect", 2, 0, "running" + since);    // the run the follow begins in
    stub.answer_call("inspect", 3, 0, "running" + since);    // the engine has not told of the stop yet
    stub.answer("exec", 137);
    auto followed = run_tool({"jobs", "logs", box, id, "-f"}, {.home = home.path});
    EXPECT_EQ(followed.status, 1);
    EXPECT_EQ(followed.err, "tavrin: error error: box '" + box + "' stopped while following job " + id + "\n");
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
