// Background jobs without a box: the text a job runs, its script, the kill
// text, the id and signal rules, the record reader, and the exact engine
// commands of a start, of `jobs logs` and of `jobs kill` (stub engine).
#include "exec/jobs.h"
#include "exec/jobs_cmd.h"

#include "cli/error.h"
#include "cli/text.h"
#include "engine/box_paths.h"
#include "engine/stub_engine.h"
#include "store/records.h"
#include "support/fixtures.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using Words = std::vector<std::string>;

TEST(JobText, TheFourRules) {
    struct Case {
        Words words;
        std::optional<int64_t> timeout;
        std::string shell;
        std::string text;
    };
    const Case cases[] = {
        {{"make test"}, 30, "bash", "timeout -k 5 30s bash -lc 'make test'"},
        {{"sleep", "60"}, 30, "bash", "timeout -k 5 30s 'sleep' '60'"},
        {{"make test > /data/t.log 2>&1"}, std::nullopt, "sh", "make test > /data/t.log 2>&1"},
        {{"sleep", "30"}, std::nullopt, "bash", "'sleep' '30'"},
        {{"echo a\necho b"}, std::nullopt, "bash", "echo a\necho b"},
        {{"it's"}, 5, "sh", "timeout -k 5 5s sh -lc 'it'\\''s'"},
    };
    for (const auto& c : cases) EXPECT_EQ(job_command_text(c.words, c.timeout, c.shell), c.text);
}

TEST(JobText, ScriptRunsTheTextInItsFolderUnderItsOwnSession) {
    EXPECT_EQ(job_script("j42", "/srv/my app's", "echo a\necho b"),
              "mkdir -p /data/.tavrin/jobs\n"
              "cd -- '/srv/my app'\\''s' || exit 1\n"
              "S=; command -v setsid >/dev/null 2>&1 && S=setsid\n"
              "$S sh -c 'echo $$ > /data/.tavrin/jobs/j42.pid; trap \"exit 131\" QUIT; "
              "eval \"set --; $1\" 2>&3 3>&-' sh 'echo a\necho b' > /data/.tavrin/jobs/j42.log 3>&1 2>/dev/null\n"
              "echo $? > /data/.tavrin/jobs/j42.exit\n");
    // The kill text has no "--": busybox's and dash's kill refuse it.
    EXPECT_EQ(job_kill_text("TERM", 412), "kill -TERM -412 2>/dev/null || kill -TERM 412");
}

TEST(JobIds, IdAndSignalRules) {
    for (const char* id : {"j0", "j0042", "j99999"}) EXPECT_TRUE(valid_job_id(id)) << id;
    for (const char* id : {"", "j", "J5", "j5x", "jj5", " j12", "j-1"}) {
        EXPECT_FALSE(valid_job_id(id)) << id;
        try {
            require_job_id(id);
            ADD_FAILURE() << id;
        } catch (const CliError& e) {
            EXPECT_EQ(e.code, 4);
            EXPECT_EQ(e.message, "bad job id '" + std::string(id) + "'");
        }
    }
    for (const char* s : {"TERM", "KILL", "9", "SIGTERM", "RTMIN+1", "ABCDEFGHIJKLMNOP"})
        EXPECT_TRUE(valid_job_signal(s)) << s;
    for (const char* s : {"", "term", "SIG TERM", "ABCDEFGHIJKLMNOPQ", "-"})
        EXPECT_EQ(valid_job_signal(s), std::string(s) == "-") << s;
}

