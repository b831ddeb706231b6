// Ctrl-C, a termination or a hang-up ends the tool by that very signal
// whatever it is doing: writing to a reader that has stopped reading, opening
// a FIFO that nobody writes, reading a file of millions of lines. And what a
// run killed outright (SIGKILL) left in the state directory is cleaned up by
// the next run. Real binary, real signals, real engine where a box is needed.
#include "boxes/box_session.h"
#include "engine/stub_engine.h"
#include "exec/box_fixture.h"
#include "support/fixtures.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// The aim is 100 ms; a loaded machine gets a second.
// A run that ignored the signal would never end; the bound leaves room for
// a loaded machine, where being scheduled at all can take seconds.
constexpr int kEndMs = 5000;
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::string name_of(int sig) { return sigabbrev_np(sig); }

// Signals the run and expects it to end by that signal in time.
void expect_ended_by(started_tool& run, int sig) {
    run.signal(sig);
    ASSERT_TRUE(run.wait(kEndMs)) << "SIG" << name_of(sig) << " did not end the run in " << kEndMs << " ms";
    EXPECT_EQ(run.signal_of_end(), sig) << "it ended with exit status " << run.exit_status();
}

// Waits until the run has filled its output pipe and stopped writing: it now
// waits on a reader that does not read. The engine's exec may take many
// seconds to start on a loaded machine; the wait ends early when the run does.
// Empty when it blocked, else what was seen instead.
std::string wait_blocked_on_output(started_tool& run) {
    size_t last = 0;
    int steady = 0;
    bool blocked = wait_until(
        [&] {
            size_t now = run.unread();
            steady = now > 0 && now == last ? steady + 1 : 0;
            last = now;
            return steady >= 4 || run.wait(0);
        },
        120000, 25);
    if (run.ended())
        return "the run ended (exit status " + std::to_string(run.exit_status()) + ", signal " +
               std::to_string(run.signal_of_end()) + ") after writing " + std::to_string(run.unread()) + " bytes";
    if (!blocked) return "no full pipe held still within 120 s (" + std::to_string(run.unread()) + " bytes unread)";
    return "";
}

// A hundred box records: `ls --json` writes about 200 KB, more than a pipe holds.
void save_many_records(const std::string& home) {
    for (int i = 0; i < 100; ++i) {
        BoxConfig box = new_box_config(std::string("many-").append(std::to_string(i)), "default", "img");
        for (int k = 0; k < 60; ++k)
            text_map_set(box.env, std::string("K").append(std::to_string(k)), std::string(20, 'v'));
        save_record(home, box);
    }
}

TEST(Interrupt, OutputBlockedOnAReaderThatStoppedReading) {
    temp_dir home;
    save_many_records(home.path);
    struct Case {
        std::string what;
        Words args;
        bool needs_box;
        std::string in_box = {};  // run in the box first
    };
    const Case cases[] = {
        {"listing", {"ls", "--json"}, false},
        {"exec", {"exec", "BOX", "--", "sh", "-c", "head -c 2000000 /dev/zero"}, true},
        // A file without end: a terabyte of zeros, sparse (cat refuses a device).
        {"cat", {"cat", "BOX", "/tmp/endless"}, true, "truncate -s 1099511627776 /tmp/endless"},
    };
    std::unique_ptr<live_box> box;
    for (const auto& c : cases) {
        Words args = c.args;
        if (c.needs_box) {
            if (!testenv_ready()) continue;
            box = std::make_unique<live_box>("sigout");
            ASSERT_TRUE(box->made) << box->error;
            save_record(home.path, record_for(box->name));
            args[1] = box->name;
            if (!c.in_box.empty()) { ASSERT_EQ(box->sh(c.in_box).status, 0); }
        }
        for (int sig : kSignals) {
            SCOPED_TRACE(c.what + " SIG" + name_of(sig));
            started_tool run(args, {.home = home.path});
            ASSERT_EQ(wait_blocked_on_output(run), "") << "the run did not block on its output";
            expect_ended_by(run, sig);
        }
    }
}

