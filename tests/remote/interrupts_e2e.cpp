// A command through a host (-H) that the user interrupts ends on the server
// too, with what an interrupt here leaves: a pull leaves no folder there
// (and none of its files readable by anyone else at any moment), a save no
// snapshot and no image, a follow nothing running. A client killed outright
// tells nothing: its command runs on, and a pull's folder goes once the
// server's pull has ended; a pull whose folder went all the same fails
// rather than make the folder again.
#include "remote/remote_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace tavrin {
namespace {

using test::slurp;
using test::spit;
using test::tool_result;

class Interrupts : public test::RemoteHost {
protected:
    std::string box;
    std::string work = client + "/work";
    std::string gate = tmp.path + "/gate";

    void SetUp() override {
        test::RemoteHost::SetUp();
        if (IsSkipped()) return;
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(gate);
        add_host();
        box = test::unique_name("intr");
        tool_result r = tavrin({"-H", "srv", "create", "--name", box});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        spit(gate + "/go", "");
        if (!box.empty()) test::engine({"rm", "-f", "-v", "tavrin-" + box});
        test::RemoteHost::TearDown();
    }

    std::unique_ptr<test::started_tool> start(const std::vector<std::string>& words) {
        std::vector<std::string> args{"-H", "srv"};
        args.insert(args.end(), words.begin(), words.end());
        return std::make_unique<test::started_tool>(args, test::tool_options{.home = client, .env = env(), .cwd = work});
    }
    void reopen_gate() {
        for (const char* f : {"started", "go", "done"}) std::filesystem::remove(gate + "/" + f);
    }
    bool gate_reached() {
        return test::wait_until([&] { return std::filesystem::exists(gate + "/started"); }, 300000);
    }
    // The server's own commands of this test whose words hold all of `words`
    // (the client's are gone by the time this is asked).
    std::vector<int> server_commands(std::vector<std::string> words) {
        std::vector<int> out;
        for (int pid : test::server_processes(server, "tavrin")) {
            std::vector<std::string> args = test::cmdline_words(pid);
            bool all = true;
            for (const std::string& w : words) all = all && std::find(args.begin(), args.end(), w) != args.end();
            if (all) out.push_back(pid);
        }
        return out;
    }
    std::string in_box(const std::string& script) {
        tool_result r = test::engine({"exec", "tavrin-" + box, "sh", "-c", script});
        EXPECT_EQ(r.status, 0) << script << ": " << r.err;
        return r.out;
    }
};

// The pull's private folder on the server, as the daemon was told it.
std::string pull_folder(const std::vector<std::vector<std::string>>& runs) {
    for (const auto& run : runs) {
        if (run.empty()) continue;
        const std::string& command = run.back();
        size_t at = command.find("'/tmp/tavrin-pull-");
        if (at != std::string::npos && command.find("mkdir -m 700") != std::string::npos)
            return command.substr(at + 1, command.find('\'', at + 1) - at - 1);
    }
    return {};
}

// Watches a folder for as long as it lives: while it exists it must be
// private (no bit for group or others), so nothing in it is readable by
// another account at any moment.
struct privacy_watch {
    std::string path;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> widest{0};
    std::thread thread;
    explicit privacy_watch(std::string p) : path(std::move(p)) {
        thread = std::thread([this] {
            while (!stop) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) == 0) widest = widest | (st.st_mode & 0777 & 077);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~privacy_watch() {
        stop = true;
        thread.join();
    }
};

// The pull stopped while the server copies out of the box, by each signal;
// then the server's copy is let go. Interrupted, the server's pull ends at
// once and removes its folder; killed, the client's ssh run takes the folder
// along once the server's pull has ended.
TEST_F(Interrupts, APullStoppedWhileTheServerCopiesLeavesNoFolderThere) {
    in_box("head -c 1048576 /dev/urandom > /data/home/big.bin");
    test::gate_server_engine(bin, gate, "cp");
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        reopen_gate();
        std::filesystem::remove(ssh_log);
        auto run = start({"pull", box, "/data/home/big.bin", "got"});
        ASSERT_TRUE(gate_reached());
        const std::string folder = pull_folder(ssh_runs());
        ASSERT_FALSE(folder.empty());
        privacy_watch watch(folder);
        run->signal(sig);
        ASSERT_TRUE(run->wait(20000));
        EXPECT_EQ(run->signal_of_end(), sig);
        // Interrupted, the server's pull has ended by now or soon does, its
        // copy never let go; killed, it runs on until the copy is.
        if (sig != SIGKILL) {
            EXPECT_TRUE(test::wait_until([&] { return server_commands({"pull", box}).empty(); }, 60000));
        }
        spit(gate + "/go", "");
        EXPECT_TRUE(test::wait_until([&] { return server_commands({"pull", box}).empty(); }, 300000));
        // Killed, the ssh run's shell there removes it once it sees that pull gone.
        EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(std::filesystem::symlink_status(folder)); },
                                     60000))
            << folder;
        EXPECT_EQ(watch.widest.load(), 0u) << folder;
        std::filesystem::remove_all(folder);
        EXPECT_FALSE(std::filesystem::exists(work + "/got"));
    }
}