TEST(JobRecords, ReaderKeepsOnlyGoodRecordsNewestFirst) {
    test::temp_dir home;
    test::scoped_env env("TAVRIN_HOME", home.path);
    std::string dir = home.path + "/jobs/dev";
    std::filesystem::create_directories(dir);
    auto job = [](std::string id, int64_t at, int32_t pid) {
        Job j;
        j.id = std::move(id);
        j.box = "dev";
        j.command = "sleep 1";
        j.started_at = at;
        j.pid = pid;
        return boost::json::serialize(j.to_json());
    };
    test::spit(dir + "/notes.txt", job("j1", 1, 1));
    test::spit(dir + "/broken.json", "{not json");
    test::spit(dir + "/a.json", R"({"id":"j2","box":"dev","command":"x","started_at":"5"})");
    test::spit(dir + "/b.json", R"({"id":"j3","box":"dev","command":"x","started_at":5,"pid":1})");
    test::spit(dir + "/claim.json", "");
    test::spit(dir + "/badid.json", job("../x", 400, 1));
    test::spit(dir + "/j100.json", job("j100", 100, 7));
    test::spit(dir + "/j300.json", job("j300", 300, 0));
    test::spit(dir + "/j200.json", job("j200", 200, 9));

    std::vector<Job> jobs;
    rt::run_for_test([&]() -> rt::task<void> { jobs = co_await all_jobs("dev"); });
    std::vector<std::string> ids;
    for (const auto& j : jobs) ids.push_back(j.id);
    EXPECT_EQ(ids, (Words{"j300", "j200", "j100"}));

    std::vector<Job> none;
    rt::run_for_test([&]() -> rt::task<void> { none = co_await all_jobs("other"); });
    EXPECT_TRUE(none.empty());
}