// A FIFO that nobody opens for writing: the tool's open of it would wait for
// ever. A state file of the tool's own and a user's environment file alike.
TEST(Interrupt, FifoWithoutAWriter) {
    struct Case {
        std::string what;
        std::string fifo;  // relative to the state directory
        Words args;
        int sig;
    };
    const Case cases[] = {
        {"current host", "current-host", {"ls"}, SIGTERM},
        {"env file", "vars.env", {"create", "--name", "NAME", "--env-file", "FIFO"}, SIGINT},
        {"env file, hang-up", "vars.env", {"create", "--name", "NAME", "--env-file", "FIFO"}, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        box_session s;
        std::string name = s.new_name("fifo");
        std::string fifo = s.home.path + "/" + c.fifo;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Words args = c.args;
        for (auto& a : args) {
            if (a == "NAME") a = name;
            if (a == "FIFO") a = fifo;
        }
        started_tool run(args, {.home = s.home.path});
        // Whether the signal comes before the open or during it, it must win.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        expect_ended_by(run, c.sig);
        EXPECT_TRUE(s.staging_files().empty());
        EXPECT_FALSE(s.has_record(name));
        if (testenv_ready()) {
            EXPECT_EQ(engine_state(name), "missing");
        }
    }
}

// The setup file is read before the box is made: an interrupt while it waits
// for a writer ends the command by the signal, and no box is made.
TEST(Interrupt, SetupFileFifoWithoutAWriter) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string name = s.new_name("setupfifo");
    std::string fifo = s.home.path + "/setup.sh";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    started_tool run({"create", "--name", name, "--setup-file", fifo}, {.home = s.home.path});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_FALSE(run.ended()) << "exit status " << run.exit_status();
    expect_ended_by(run, SIGINT);
    EXPECT_TRUE(s.staging_files().empty());
    EXPECT_FALSE(s.has_record(name));
    EXPECT_EQ(engine_state(name), "missing");
}