// The bytes a process has read so far, as the kernel counts them.
long long bytes_read(int pid) {
    const std::string io = slurp("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// Input that the command in the box never reads fills every buffer between
// it and the client (the engine's, the daemon's, the tunnel's); an
// interrupt still reaches the server, and the command there ends with its
// engine exec, as an interrupt here ends them.
TEST_F(Interrupts, AnInterruptReachesACommandWhoseInputIsBackedUp) {
    int round = 0;
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::string seconds = std::to_string(301 + round++);
        auto run = std::make_unique<test::started_tool>(
            std::vector<std::string>{"-H", "srv", "exec", "--stdin", box, "--", "sleep", seconds},
            test::tool_options{.home = client, .env = env(), .cwd = work, .input_file = "/dev/zero"});
        const std::vector<std::string> there{"exec", "--stdin", box, "--", "sleep", seconds};
        ASSERT_TRUE(test::wait_until([&] { return !server_commands(there).empty(); }, 300000));
        // Backed up: the client has sent a good deal and can send no more.
        long long seen = -1;
        ASSERT_TRUE(test::wait_until(
            [&] {
                long long now = bytes_read(run->pid());
                bool still = now == seen && now > (1LL << 20);
                seen = now;
                if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return still;
            },
            300000));
        run->signal(sig);
        ASSERT_TRUE(run->wait(20000));
        EXPECT_EQ(run->signal_of_end(), sig);
        EXPECT_TRUE(test::wait_until([&] { return server_commands(there).empty(); }, 60000));
        EXPECT_TRUE(test::wait_until(
            [&] { return test::pids_with_words({"exec", "-i", "tavrin-" + box, "sleep", seconds}).empty(); }, 60000));
    }
}

// The client's ssh run of the pull whose folder is `folder`: the run that
// made the folder and holds it.
int pull_run_of(const std::string& folder) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (test::chomped(slurp("/proc/" + pid + "/comm")) != "ssh") continue;
        std::vector<std::string> words = test::cmdline_words(std::stoi(pid));
        if (!words.empty() && words.back().find("read go") != std::string::npos &&
            words.back().find(folder) != std::string::npos)
            return std::stoi(pid);
    }
    return -1;
}

// The server's folder of a pull lasts as long as the server's pull: the ssh
// run that made it lost (killed here, as a cut connection would end it), the
// folder stays while the server still copies into it and goes once that copy
// has ended. A folder that goes all the same under the server's pull (taken
// by hand here) fails the pull with that reason, not with the engine's
// words about a path it could not find.
TEST_F(Interrupts, TheServersFolderOutlivesItsSshRunAndIsMissedInWords) {
    in_box("echo x > /data/home/x.txt");
    test::gate_server_engine(bin, gate, "cp");
    for (const bool by_hand : {false, true}) {
        SCOPED_TRACE(by_hand ? "removed by hand" : "ssh run lost");
        reopen_gate();
        std::filesystem::remove(ssh_log);
        tool_result r;
        std::thread pull([&] { r = tavrin({"-H", "srv", "pull", box, "/data/home/x.txt", work + "/got"}); });
        // An assertion that ends the round early still lets the pull end.
        struct joined {
            std::thread& t;
            std::string go;
            ~joined() {
                if (!t.joinable()) return;
                spit(go, "");
                t.join();
            }
        } join_at_end{pull, gate + "/go"};
        ASSERT_TRUE(gate_reached());
        const std::string folder = pull_folder(ssh_runs());
        ASSERT_FALSE(folder.empty());
        if (by_hand) {
            std::filesystem::remove_all(folder);
        } else {
            int run = pull_run_of(folder);
            ASSERT_GT(run, 0);
            ::kill(run, SIGKILL);
            ASSERT_TRUE(test::wait_until([&] { return pull_run_of(folder) < 0; }, 60000));
            // Held while the server's copy waits.
            for (int i = 0; i < 30; ++i) {
                ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        spit(gate + "/go", "");
        pull.join();
        EXPECT_EQ(r.status, 1) << r.err;
        if (by_hand) {
            EXPECT_EQ(r.err, "tavrin: error error: pull failed: the server's folder " + folder + " went away\n");
        }
        EXPECT_TRUE(test::wait_until([&] { return server_commands({"pull", box}).empty(); }, 300000));
        EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(std::filesystem::symlink_status(folder)); },
                                     60000))
            << folder;
        EXPECT_FALSE(std::filesystem::exists(work + "/got"));
    }
}