// The engine commands of a start, with the environment in the order given;
// the stub answers every in-box read with "42", the pid.
TEST(JobCalls, StartLogsAndKillArguments) {
    test::StubEngine stub("podman");
    test::temp_dir home;
    BoxConfig box = new_box_config("dev", "default", "img");
    test::save_record(home.path, box);
    stub.answer("inspect", 0, "running\n");
    stub.answer("exec", 0, "42\n");
    auto r = test::run_tool({"--json", "exec", "dev", "--background", "--env", "A=1", "--env", "B=2",
                             "--cwd", "/srv", "--", "sleep", "30"},
                            {.home = home.path});
    ASSERT_EQ(r.status, 0) << r.err;
    auto calls = stub.calls();
    ASSERT_GE(calls.size(), 3u);
    Words written, detached;
    for (const auto& c : calls) {
        if (c.size() > 1 && c[0] == "exec" && c[1] == "-i") written = c;
        if (c.size() > 1 && c[0] == "exec" && c[1] == "-d") detached = c;
    }
    std::string id(boost::json::parse(r.out).at("jobId").as_string());
    // The script reaches the box on the input of one run, not by a copy.
    EXPECT_EQ(written, (Words{"exec", "-i", "tavrin-dev", "sh", "-c",
                              "mkdir -p /data/.tavrin/jobs && cd /data/.tavrin/jobs || exit 1; if [ -e " + id +
                                  ".sh ] || [ -e " + id + ".log ] || [ -e " + id + ".pid ] || [ -e " + id +
                                  ".exit ]; then echo taken; ls; exit 0; fi; set -C; cat > " + id + ".sh"}));
    for (const auto& c : calls) EXPECT_NE(c.front(), "cp");
    EXPECT_EQ(r.out, "{\"jobId\":\"" + id + "\",\"pid\":42}\n");
    EXPECT_EQ(detached, (Words{"exec", "-d", "-w", "/data/home", "-e", "A=1", "-e", "B=2",
                               "tavrin-dev", "sh", "/data/.tavrin/jobs/" + id + ".sh"}));
    // The record was written over the claim, and no staging file is left.
    EXPECT_EQ(Job::from_json(boost::json::parse(test::slurp(home.path + "/jobs/dev/" + id + ".json"))).pid, 42);
    for (const auto& e : std::filesystem::directory_iterator(home.path))
        EXPECT_FALSE(e.path().filename().string().ends_with(".sh")) << e.path();

    stub.clear_calls();
    r = test::run_tool({"jobs", "logs", "dev", id}, {.home = home.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stub.calls().back(), (Words{"exec", "-w", "/data/home", "tavrin-dev", "tail", "-n",
                                          "+1", "/data/.tavrin/jobs/" + id + ".log"}));

    // The look in the box finds the job's exit status: the job has ended
    // and nothing is signalled.
    stub.answer("exec", 0, "exit 3\n");
    stub.clear_calls();
    r = test::run_tool({"jobs", "kill", "dev", id, "--signal", "KILL"}, {.home = home.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: job " + id + " has already ended\n");
    for (const auto& call : stub.calls())
        for (const auto& word : call) EXPECT_EQ(word.find("kill -"), std::string::npos) << word;
}

// An id the box never started (no record, no claim) is no job, whatever
// files of it the box holds: nothing is read from the box or signalled.
TEST(JobCalls, AnIdTheBoxNeverStartedIsNoJob) {
    test::StubEngine stub("docker");
    test::temp_dir home;
    test::save_record(home.path, new_box_config("dev", "default", "img"));
    stub.answer("inspect", 0, "running\n");
    stub.answer("exec", 0, "42\n");
    for (std::string sub : {"kill", "wait", "logs"}) {
        stub.clear_calls();
        auto r = test::run_tool({"jobs", sub, "dev", "j7"}, {.home = home.path});
        EXPECT_EQ(r.status, 4) << sub;
        EXPECT_EQ(r.err, "tavrin: error not_found: no such job 'j7' in box 'dev'\n") << sub;
        EXPECT_EQ(r.out, "") << sub;
        for (const auto& call : stub.calls()) EXPECT_NE(call.front(), "exec") << sub;
    }
}

// A box that holds files of the claimed id (a snapshot's, say) keeps them:
// the start lets that claim go and takes an id the box has no file of.
TEST(JobCalls, AnIdWithFilesInTheBoxIsNotTaken) {
    test::StubEngine stub("podman");
    test::temp_dir home;
    test::save_record(home.path, new_box_config("dev", "default", "img"));
    stub.answer("inspect", 0, "running\n");
    stub.answer("exec", 0, "42\n");
    std::string listing = "taken\n";
    for (int i = 0; i < 100000; i += 7) listing.append("j").append(std::to_string(i)).append(".exit\n");
    stub.answer_call("exec", 1, 0, listing);
    auto r = test::run_tool({"--json", "exec", "dev", "--background", "--", "sleep", "30"}, {.home = home.path});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string id(boost::json::parse(r.out).at("jobId").as_string());
    EXPECT_NE(std::stoi(id.substr(1)) % 7, 0) << id;
    std::vector<std::string> staged;
    for (const auto& c : stub.calls())
        if (c.size() > 1 && c[0] == "exec" && c[1] == "-i") staged.push_back(c.back());
    ASSERT_EQ(staged.size(), 2u);
    EXPECT_NE(staged[1].find("cat > " + id + ".sh"), std::string::npos) << staged[1];
    // Only the job's own record is left; the first claim went.
    std::vector<std::string> records;
    for (const auto& e : std::filesystem::directory_iterator(home.path + "/jobs/dev"))
        records.push_back(e.path().filename().string());
    EXPECT_EQ(records, std::vector<std::string>{id + ".json"});
}

TEST(JobText, FolderAndWordsReachTheScriptByteForByte) {
    struct Case {
        std::string cwd, line;
    };
    const Case cases[] = {
        {"-L", "cd -- '-L' || exit 1"},
        {"-", "cd -- './-' || exit 1"},
        {"--", "cd -- '--' || exit 1"},
        {"/srv/caf\xE9", "cd -- '/srv/caf\xE9' || exit 1"},
    };
    for (const auto& c : cases) {
        std::string script = job_script("j1", c.cwd, "true");
        EXPECT_NE(script.find("\n" + c.line + "\n"), std::string::npos) << script;
    }
    EXPECT_EQ(job_command_text({"cat", "a\xFF.txt"}, std::nullopt, "sh"), "'cat' 'a\xFF.txt'");
}

TEST(JobStatus, ARestartSinceTheStartEndsTheJob) {
    Job job;
    job.started_at = 1000;
    struct Case {
        std::optional<int64_t> box_started_at;
        bool restarted;
    };
    // Whole seconds: a container started in the job's own second counts as
    // started before it (a start just before the job is the common case).
    const Case cases[] = {{std::nullopt, false}, {999, false}, {1000, false}, {1001, true}};
    for (const auto& c : cases)
        EXPECT_EQ(restarted_since(job, c.box_started_at), c.restarted) << c.box_started_at.value_or(-1);
}

TEST(JobStatus, WhatALookInsideTheBoxAnswers) {
    struct Case {
        const char* answer;
        bool read;
        std::optional<int32_t> code;
        bool runs;
    };
    const Case cases[] = {
        {"exit 3\n", true, 3, false},  {"exit 0", true, 0, false},  {"running\n", true, std::nullopt, true},
        {"gone\n", true, std::nullopt, false}, {"", false, std::nullopt, false},
        {"exit \n", false, std::nullopt, false}, {"exit x", false, std::nullopt, false},
        {"sh: grep: not found\ngone", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        std::optional<JobSeen> seen = job_seen_from(c.answer);
        ASSERT_EQ(seen.has_value(), c.read);
        if (!seen) continue;
        EXPECT_EQ(seen->exit_code, c.code);
        EXPECT_EQ(seen->runs, c.runs);
    }
    // The look never finds itself: the script's name is in it only as a
    // pattern that does not match its own text.
    std::string text = job_look_text("j12", 7);
    EXPECT_EQ(text.find("/j12.sh"), std::string::npos) << text;
    EXPECT_NE(text.find("/proc/7/stat"), std::string::npos) << text;
}

// The follow's text run by this machine's sh, its box folder moved to a
// temporary one: it writes every byte of a log that grows while it runs,
// reading each once, and ends after the job's last output; a job that ended
// without a log is told as such. The job is a script of the job's name
// (found by its command line, as in a box) that writes in steps.
TEST(JobFollow, OneRunWritesTheGrowingLogAndEndsWithTheJob) {
    test::temp_dir dir;
    const std::string id = "j98765432";  // no other process here has its name
    auto text_for = [&](const std::string& job) {
        std::string text = job_follow_text(job, 0);
        for (size_t at; (at = text.find(std::string(kBoxJobsDir))) != std::string::npos;)
            text.replace(at, kBoxJobsDir.size(), dir.path);
        return text;
    };
    const std::string log = dir.path + "/" + id + ".log";
    test::spit(dir.path + "/" + id + ".sh",
               "i=0; : > '" + log + "'; while [ $i -lt 30 ]; do head -c 100000 /dev/zero >> '" + log +
                   "'; printf '%03d\\n' $i >> '" + log + "'; sleep 0.05; i=$((i+1)); done; echo 0 > '" + dir.path +
                   "/" + id + ".exit'");
    // Started first, so the follow may find the log empty or not there yet.
    auto job = std::async(std::launch::async, [&] { return test::run_cmd({"sh", dir.path + "/" + id + ".sh"}); });
    auto r = test::run_cmd({"sh", "-c", text_for(id)});
    EXPECT_EQ(job.get().status, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), test::slurp(log).size());
    EXPECT_TRUE(r.out == test::slurp(log));
    EXPECT_TRUE(r.out.ends_with("029\n"));
    // Its first line on the error stream: its pid and "f".
    EXPECT_TRUE(r.err.ends_with(" f\n")) << r.err;

    // Ended without a log (its folder could not be entered): "n".
    const std::string lost = "j98765433";
    test::spit(dir.path + "/" + lost + ".exit", "1\n");
    r = test::run_cmd({"sh", "-c", text_for(lost)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(" n\n")) << r.err;
}

// The look at many jobs reads their ids and pids on its input, so its one
// argument is the same text for 3 jobs or 3,000. Run here by this machine's
// sh with the box folder moved, it tells ended, running and gone jobs apart.
TEST(JobStatus, TheLookAtManyJobsTakesItsJobsOnItsInput) {
    test::temp_dir dir;
    std::vector<Job> jobs;
    auto add = [&](std::string id, int32_t pid) {
        Job job;
        job.id = std::move(id);
        job.pid = pid;
        jobs.push_back(job);
    };
    test::spit(dir.path + "/j1.exit", "3\n");
    add("j1", 0);
    add("j2", ::getpid());  // this test's own process: it runs
    add("j3", 0);
    add("../j4", 1);        // never asked about
    for (int i = 0; i < 3000; ++i) add("j1" + std::to_string(100000 + i), 0);
    std::string text = jobs_look_text();
    for (size_t at; (at = text.find(std::string(kBoxJobsDir))) != std::string::npos;)
        text.replace(at, kBoxJobsDir.size(), dir.path);
    auto r = test::run_cmd({"sh", "-c", text}, {.input = jobs_look_input(jobs)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("j1 exit 3\nj2 running\nj3 gone\nj1100000 gone\n")) << r.out.substr(0, 200);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3003);
}

TEST(JobCalls, FailedStagingLeavesNoClaimAndNoStagingFile) {
    test::StubEngine stub("docker");
    test::temp_dir home;
    test::save_record(home.path, new_box_config("dev", "default", "img"));
    stub.answer("inspect", 0, "running\n");
    stub.answer("exec", 1, "", "  no space left\n");
    auto r = test::run_tool({"exec", "dev", "--background", "--", "true"}, {.home = home.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not stage the job: no space left\n");
    EXPECT_TRUE(std::filesystem::is_empty(home.path + "/jobs/dev"));
    for (const auto& e : std::filesystem::directory_iterator(home.path))
        EXPECT_FALSE(e.path().filename().string().ends_with(".sh")) << e.path();
}

}  // namespace
// docker writes why an exec could not start on the exec's standard output:
// those words are the engine's, so they reach standard error (and a
// message), never the output of the command or of a log. Under podman, whose
// own words go to standard error, the same bytes are the command's.
TEST(EngineWords, DockersExecFailureNeverReachesStandardOutput) {
    // Why the process could not be made, and a container stopped or paused
    // under the exec (docker ends "\r\n" there).
    const std::string saids[] = {
        "OCI runtime exec failed: exec failed: unable to start container process: chdir to cwd "
        "(\"/data/home\") set in config.json failed: no such file or directory: unknown\n",
        "cannot exec in a stopped state: unknown\r\n",
        "cannot exec in a paused state: unknown\r\n",
    };
    for (const std::string& said : saids) {
        for (std::string engine : {"docker", "podman"}) {
            SCOPED_TRACE(engine + ": " + said);
            test::StubEngine stub(engine);
            test::temp_dir home;
            test::save_record(home.path, new_box_config("dev", "default", "img"));
            stub.answer("inspect", 0, "running\n");
            stub.answer("exec", 126, said);
            auto r = test::run_tool({"exec", "dev", "--", "true"}, {.home = home.path});
            EXPECT_EQ(r.status, 126);
            if (engine == "docker") {
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, said);
            } else {
                EXPECT_EQ(r.out, said);
            }
            // A captured step of the tool's own names the words as its reason.
            r = test::run_tool({"exec", "dev", "--background", "--", "true"}, {.home = home.path});
            EXPECT_EQ(r.status, 1);
            if (engine == "docker") {
                EXPECT_EQ(r.err, "tavrin: error error: could not stage the job: " + trim_space(said) + "\n");
            } else {
                EXPECT_EQ(r.err, "tavrin: error error: could not stage the job: exit status 126\n");
            }
        }
    }
}

// The command's own words stay its output, however they begin: a line that
// only starts like the engine's, more than one line, or a run that did not
// fail.
TEST(EngineWords, TheCommandsOwnOutputStaysOnStandardOutput) {
    struct Case {
        int code;
        std::string out;
    };
    const Case cases[] = {
        {1, "cannot open /x\n"},
        {126, "cannot exec in a stopped state: unknown\r\nand more\n"},
        {0, "cannot exec in a paused state: unknown\r\n"},
        {2, "OCI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        test::StubEngine stub("docker");
        test::temp_dir home;
        test::save_record(home.path, new_box_config("dev", "default", "img"));
        stub.answer("inspect", 0, "running\n");
        stub.answer("exec", c.code, c.out);
        auto r = test::run_tool({"exec", "dev", "--", "true"}, {.home = home.path});
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace tavrin