// The command lines of the live processes (zombies aside) that hold `part`
// and begin with `start`, each after "[pid parent state] " for a failure to
// show what is left and whose it is.
std::vector<std::string> live_processes_with(const std::string& part, const std::string& start = "") {
    std::vector<std::string> live;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string cmdline = slurp(e.path().string() + "/cmdline");
        if (cmdline.find(part) == std::string::npos || !cmdline.starts_with(start)) continue;
        std::string stat = slurp(e.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;
        std::istringstream rest(close == std::string::npos ? std::string() : stat.substr(close + 1));
        std::string state, parent;
        rest >> state >> parent;
        live.push_back("[" + e.path().filename().string() + " " + parent + " " + state + "] " + cmdline);
    }
    return live;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// The engine processes of this stub still running, by their command lines.
std::vector<std::string> live_stub_calls(const StubEngine& stub) { return live_processes_with(stub.dir() + "/docker"); }

// Creation starts the container while the engine check is still out; a
// signal then stops both engine processes before the run ends.
TEST(Interrupt, CreationLeavesNoEngineProcess) {
    StubEngine stub{"docker"};
    stub.answer("inspect", 1, "", "Error: No such object: tavrin-dev\n");
    stub.delay("info", "5");
    stub.delay("run", "5");
    temp_dir dir;
    started_tool run({"create", "--name", "dev", "--image", "img"}, {.home = dir.path});
    auto run_started = [&] {
        for (const auto& call : stub.calls())
            if (call[0] == "run") return true;
        return false;
    };
    ASSERT_TRUE(wait_until(run_started, 10000)) << "the run did not start while the check was out";
    expect_ended_by(run, SIGINT);
    // Signalled as the tool ends, they are gone a moment later: on a loaded
    // machine a process told to end may not have run yet.
    std::vector<std::string> live;
    EXPECT_TRUE(wait_until([&] { return (live = live_stub_calls(stub)).empty(); }, 10000))
        << live.size() << " left, the first: " << (live.empty() ? "" : live[0]);
}

// A change of a box's run (start, stop, restart, pause, unpause) under way
// when the signal comes runs to its end, out of reach of the signal, before
// the tool ends by it: podman's client stopped part way through a start leaves
// a container "initialized" that no later start or exec can use. (A stand-in
// engine takes 3 s over the step; one that got the signal would end at once.)
TEST(Interrupt, AChangeOfTheBoxsRunUnderWayIsLetFinish) {
    struct Case {
        Words args;
        std::string state, verb;
        int sig;
    };
    const Case cases[] = {
        {{"start", "dev"}, "exited", "start", SIGINT},
        {{"restart", "dev"}, "running", "restart", SIGTERM},
        {{"stop", "dev"}, "running", "stop", SIGHUP},
        {{"pause", "dev"}, "running", "pause", SIGINT},
        {{"resume", "dev"}, "paused", "unpause", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        StubEngine stub{"docker"};
        stub.answer("inspect", 0, c.state + "\n");
        stub.delay(c.verb, "3");
        temp_dir home;
        save_record(home.path, record_for("dev"));
        started_tool run(c.args, {.home = home.path});
        auto under_way = [&] {
            for (const auto& call : stub.calls())
                if (call[0] == c.verb) return true;
            return false;
        };
        ASSERT_TRUE(wait_until(under_way, 30000)) << "the step never began";
        auto start = std::chrono::steady_clock::now();
        run.signal(c.sig);
        ASSERT_TRUE(run.wait(60000)) << "the run did not end";
        EXPECT_EQ(run.signal_of_end(), c.sig) << "it ended with exit status " << run.exit_status();
        EXPECT_GE(ms_since(start), 1000) << "the step was cut short";
        EXPECT_TRUE(live_stub_calls(stub).empty());
    }
}

// An engine client slow to go: it ignores SIGTERM, as a client under load
// takes seconds to end. The signal still ends the tool at once (the aim is
// 100 ms; the bound leaves room for a loaded machine and is far short of the
// 5 s grace), the client is killed once its grace is over, and what runs in
// the box for the tool's own reading (cat's, a job log's follow) ends with
// it. An exec's command itself runs on in the box, as the engine leaves it.
// The runs go side by side, so their graces pass together.
TEST(Interrupt, NoWaitOnAnEngineClientSlowToEnd) {
    TAVRIN_REQUIRE_TESTENV();
    constexpr int kPromptEndMs = 2000;
    temp_dir home;
    temp_dir slow;
    // No `exec`: the shell, the tool's child, ignores SIGTERM while the real
    // client runs.
    spit(slow.path + "/" + engine_name(), "#!/bin/sh\ntrap '' TERM\n'" + engine_program() + "' \"$@\"\n");
    ::chmod((slow.path + "/" + engine_name()).c_str(), 0755);
    const char* path = std::getenv("PATH");
    std::string slow_path = "PATH=" + slow.path + ":" + (path ? path : "");

    live_box box("sigslow");
    ASSERT_TRUE(box.made) << box.error;
    save_record(home.path, record_for(box.name));
    const std::string endless = "/tmp/" + unique_name("endless");
    ASSERT_EQ(box.sh("truncate -s 1099511627776 " + endless).status, 0);
    tool_result job = run_tool({"exec", box.name, "--background", "--", "sh", "-c", "echo up; exec sleep 100"},
                               {.home = home.path});
    ASSERT_EQ(job.status, 0) << job.err;
    std::string job_id = job.out.substr(0, job.out.find('\n'));

    struct Case {
        std::string what;
        Words args;
        int sig;
    };
    const Case cases[] = {
        {"exec", {"exec", box.name, "--", "sh", "-c", "echo up; exec sleep 100"}, SIGINT},
        {"cat", {"cat", box.name, endless}, SIGHUP},
        {"jobs logs -f", {"jobs", "logs", box.name, job_id, "-f"}, SIGTERM},
    };
    std::vector<std::unique_ptr<started_tool>> runs;
    for (const auto& c : cases)
        runs.push_back(std::make_unique<started_tool>(c.args, tool_options{.home = home.path, .env = {slow_path}}));
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        started_tool& run = *runs[i];
        SCOPED_TRACE(c.what + " SIG" + name_of(c.sig));
        ASSERT_TRUE(wait_until([&] { return run.unread() > 0 || run.ended(); }, 60000));
        ASSERT_FALSE(run.ended()) << "exit status " << run.exit_status();
        auto start = std::chrono::steady_clock::now();
        run.signal(c.sig);
        ASSERT_TRUE(run.wait(30000)) << "the run did not end";
        EXPECT_LT(ms_since(start), kPromptEndMs) << "the run waited on the engine's client";
        EXPECT_EQ(run.signal_of_end(), c.sig) << "it ended with exit status " << run.exit_status();
        // Its reader goes too, as a Ctrl-C ends a whole pipeline: the real
        // client behind the stand-in, which no signal of the tool's reaches,
        // is not left writing into a pipe nobody reads.
        runs[i].reset();
    }
    // The clients (shells ignoring SIGTERM) are killed after their grace,
    // and the stoppers that outlived the runs go with them. The run that ends
    // the box side by its token may look for it for 10 s (it may not have
    // started yet), through the same slow client: the bound leaves a loaded
    // machine room beyond that.
    std::vector<std::string> left;
    EXPECT_TRUE(wait_until(
        [&] {
            left = live_processes_with(slow.path);
            for (auto& p : live_processes_with(box.name, std::string(TAVRIN_BIN) + '\0')) left.push_back(p);
            return left.empty();
        },
        60000))
        << left.size() << " left:\n" << join_lines(left);
    // The box's runs that read for the tool are gone (both carry the mark
    // in their environment); the job and the exec's command are not theirs.
    auto r = box.sh("i=0; while grep -qs TAVRIN_LOOK= /proc/[0-9]*/environ; do "
                    "[ $i -ge 300 ] && exit 1; i=$((i+1)); sleep 0.1; done");
    EXPECT_EQ(r.status, 0) << "a run of the tool's in the box runs on";
}

// Two million lines, just under the size cap: read in linear time (about a
// second here; the bound below leaves room for a slow machine), and a signal
// in the middle of the read still ends the run at once.
// A command waiting for a box that another command is changing (here: the
// test, holding the box's lock) ends by the signal as at any other moment;
// one killed outright while it waits leaves nothing that stops the next
// command once the change is done. (A stand-in engine answers for the box.)
TEST(Interrupt, WaitingForABoxAnotherCommandIsChanging) {
    StubEngine stub("podman");
    temp_dir home;
    const std::string box = unique_name("sigwait");
    save_record(home.path, record_for(box));
    stub.answer("inspect", 0, "running\n");
    const std::string lock_dir = home.path + "/leases/" + box;
    fs::create_directories(lock_dir);
    int held = ::open(lock_dir.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const Words args{"exec", box, "--", "true"};
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(std::string("SIG") + name_of(sig));
        started_tool run(args, {.home = home.path});
        ASSERT_TRUE(wait_until([&] { return waits_for_a_lock(run.pid()) || run.wait(0); }, 30000));
        ASSERT_FALSE(run.ended()) << "it ended with exit status " << run.exit_status();
        expect_ended_by(run, sig);
    }
    ::close(held);
    auto r = run_tool(args, {.home = home.path, .timeout_ms = 30000});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_empty(lock_dir));
}