// A save interrupted during its commit on the server leaves no snapshot and
// no image there, as one interrupted here does.
TEST_F(Interrupts, AnInterruptedSaveLeavesNoSnapshotThere) {
    test::gate_server_engine(bin, gate, "commit");
    const std::string name = test::unique_name("s");
    auto run = start({"snapshot", "save", box, "--name", name});
    ASSERT_TRUE(gate_reached());
    run->signal(SIGTERM);
    ASSERT_TRUE(run->wait(20000));
    EXPECT_EQ(run->signal_of_end(), SIGTERM);
    // The commit under way is let finish, then its image goes.
    spit(gate + "/go", "");
    EXPECT_TRUE(test::wait_until([&] { return server_commands({"snapshot", "save", box}).empty(); }, 300000));
    tool_result ls = test::run_tool({"--json", "snapshot", "ls"}, {.home = server, .env = env()});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.out.find(name), std::string::npos) << ls.out;
    tool_result images = test::engine({"images", "--format", "{{.Repository}}"});
    EXPECT_EQ(images.out.find("tavrin-snap-" + name), std::string::npos) << images.out;
}

// A follow of a job's log interrupted through the host leaves no follower on
// the server, and so does a follow whose reader quits; the job itself runs
// on.
TEST_F(Interrupts, AnInterruptedFollowLeavesNothingRunningThere) {
    tool_result started = tavrin({"-H", "srv", "exec", box, "--background", "--", "while :; do echo tick; sleep 1; done"});
    ASSERT_EQ(started.status, 0) << started.err;
    const std::string id = started.out.substr(0, started.out.find('\n'));
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto run = start({"jobs", "logs", box, id, "-f"});
        ASSERT_TRUE(test::wait_until([&] { return run->unread() > 0; }, 300000));
        run->signal(sig);
        ASSERT_TRUE(run->wait(20000));
        EXPECT_EQ(run->signal_of_end(), sig);
        EXPECT_TRUE(test::wait_until([&] { return server_commands({"jobs", "logs", box}).empty(); }, 60000));
    }
    // The box's own log, which stays silent: interrupted once it runs there.
    auto run = start({"logs", box, "--follow"});
    ASSERT_TRUE(test::wait_until([&] { return !server_commands({"logs", box, "--follow"}).empty(); }, 300000));
    run->signal(SIGHUP);
    ASSERT_TRUE(run->wait(20000));
    EXPECT_EQ(run->signal_of_end(), SIGHUP);
    EXPECT_TRUE(test::wait_until([&] { return server_commands({"logs", box, "--follow"}).empty(); }, 60000));
    // A reader that quits ends the follow there as well.
    const std::string line = "'" TAVRIN_BIN "' -H srv jobs logs " + box + " " + id + " -f | head -c 1 >/dev/null";
    tool_result r = test::run_cmd({"bash", "-c", line}, {.home = client, .env = env(), .timeout_ms = 120000});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::wait_until([&] { return server_commands({"jobs", "logs", box}).empty(); }, 60000));
    tool_result listed = tavrin({"-H", "srv", "jobs", "ls", box});
    EXPECT_NE(listed.out.find("running"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace tavrin