TEST(Interrupt, EnvFileOfTwoMillionLines) {
    StubEngine stub{"docker"};
    stub.answer("info", 1, "", "down\n");  // the run stops right after reading
    temp_dir dir;
    std::string path = dir.path + "/big.env";
    {
        std::string text;
        text.reserve(16 << 20);
        static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        for (int i = 0; i < 2000000; ++i) {
            text += 'K';
            for (int v = i; v > 0; v /= 62) text += digits[v % 62];
            text += "=1\n";
        }
        ASSERT_LT(text.size(), size_t{16} << 20);
        spit(path, text);
    }
    Words args{"create", "--name", "big", "--env-file", path};

    auto start = std::chrono::steady_clock::now();
    tool_result r = run_tool(args, {.home = dir.path, .timeout_ms = 120000});
    ASSERT_FALSE(r.timed_out) << "the file was not read within 120 s";
    // Read whole, and then refused: that many variables cannot travel on the
    // engine's command line.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("tavrin: the 2000000 variables of --env/--env-file take ")) << r.err;
    std::cerr << "two million lines read in " << ms_since(start) << " ms\n";

    started_tool run(args, {.home = dir.path});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    expect_ended_by(run, SIGINT);
}

// What a killed run leaves (SIGKILL gives no chance to clean up) goes with the
// next run that stages a file of that kind, once it is old enough that no
// run can still be using it.
TEST(Interrupt, StagingFilesOfAKilledRunGoWithTheNextRun) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    spit(s.home.path + "/secrets.json", R"({"TOKEN":"t"})");
    auto leave = [&](const std::string& name, int minutes) {
        spit(s.home.path + "/" + name, "TOKEN=t\n");
        ::chmod((s.home.path + "/" + name).c_str(), 0600);
        fs::last_write_time(s.home.path + "/" + name,
                            fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
    };
    const std::string stale = ".env-00112233445566aa";
    const std::string fresh = ".env-00112233445566bb";
    const std::string other_kind = "setup-00112233445566cc.tmp.sh";
    leave(stale, 11);
    leave(fresh, 2);
    leave(other_kind, 11);

    std::string name = s.new_name("stale");
    tool_result r = s.tavrin({"create", "--name", name, "--secrets", "TOKEN"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(s.home.path + "/" + stale));
    EXPECT_TRUE(fs::exists(s.home.path + "/" + fresh));
    EXPECT_TRUE(fs::exists(s.home.path + "/" + other_kind));
    EXPECT_EQ(s.staging_files().size(), 2u);  // the two left alone, and none of this run
}

}  // namespace
}  // namespace tavrin::test
