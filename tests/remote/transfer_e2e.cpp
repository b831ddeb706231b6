// cp, push and pull with a box on a host (-H): the data crosses as a tar
// stream through ssh into a private folder on the server (the test sshd on
// this machine), the server's daemon moves it in or out of a box of the real
// engine, and the folder is removed afterwards. Local paths live only in the test's own
// working folder, so the server side can never see them by accident.
#include "remote/remote_support.h"
#include "support/tar_bytes.h"
#include "cli/text.h"
#include "store/state_dir.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <random>
#include <utility>

namespace tavrin {
namespace {

using test::slurp;
using test::spit;
using test::tool_result;

class Transfer : public test::RemoteHost {
protected:
    std::string box;
    std::string work = client + "/work";

    void SetUp() override {
        test::RemoteHost::SetUp();
        if (IsSkipped()) return;
        std::filesystem::create_directories(work);
        add_host();
        box = test::unique_name("xfer");
        tool_result r = tavrin({"-H", "srv", "create", "--name", box});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        if (!box.empty()) test::engine({"rm", "-f", "-v", "tavrin-" + box});
        test::RemoteHost::TearDown();
    }

    // The tool with `args`, in the local working folder.
    tool_result here(const std::vector<std::string>& args, const std::string& input = "") {
        return test::run_tool(args, {.home = client, .input = input, .env = env(), .cwd = work});
    }
    tool_result on_srv(std::vector<std::string> words) {
        words.insert(words.begin(), {"-H", "srv"});
        return here(words);
    }
    std::string in_box(const std::string& script) {
        tool_result r = test::engine({"exec", "tavrin-" + box, "sh", "-c", script});
        EXPECT_EQ(r.status, 0) << script << ": " << r.err;
        return r.out;
    }

    // The private folders named by the logged ssh runs: each one made once
    // and gone now. A pull's folder goes by a run of the client's; a push's
    // by the server's push itself, the client's run only after a failure.
    std::vector<std::string> folders_made() {
        auto [made, removed] = folder_runs();
        for (const std::string& path : removed)
            EXPECT_NE(std::find(made.begin(), made.end(), path), made.end()) << path;
        for (const std::string& path : made) {
            EXPECT_FALSE(std::filesystem::exists(path)) << path;
            if (path.find("/tavrin-pull-") != std::string::npos) {
                EXPECT_NE(std::find(removed.begin(), removed.end(), path), removed.end()) << path;
            }
        }
        return made;
    }
    // The folders that the logged ssh runs made and removed, in order.
    std::pair<std::vector<std::string>, std::vector<std::string>> folder_runs() {
        std::vector<std::string> made, removed;
        for (const auto& run : ssh_runs()) {
            if (run.empty()) continue;
            const std::string& command = run.back();
            size_t at = command.find("'/tmp/tavrin-");
            if (at == std::string::npos) continue;
            std::string folder = command.substr(at + 1, command.find('\'', at + 1) - at - 1);
            if (command.find("mkdir -m 700 ") != std::string::npos) made.push_back(folder);
            if (command.find("rm -rf ") != std::string::npos) removed.push_back(folder);
        }
        return {made, removed};
    }
    std::vector<std::string> work_entries() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(work)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A program of this name first on the tool's PATH (not the server's).
    void fake_program(const std::string& name, const std::string& script) {
        std::string dir = tmp.path + "/fake-bin";
        std::filesystem::create_directories(dir);
        spit(dir + "/" + name, "#!/bin/sh\n" + script);
        ::chmod((dir + "/" + name).c_str(), 0755);
        extra_env = {"PATH=" + dir + ":" + std::getenv("PATH")};
    }
};

TEST_F(Transfer, PushAndPullBothWays) {
    spit(work + "/notes.txt", "local notes\n");
    std::filesystem::create_directories(work + "/proj/sub");
    spit(work + "/proj/a.txt", "a\n");
    spit(work + "/proj/sub/b.txt", "b\n");

    // Into the box, checked there.
    tool_result r = on_srv({"push", box, "notes.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pushed notes.txt -> " + box + "\n");
    EXPECT_EQ(in_box("cat /data/home/notes.txt"), "local notes\n");
    struct Push {
        std::vector<std::string> words;
        std::string check;
        std::string expected;
    };
    const std::vector<Push> pushes = {
        {{"push", box, "proj"}, "cat /data/home/proj/a.txt /data/home/proj/sub/b.txt", "a\nb\n"},
        {{"push", box, work + "/proj/", "/data/home/flat"}, "cat /data/home/flat/a.txt /data/home/flat/sub/b.txt",
         "a\nb\n"},
        {{"push", box, "notes.txt", "/data/home/renamed.txt"}, "cat /data/home/renamed.txt", "local notes\n"},
        {{"push", box, "notes.txt", "/data/home/proj"}, "cat /data/home/proj/notes.txt", "local notes\n"},
        {{"cp", "notes.txt", box + ":/data/home/by-cp.txt"}, "cat /data/home/by-cp.txt", "local notes\n"},
    };
    for (const Push& p : pushes) {
        SCOPED_TRACE(p.words[2]);
        r = on_srv(p.words);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(in_box(p.check), p.expected);
    }

    // Back here, checked here.
    std::filesystem::create_directories(work + "/existing");
    struct Pull {
        std::vector<std::string> words;
        std::string local;
        std::string expected;
    };
    const std::vector<Pull> pulls = {
        {{"pull", box, "/data/home/renamed.txt"}, "renamed.txt", "local notes\n"},
        {{"pull", box, "/data/home/proj", "copy"}, "copy/sub/b.txt", "b\n"},
        // A trailing "/" names the folder's contents, as here.
        {{"pull", box, "/data/home/flat/"}, "a.txt", "a\n"},
        {{"pull", box, "/data/home/by-cp.txt", "existing"}, "existing/by-cp.txt", "local notes\n"},
        {{"pull", box, "/data/home/proj", "existing"}, "existing/proj/a.txt", "a\n"},
        {{"cp", box + ":/data/home/notes.txt", "back.txt"}, "back.txt", "local notes\n"},
    };
    for (const Pull& p : pulls) {
        SCOPED_TRACE(p.local);
        r = on_srv(p.words);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(work + "/" + p.local), p.expected);
    }
    EXPECT_EQ(on_srv({"pull", box, "/data/home/notes.txt"}).out, "pulled " + box + ":/data/home/notes.txt\n");

    EXPECT_EQ(folders_made().size(), 1 + pushes.size() + pulls.size() + 1);
}

// A name holding a pattern character crosses as that one name, with a1 and
// a2 beside it on either side.
TEST_F(Transfer, NamesWithPatternCharactersAreOneName) {
    auto listing = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::string out;
        for (const std::string& n : names) out += n + "\n";
        return out;
    };
    for (const std::string& name : std::vector<std::string>{"a*", "a?", "[ab]"}) {
        SCOPED_TRACE(name);
        const std::string sub = "/data/home/" + test::unique_name("g");
        in_box("mkdir -p " + sub + "/in && cd " + sub + " && echo one > a1 && echo two > a2 && echo named > '" + name + "'");
        const std::string local = test::unique_name("l");
        for (const std::string& f : std::vector<std::string>{"a1", "a2"}) spit(work + "/" + local + "/" + f, f + "\n");
        spit(work + "/" + local + "/" + name, "here\n");

        tool_result r = on_srv({"push", box, local + "/" + name, sub + "/in"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(in_box("ls -A " + sub + "/in; cat '" + sub + "/in/" + name + "'"), name + "\nhere\n");

        const std::string out = local + "-out";
        std::filesystem::create_directories(work + "/" + out);
        r = on_srv({"pull", box, sub + "/" + name, out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listing(work + "/" + out), name + "\n");
        EXPECT_EQ(slurp(work + "/" + out + "/" + name), "named\n");
    }
    folders_made();
}

TEST_F(Transfer, FlagWordsAndAwkwardLocalNames) {
    spit(work + "/notes.txt", "n\n");
    spit(work + "/a:b", "colon\n");
    spit(work + "/-", "hyphen\n");
    in_box("mkdir -p /data/home/d && echo in-d > /data/home/d/f.txt && echo dash > /data/home/-x");

    struct Case {
        std::vector<std::string> words;
        std::string box_check;  // empty: look here instead
        std::string local;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // -r in front of the paths: still a pull to this machine.
        {{"cp", "-r", box + ":/data/home/d", "./got"}, "", "got/f.txt", "in-d\n"},
        {{"cp", "--recursive", box + ":/data/home/d", "got2", "-p"}, "", "got2/f.txt", "in-d\n"},
        // Flag words of a pull are not the daemon's to read.
        {{"pull", box, "/data/home/d", "got3", "--no-such-flag"}, "", "got3/f.txt", "in-d\n"},
        // -p reaches the daemon's push, which makes the folder first.
        {{"push", "-p", box, "notes.txt", "/data/home/new/deep"}, "cat /data/home/new/deep/notes.txt", "", "n\n"},
        {{"cp", "notes.txt", box + ":/data/home/p2/q", "--parents"}, "cat /data/home/p2/q/notes.txt", "", "n\n"},
        // Local names that look like an option or a host.
        {{"pull", box, "/data/home/-x"}, "", "-x", "dash\n"},
        {{"push", box, "a:b"}, "cat /data/home/a:b", "", "colon\n"},
        {{"pull", box, "/data/home/a:b", "c:d"}, "", "c:d", "colon\n"},
        // A host file named "-" is a file, both ways.
        {{"push", box, "-", "/data/home/nm/", "-p"}, "cat /data/home/nm/-", "", "hyphen\n"},
        {{"pull", box, "/data/home/-x", "-"}, "", "-", "dash\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[1] + " " + c.words[2]);
        tool_result r = on_srv(c.words);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.box_check.empty())
            EXPECT_EQ(slurp(work + "/" + c.local), c.expected);
        else
            EXPECT_EQ(in_box(c.box_check), c.expected);
    }
    EXPECT_EQ(folders_made().size(), cases.size());

    // The caller's input is still there for the next program.
    tool_result r = test::run_cmd(
        {"sh", "-c", std::string(TAVRIN_BIN) + " -H srv pull " + box + " /data/home/a:b again.txt; cat"},
        {.home = client, .input = "rest of input\n", .env = env(), .cwd = work});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pulled " + box + ":/data/home/a:b\nrest of input\n") << r.err;
    EXPECT_EQ(slurp(work + "/again.txt"), "colon\n");
}

TEST_F(Transfer, JsonReachesTheDaemon) {
    spit(work + "/notes.txt", "n\n");
    tool_result r = here({"--json", "-H", "srv", "push", box, "notes.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> folders = folders_made();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(r.out, "{\"pushed\":\"notes.txt\"}\n");

    r = here({"--json", "-H", "srv", "pull", box, "/data/home/notes.txt", "back.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"pulled\":\"/data/home/notes.txt\"}\n");
    EXPECT_EQ(slurp(work + "/back.txt"), "n\n");

    // A failure of the daemon's own comes back as its JSON.
    r = here({"--json", "-H", "srv", "pull", box, "/data/home/nosuch"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"not_found\",\"message\":\"no such path in the box: "
                     "'/data/home/nosuch'\"}}\n");
    EXPECT_EQ(folders_made().size(), 3u);
}

TEST_F(Transfer, Failures) {
    spit(work + "/notes.txt", "n\n");
    size_t runs = ssh_runs().size();
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const std::vector<Case> usage = {
        {{"cp", box + ":/a", box + ":/b"}, "cp copies between the host and one box"},
        {{"cp", "notes.txt", "elsewhere.txt"}, "cp needs one side as BOX:/path"},
    };
    for (const Case& c : usage) {
        tool_result r = on_srv(c.words);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tavrin: error usage: " + c.err + "\n");
        r = here({"--json", "-H", "srv", c.words[0], c.words[1], c.words[2]});
        EXPECT_EQ(r.out, "{\"error\":{\"code\":\"usage\",\"message\":\"" + c.err + "\"}}\n");
    }
    EXPECT_EQ(ssh_runs().size(), runs);

    // The daemon's failure, with the folder removed.
    tool_result r = on_srv({"pull", box, "/data/home/nosuch"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such path in the box: '/data/home/nosuch'\n");
    EXPECT_FALSE(std::filesystem::exists(work + "/nosuch"));
    EXPECT_EQ(folders_made().size(), 1u);

    // Too few words: the daemon's own usage error.
    r = on_srv({"pull", box});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;

    // A push of a path that is not here goes to the daemon as typed.
    r = on_srv({"push", box, "/nonexistent-" + box});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such file or directory '/nonexistent-" + box + "'\n");
    EXPECT_EQ(folders_made().size(), 1u);
}

TEST_F(Transfer, StreamFailures) {
    spit(work + "/notes.txt", "n\n");
    in_box("echo x > /data/home/x.txt");
    // A tar here that fails: its words in the message, nothing landed,
    // nothing left on either side.
    fake_program("tar", "echo ' tar says no ' >&2; exit 2\n");
    tool_result r = on_srv({"push", box, "notes.txt", "/data/home/never.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: cannot read notes.txt: tar says no\n");
    EXPECT_EQ(in_box("test -e /data/home/never.txt && echo there || echo absent"), "absent\n");
    r = on_srv({"cp", box + ":/data/home/x.txt", "x.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: pull failed: cannot unpack into .: tar says no\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(work_entries(), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(folders_made().size(), 2u);
}

// A server whose disk is full: its tar says only "Wrote only ... bytes"; the
// message says why, and the server's folder goes. (The server's tar and df
// stand in for a full /tmp, which a test on a shared machine cannot make.)
TEST_F(Transfer, AFullDiskOnTheServerIsCalledThat) {
    spit(work + "/big.bin", std::string(10240, 'x'));
    spit(bin + "/tar", "#!/bin/sh\ncase \" $* \" in *' -x '*) cat >/dev/null\n"
                       "  echo 'tar: big.bin: Wrote only 512 of 10240 bytes' >&2; exit 2;; esac\nexec /usr/bin/tar \"$@\"\n");
    spit(bin + "/df", "#!/bin/sh\necho 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                      "echo 'tmpfs 1024 1024 0 100% /tmp'\n");
    for (const char* p : {"/tar", "/df"}) ::chmod((bin + p).c_str(), 0755);
    tool_result r = on_srv({"push", box, "big.bin", "/data/home/big.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(in_box("test -e /data/home/big.bin && echo there || echo absent"), "absent\n");
    folders_made();
}

// The server's commands tell of its silent engine, and the words reach the
// client's standard error; the command then does its work. The server's
// engine holds each copy call silent for three seconds, and each look at a
// box while the exec runs, and its daemon (restarted through a wrapper)
// tells after one.
TEST_F(Transfer, AServersSilentEngineIsToldHere) {
    const std::string engine = test::engine_name();
    const std::string looks_held = tmp.path + "/looks-held";
    spit(bin + "/" + engine, "#!/bin/sh\ncase $1 in cp) sleep 3;; inspect) [ -e '" + looks_held +
                                 "' ] && sleep 3;; esac\nPATH=${PATH#*:} exec " + engine + " \"$@\"\n");
    std::filesystem::remove(bin + "/tavrin");
    spit(bin + "/tavrin", std::string("#!/bin/sh\nTAVRIN_COPY_QUIET=1 TAVRIN_ENGINE_QUIET=1 exec '") + TAVRIN_BIN +
                              "' \"$@\"\n");
    for (const std::string& program : {engine, std::string("tavrin")}) ::chmod((bin + "/" + program).c_str(), 0755);
    tool_result restarted = test::run_cmd(
        {"ssh", target, "'" + bin + "/tavrin' serve --restart --port " + std::to_string(daemon_port)},
        {.env = env()});
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    spit(work + "/notes.txt", "hello\n");
    struct Run {
        std::vector<std::string> words;
        std::string command;
        std::string out;  // what standard output must hold, when it is the command's
    };
    const Run runs[] = {
        {{"push", box, "notes.txt", "/data/home/notes.txt"}, "push", ""},
        {{"pull", box, "/data/home/notes.txt", "back.txt"}, "pull", ""},
        {{"exec", box, "--", "cat /data/home/notes.txt"}, "exec", "hello\n"},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.command);
        if (run.command == "exec") spit(looks_held, "");
        tool_result r = on_srv(run.words);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!run.out.empty()) {
            EXPECT_EQ(r.out, run.out);
        }
        EXPECT_NE(r.err.find("tavrin: " + run.command + " is still waiting: " + engine + " has not answered for "),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(slurp(work + "/back.txt"), "hello\n");
    folders_made();
}

// A push whose connection ends during the server's copy into the box: the
// client ends only once that copy has, its folder is gone (removed by the
// server's push whatever the client did), and the words say that the box may
// hold a part of the file. A daemon restarted meanwhile is not called "not
// answering": it answers again.
TEST_F(Transfer, ACutConnectionWaitsForTheServersCopy) {
    const std::string gate = tmp.path + "/gate";
    std::filesystem::create_directories(gate);
    test::gate_server_engine(bin, gate, "cp");
    spit(work + "/big.txt", std::string(1 << 20, 'b'));
    auto push_in_background = [&](const std::string& name) {
        for (const char* f : {"started", "go", "done"}) std::filesystem::remove(gate + "/" + f);
        return std::make_unique<test::background_tool>(
            std::vector<std::string>{"-H", "srv", "push", box, work + "/big.txt", "/data/home/" + name},
            test::tool_options{.home = client, .env = env()}, tmp.path + "/" + name + ".out",
            tmp.path + "/" + name + ".err");
    };
    const std::string cut = "the connection to host 'srv' ended before the command finished; box '" + box +
                            "' holds either all of " + work + "/big.txt or none of it";
    // A copy still held when the test ends for any reason is let go.
    struct release {
        std::string path;
        ~release() { spit(path, ""); }
    } let_go{gate + "/go"};

    // The tunnel goes: the server's copy goes on and ends whole.
    auto run = push_in_background("one.txt");
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(gate + "/started"); }, 300000));
    const int tunnel = host("srv")->tunnel_pid;
    ::kill(tunnel, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !test::alive(tunnel); }, 10000));
    // Still waiting while the copy is held.
    EXPECT_FALSE(test::wait_until([&] { return run->ended(); }, 2000));
    spit(gate + "/go", "");
    ASSERT_TRUE(test::wait_until([&] { return run->ended(); }, 300000));
    EXPECT_TRUE(std::filesystem::exists(gate + "/done"));
    EXPECT_EQ(run->result().status, 1);
    EXPECT_EQ(slurp(tmp.path + "/one.txt.err"), "tavrin: error error: " + cut + "\n");
    EXPECT_EQ(in_box("wc -c < /data/home/one.txt"), std::to_string(1 << 20) + "\n");
    folders_made();

    // The daemon is restarted under the copy: its push ends with it.
    run = push_in_background("two.txt");
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(gate + "/started"); }, 300000));
    tool_result restarted = test::run_cmd(
        {"ssh", target, "'" + bin + "/tavrin' serve --restart --port " + std::to_string(daemon_port)},
        {.env = env()});
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    ASSERT_TRUE(test::wait_until([&] { return run->ended(); }, 300000));
    EXPECT_EQ(run->result().status, 1);
    EXPECT_EQ(slurp(tmp.path + "/two.txt.err"), "tavrin: error error: " + cut + "\n");
    folders_made();
    // The restarted daemon serves the next command.
    EXPECT_EQ(on_srv({"exec", box, "--", "true"}).status, 0);
}

// A pull killed while it unpacks leaves its folder beside the destination;
// the next pull there removes it, and never the folder of a pull that runs.
TEST_F(Transfer, APullKilledWhileUnpackingLeavesNothingTheNextDoesNotRemove) {
    in_box("echo x > /data/home/x.txt");
    const std::string unpacking = tmp.path + "/unpacking";
    fake_program("tar", "case \"$1\" in -x) echo $$ > '" + unpacking + "'; exec sleep 60;; esac\nexec /usr/bin/tar \"$@\"\n");
    {
        test::started_tool run({"-H", "srv", "pull", box, "/data/home/x.txt", "x.txt"},
                               {.home = client, .env = env(), .cwd = work});
        ASSERT_TRUE(test::wait_until([&] { return !slurp(unpacking).empty(); }, 300000));
        run.signal(SIGKILL);
        ASSERT_TRUE(run.wait(20000));
        ::kill(std::stoi(slurp(unpacking)), SIGKILL);
    }
    std::vector<std::string> left = work_entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".tavrin-pull-", 0), 0u) << left[0];
    // One killed before it renamed the folder it was making leaves that.
    spit(work + "/.tavrin-pulling-000000000badc0de/part", "p\n");
    std::filesystem::permissions(work + "/.tavrin-pulling-000000000badc0de", std::filesystem::perms::owner_all);
    std::filesystem::last_write_time(work + "/.tavrin-pulling-000000000badc0de",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
    // Folders of pulls that still run: each holds its folder locked, or has
    // only just made it and not locked it yet.
    std::filesystem::create_directory(work + "/.tavrin-pulling-000000000000beef");
    std::filesystem::permissions(work + "/.tavrin-pulling-000000000000beef", std::filesystem::perms::owner_all);
    const std::vector<std::string> running{".tavrin-pull-00000000feedf00d", ".tavrin-pulling-000000000000beef",
                                           ".tavrin-pulling-0000000000c0ffee"};
    std::vector<int> held;
    for (const std::string& name : running) {
        if (name == running[1]) continue;
        std::filesystem::create_directory(work + "/" + name);
        std::filesystem::permissions(work + "/" + name, std::filesystem::perms::owner_all);
        int fd = ::open((work + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        held.push_back(fd);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << name;
    }

    extra_env.clear();
    tool_result r = on_srv({"pull", box, "/data/home/x.txt", "y.txt"});
    for (int fd : held) ::close(fd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(work_entries(), (std::vector<std::string>{running[0], running[1], running[2], "y.txt"}));
}

TEST_F(Transfer, ASignalEndsItAtOnceAndTheServersFolderGoes) {
    spit(work + "/notes.txt", "n\n");
    fake_program("tar", "touch " + tmp.path + "/tar-started\nexec sleep 30\n");
    test::started_tool run({"-H", "srv", "push", box, "notes.txt"}, {.home = client, .env = env(), .cwd = work});
    // Both ends run: the packing tar here, the folder made over there.
    std::string made;
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::vector<std::string> folders = folder_runs().first;
            if (!folders.empty()) made = folders.back();
            return std::filesystem::exists(tmp.path + "/tar-started") && !made.empty() &&
                   std::filesystem::is_directory(made);
        },
        20000));
    auto start = std::chrono::steady_clock::now();
    run.signal(SIGINT);
    ASSERT_TRUE(run.wait(20000));
    EXPECT_EQ(run.signal_of_end(), SIGINT);
    // Far short of the 30 s copy, with room for a loaded machine.
    EXPECT_LT(test::ms_since(start), 10000);

    // The tool did not wait for it, but the folder on the server goes: the
    // removal left behind, or the server's tar whose stream was cut.
    EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(made); }, 300000)) << made;
    std::filesystem::remove_all(made);
}

// The same command here and through the host must land the same thing.
// Every entry of a local tree as one line: path, kind, and the link's
// target or the file's bytes; links are read, never followed.
std::vector<std::string> tree_of(const std::string& root) {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(std::filesystem::symlink_status(root))) return lines;
    auto describe = [&](const std::filesystem::path& p) {
        std::string rel = p.lexically_relative(root).string();
        auto st = std::filesystem::symlink_status(p);
        if (std::filesystem::is_symlink(st)) return rel + "|link|" + std::filesystem::read_symlink(p).string();
        if (std::filesystem::is_directory(st)) return rel + "|dir|";
        return rel + "|file|" + slurp(p.string());
    };
    lines.push_back(describe(root));
    if (std::filesystem::is_directory(std::filesystem::symlink_status(root)))
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) lines.push_back(describe(e.path()));
    lines[0] = "|" + lines[0].substr(lines[0].find('|') + 1);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class SameAsHere : public Transfer {
protected:
    // The command through the host and the same words run here against the
    // server's own state (the same box, on the same engine): both must end
    // alike and say the same.
    // `said` is what the remote run prints when the two lines differ in
    // their words (a cp names both paths); empty: the same as here.
    void both(const std::vector<std::string>& remote_words, const std::vector<std::string>& local_words,
              const std::string& said = "") {
        auto [far, near] = alike(remote_words, local_words);
        EXPECT_EQ(far.status, 0) << far.err;
        EXPECT_EQ(far.out, said.empty() ? near.out : said);
    }
    // The same, where the engine decides whether the command works at all:
    // through the host it works exactly when it works here. Answers both
    // results, the host's first.
    std::pair<tool_result, tool_result> alike(const std::vector<std::string>& remote_words,
                                              const std::vector<std::string>& local_words) {
        tool_result far = on_srv(remote_words);
        tool_result near = test::run_tool(local_words, {.home = server, .env = env(), .cwd = work});
        EXPECT_EQ(far.status, near.status) << far.err << near.err;
        return {std::move(far), std::move(near)};
    }
    // A box folder as it comes back by a plain pull here, for comparing.
    std::vector<std::string> box_tree(const std::string& path, const std::string& as) {
        tool_result r = test::run_tool({"pull", box, path, work + "/" + as}, {.home = server, .cwd = work});
        EXPECT_EQ(r.status, 0) << r.err;
        return tree_of(work + "/" + as);
    }
};

const std::vector<std::string> kAwkwardNames = {
    "a b.txt", "it's \"q\".txt", "new\nline.txt", "c:olon.txt", "-dash.txt", "x..y", "..dots", "bad\xff\xfe.txt",
};

TEST_F(SameAsHere, NamesAndLinksIntoTheBox) {
    std::filesystem::create_directories(work + "/src/t/d");
    for (const std::string& name : kAwkwardNames) spit(work + "/src/" + name, "bytes of " + name);
    // The links of a tree travel as links: none of them may be read.
    spit(work + "/outside-secret", "SECRET");
    spit(work + "/src/t/d/f", "f\n");
    std::filesystem::create_symlink(work + "/outside-secret", work + "/src/t/abs");
    std::filesystem::create_symlink("loop", work + "/src/t/loop");
    std::filesystem::create_symlink("d", work + "/src/t/dl");
    // A link that leaves the pushed tree: podman copies it as a link, docker
    // refuses the whole copy; through the host it goes as it goes here.
    std::filesystem::create_directories(work + "/src/u");
    std::filesystem::create_symlink("../../outside-secret", work + "/src/u/up");
    // A link named as the item itself is what the user asked for: read here,
    // never on the server.
    std::filesystem::create_symlink("t/d/f", work + "/src/named-link");
    in_box("mkdir -p /data/r /data/l /data/rn /data/ln");

    std::vector<std::string> items = kAwkwardNames;
    items.push_back("t");
    for (const std::string& name : items) {
        SCOPED_TRACE(name);
        both({"push", box, "src/" + name, "/data/r/"}, {"push", box, "src/" + name, "/data/l/"});
    }
    if (alike({"push", box, "src/u", "/data/r/"}, {"push", box, "src/u", "/data/l/"}).first.status == 0)
        EXPECT_EQ(in_box("readlink /data/r/u/up"), "../../outside-secret\n");
    else  // what the engine's refused copy leaves, it leaves alike
        EXPECT_EQ(in_box("ls -A /data/r/u 2>&1 | sed s,/r/,/x/,"), in_box("ls -A /data/l/u 2>&1 | sed s,/l/,/x/,"));
    // The named link's bytes reach the box as a file, as the copy here gives
    // them on either engine (sent as a link, the server's engine could follow
    // it to the server's own file).
    both({"push", box, "src/named-link", "/data/rn/"}, {"push", box, "src/named-link", "/data/ln/"});
    EXPECT_EQ(in_box("cat /data/rn/named-link"), "f\n");
    EXPECT_EQ(box_tree("/data/rn", "check-rn"), box_tree("/data/ln", "check-ln"));
    // Into a folder given without a trailing slash, and by cp.
    both({"push", box, "src/a b.txt", "/data/r"}, {"push", box, "src/a b.txt", "/data/l"});
    both({"cp", "src/t", box + ":/data/r/t2"}, {"cp", "src/t", box + ":/data/l/t2"},
         "copied src/t -> " + box + ":/data/r/t2\n");

    std::vector<std::string> far = box_tree("/data/r", "check-r");
    EXPECT_EQ(far, box_tree("/data/l", "check-l"));
    EXPECT_EQ(in_box("readlink /data/r/t2/abs"), work + "/outside-secret\n");

    // The daemon's words are UTF-8 text: such a name reaches the box only as
    // the one entry of a folder, so only into a folder written as one.
    tool_result r = on_srv({"push", box, "src/bad\xff\xfe.txt", "/data/r/renamed"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not UTF-8; give the box folder it goes into with a trailing '/'"), std::string::npos)
        << r.err;
    EXPECT_EQ(in_box("ls /data/r/renamed 2>&1 || true"), "ls: /data/r/renamed: No such file or directory\n");
    folders_made();
}

TEST_F(SameAsHere, NamesAndLinksOutOfTheBox) {
    // What the box holds: awkward names and links that lead out of the tree,
    // one of them to the server's own secret store.
    spit(server + "/secrets.json", "SERVER SECRET");
    std::string script = "mkdir -p /data/p/d && cd /data/p && echo f > d/f";
    for (const std::string& name : kAwkwardNames) script += " && printf %s " + shell_quote(name) + " > " + shell_quote(name);
    script += " && ln -s " + shell_quote(server + "/secrets.json") + " r.json && ln -s loop loop && ln -s d dl";
    // A link that leaves the pulled tree: podman copies it as a link, docker
    // refuses the whole copy; through the host it goes as it goes here.
    script += " && mkdir -p /data/q && ln -s ../../etc/passwd /data/q/up";
    in_box(script);

    std::filesystem::create_directories(work + "/pr");
    std::filesystem::create_directories(work + "/pl");
    for (const std::string& name : kAwkwardNames) {
        // Words on the daemon's wire are UTF-8 text, so a box path that is
        // not can only come inside a folder.
        if (name.find('\xff') != std::string::npos) continue;
        SCOPED_TRACE(name);
        both({"pull", box, "/data/p/" + name, "pr/"}, {"pull", box, "/data/p/" + name, "pl/"});
    }
    both({"pull", box, "/data/p", "pr"}, {"pull", box, "/data/p", "pl"});
    both({"cp", box + ":/data/p/.", "pr-dot"}, {"cp", box + ":/data/p/.", "pl-dot"},
         "copied " + box + ":/data/p/. -> pr-dot\n");
    both({"pull", box, "/data/p/d", "pr/one.txt-dir"}, {"pull", box, "/data/p/d", "pl/one.txt-dir"});
    if (alike({"pull", box, "/data/q", "qr"}, {"pull", box, "/data/q", "ql"}).first.status == 0) {
        EXPECT_EQ(tree_of(work + "/qr"), tree_of(work + "/ql"));
        EXPECT_EQ(std::filesystem::read_symlink(work + "/qr/up"), "../../etc/passwd");
    } else {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(work + "/qr")));
    }

    std::vector<std::string> far = tree_of(work + "/pr");
    EXPECT_EQ(far, tree_of(work + "/pl"));
    EXPECT_EQ(tree_of(work + "/pr-dot"), tree_of(work + "/pl-dot"));
    EXPECT_EQ(std::filesystem::read_symlink(work + "/pr/p/r.json"), server + "/secrets.json");
    for (const std::string& line : far) EXPECT_EQ(line.find("SERVER SECRET"), std::string::npos) << line;
    // Nothing of the transfer stays beside the destinations.
    for (const std::string& entry : work_entries()) EXPECT_EQ(entry.find(".tavrin-"), std::string::npos) << entry;
    folders_made();
}

// An item path ending in ".." names the folder it leads to, under its own
// name, here as through the host: never ".." of the destination (which put
// the copy one or two folders above it), and no server path with "..".
TEST_F(SameAsHere, AnItemPathEndingInDotDotLandsInsideTheDestination) {
    in_box("mkdir -p /data/pp/sub /data/r-dd /data/l-dd && echo f > /data/pp/f && echo deep > /data/pp/sub/g");
    for (const std::string side : {"r", "l"}) std::filesystem::create_directories(work + "/" + side + "/a/b/dest");
    both({"pull", box, "/data/pp/sub/..", "r/a/b/dest"}, {"pull", box, "/data/pp/sub/..", "l/a/b/dest"});
    EXPECT_EQ(slurp(work + "/r/a/b/dest/pp/sub/g"), "deep\n");
    both({"pull", box, "/data/pp/sub/../", "r/new"}, {"pull", box, "/data/pp/sub/../", "l/new"});
    both({"pull", box, "/data/pp/sub/..", "r/named"}, {"pull", box, "/data/pp/sub/..", "l/named"});
    EXPECT_EQ(slurp(work + "/r/named/f"), "f\n");
    EXPECT_EQ(tree_of(work + "/r"), tree_of(work + "/l"));
    // Nothing beside the destination.
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(work + "/r/a/b")) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"dest"});

    std::filesystem::create_directories(work + "/src/tree/sub");
    spit(work + "/src/tree/t.txt", "t\n");
    both({"push", box, "src/tree/sub/..", "/data/r-dd"}, {"push", box, "src/tree/sub/..", "/data/l-dd"});
    both({"push", box, "src/tree/sub/..", "/data/r-new"}, {"push", box, "src/tree/sub/..", "/data/l-new"});
    EXPECT_EQ(in_box("cat /data/r-dd/tree/t.txt /data/r-new/t.txt"), "t\nt\n");
    EXPECT_EQ(box_tree("/data/r-dd", "check-r"), box_tree("/data/l-dd", "check-l"));
    EXPECT_EQ(in_box("test -e /data/tree && echo there || echo none"), "none\n");
    EXPECT_EQ(in_box("ls -A /data | grep -c tavrin-push || true"), "0\n");
    folders_made();
}

// Pulled modes are the box's, as the engine's copy here keeps them (not
// narrowed by the umask), and a link named as the item lands as it lands here.
TEST_F(SameAsHere, ModesAndANamedLinkOutOfTheBox) {
    in_box("mkdir -p /data/m/d && echo f > /data/m/f && chmod 775 /data/m/f && chmod 770 /data/m/d && "
           "chmod 751 /data/m && ln -s /data/m/f /data/named && ln -s /data/m /data/named-dir");
    for (const std::string item : {"/data/m", "/data/m/f", "/data/named", "/data/named-dir"}) {
        SCOPED_TRACE(item);
        std::string name = path_basename(item);
        both({"pull", box, item, "r-" + name}, {"pull", box, item, "l-" + name});
        EXPECT_EQ(tree_of(work + "/r-" + name), tree_of(work + "/l-" + name));
        for (const std::string rel : {"", "/f", "/d"}) {
            std::string far = work + "/r-" + name + rel, near = work + "/l-" + name + rel;
            if (!std::filesystem::exists(std::filesystem::symlink_status(near))) continue;
            struct stat a {}, b {};
            ASSERT_EQ(::lstat(far.c_str(), &a), 0) << far;
            ASSERT_EQ(::lstat(near.c_str(), &b), 0) << near;
            EXPECT_EQ(a.st_mode, b.st_mode) << rel;
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat((work + "/r-f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0775u);
    folders_made();
}

// Every form of destination, for a folder, a file and a link, lands through
// the host what it lands here: a new name, a new name written with a
// trailing "/" (made, and the item goes into it under its own name), an
// existing folder with and without the "/", and an existing file. Each side
// has a tree of its own (R through the host, L here), compared at the end.
TEST_F(SameAsHere, EveryDestinationFormLandsAsHere) {
    in_box("mkdir -p /data/sm/d && echo a > /data/sm/a && echo b > /data/sm/d/b && ln -s /data/sm/a /data/sm-link");
    struct Form {
        std::string name;
        bool slash;
        char there;  // 0 nothing, 'd' a folder, 'f' a file
    };
    const Form forms[] = {{"new", false, 0}, {"new-s", true, 0}, {"dir", false, 'd'}, {"dir-s", true, 'd'},
                          {"file", false, 'f'}};
    // A folder named with a trailing "/" or "/." is its contents.
    const std::pair<std::string, std::string> items[] = {
        {"/data/sm", "sm"}, {"/data/sm/", "sm_s"}, {"/data/sm/.", "sm_d"}, {"/data/sm/a", "a"}, {"/data/sm-link", "sm-link"}};
    for (const auto& [item, name] : items) {
        for (const Form& f : forms) {
            SCOPED_TRACE(item + " to " + f.name);
            const std::string tail = name + "-" + f.name;
            for (const std::string side : {"R", "L"}) {
                if (f.there == 'd') std::filesystem::create_directories(work + "/" + side + "/" + tail);
                if (f.there == 'f') spit(work + "/" + side + "/" + tail, "old\n");
            }
            const std::string word = tail + (f.slash ? "/" : "");
            alike({"pull", box, item, "R/" + word}, {"pull", box, item, "L/" + word});
        }
    }
    EXPECT_EQ(tree_of(work + "/R"), tree_of(work + "/L"));
    EXPECT_EQ(slurp(work + "/R/sm-new-s/sm/d/b"), "b\n");
    EXPECT_EQ(slurp(work + "/R/sm_s-dir/d/b"), "b\n");
    EXPECT_EQ(slurp(work + "/R/sm_d-dir-s/a"), "a\n");
    EXPECT_EQ(slurp(work + "/R/a-new-s/a"), "a\n");
    EXPECT_EQ(std::filesystem::read_symlink(work + "/R/sm-link-new-s/sm-link"), "/data/sm/a");
    folders_made();
}

// A destination that is a link, through the host as here: a link to a folder
// is the folder; a link to a file or to nothing is replaced by the item, its
// target neither written nor made.
TEST_F(SameAsHere, ADestinationLinkIsAFolderOrIsReplaced) {
    in_box("mkdir -p /data/dl/tree && echo box > /data/dl/notes.txt && echo b > /data/dl/tree/b");
    const std::string targets[] = {"victim", "missing/dangling", "folder"};
    for (const std::string side : {"R", "L"}) {
        spit(work + "/" + side + "/victim", "mine\n");
        std::filesystem::create_directories(work + "/" + side + "/folder");
    }
    for (const std::string item : {"notes.txt", "tree"}) {
        for (const std::string& target : targets) {
            SCOPED_TRACE(item + " onto a link to " + target);
            const std::string link = item + "-" + path_basename(target);
            for (const std::string side : {"R", "L"})
                std::filesystem::create_symlink(target, work + "/" + side + "/" + link);
            alike({"pull", box, "/data/dl/" + item, "R/" + link}, {"pull", box, "/data/dl/" + item, "L/" + link});
        }
    }
    const std::vector<std::string> far = tree_of(work + "/R");
    EXPECT_EQ(far, tree_of(work + "/L"));
    for (const std::string line : {"notes.txt-victim|file|box\n", "notes.txt-dangling|file|box\n",
                                   "notes.txt-folder|link|folder", "folder/notes.txt|file|box\n",
                                   "tree-victim/b|file|b\n", "tree-dangling/b|file|b\n", "folder/tree/b|file|b\n",
                                   "victim|file|mine\n"})
        EXPECT_NE(std::find(far.begin(), far.end(), line), far.end()) << line;
    EXPECT_FALSE(std::filesystem::exists(work + "/R/missing"));
    EXPECT_FALSE(std::filesystem::exists(work + "/L/missing"));
    folders_made();
}

// The same forms for pushes, into two trees of the one box (R through the
// host, L here), made and compared with one engine call each. A link named as
// the item is read through on both roads and both engines.
TEST_F(SameAsHere, EveryDestinationFormOfAPushLandsAsHere) {
    std::filesystem::create_directories(work + "/sm/d");
    spit(work + "/sm/a", "a\n");
    spit(work + "/sm/d/b", "b\n");
    std::filesystem::create_symlink(work + "/sm/a", work + "/sm-link");
    const std::vector<std::string> items = {"sm", "sm/a", "sm-link"};
    struct Form {
        std::string name;
        bool slash;
    };
    // A new name with "/" is refused alike: the engines make no folder for it.
    const Form forms[] = {{"new", false}, {"new-s", true}, {"dir", false}, {"dir-s", true}, {"file", false}};
    std::string setup = "mkdir -p /data/R /data/L && for s in R L; do for i in sm a sm-link; do "
                        "mkdir -p /data/$s/$i-dir /data/$s/$i-dir-s && echo old > /data/$s/$i-file; done; done";
    in_box(setup);
    for (const std::string& item : items) {
        for (const Form& f : forms) {
            SCOPED_TRACE(item + " to " + f.name);
            const std::string word = path_basename(item) + "-" + f.name + (f.slash ? "/" : "");
            alike({"push", box, item, "/data/R/" + word}, {"push", box, item, "/data/L/" + word});
        }
    }
    // Each tree as one listing: a link with its target, a file with its text.
    const std::string listing =
        in_box("for s in R L; do echo =; cd /data/$s && find . | sort | while read -r p; do "
               "if [ -L \"$p\" ]; then echo \"$p -> $(readlink \"$p\")\"; "
               "elif [ -f \"$p\" ]; then echo \"$p: $(cat \"$p\")\"; else echo \"$p/\"; fi; done; done");
    const size_t second = listing.find("\n=\n");
    ASSERT_TRUE(listing.starts_with("=\n") && second != std::string::npos) << listing;
    const std::string far = listing.substr(2, second - 1), near = listing.substr(second + 3);
    EXPECT_EQ(far, near);
    for (const std::string line : {"./sm-new/d/b: b\n", "./sm-dir-s/sm/d/b: b\n", "./a-file: a\n", "./sm-file: old\n",
                                    "./sm-link-new: a\n", "./sm-link-dir/sm-link: a\n"})
        EXPECT_NE(far.find(line), std::string::npos) << line << far;
    folders_made();
}

// Box paths and box names reach the daemon as UTF-8 text: one that is not is
// the usage error exec gives, before anything runs on the server.
// Through the host as here: a folder pulled again merges into the folder of
// its name; a merge that clashes changes nothing; the sweep beside the
// destination takes only the tool's own folders; a destination under a file
// is named as the user wrote it.
TEST_F(Transfer, PullsMergeCheckFirstAndSweepOnlyTheirOwn) {
    in_box("mkdir -p /data/d/sub /data/mg/zconf && echo one > /data/d/f && echo s > /data/d/sub/s && "
           "cd /data/mg && for i in $(seq 10 58); do echo box > f$i; done && echo box > zconf/in");
    std::filesystem::create_directories(work + "/t");
    ASSERT_EQ(on_srv({"pull", box, "/data/d", "t/"}).status, 0);
    spit(work + "/t/d/mine", "mine\n");
    in_box("echo two > /data/d/f");
    tool_result again = on_srv({"pull", box, "/data/d", "t/"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(tree_of(work + "/t"), (std::vector<std::string>{"d/f|file|two\n", "d/mine|file|mine\n",
                                                              "d/sub/s|file|s\n", "d/sub|dir|", "d|dir|", "|dir|"}));

    for (int i = 10; i <= 58; ++i) spit(work + "/mg/f" + std::to_string(i), "host\n");
    spit(work + "/mg/zconf", "host\n");
    const std::vector<std::string> before = tree_of(work + "/mg");
    // Look-alikes of the user's beside the destination.
    spit(work + "/mg/.tavrin-pull-x/important.txt", "keep\n");
    std::filesystem::create_directory(work + "/mg/.tavrin-pull-");
    spit(work + "/mg/.tavrin-pulling-mine/part", "keep\n");
    std::filesystem::permissions(work + "/mg/.tavrin-pulling-mine", std::filesystem::perms::owner_all);
    std::filesystem::last_write_time(work + "/mg/.tavrin-pulling-mine",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    std::filesystem::create_directory_symlink(work + "/t", work + "/mg/.tavrin-pull-fedcba9876543210");
    const std::vector<std::string> with_look_alikes = tree_of(work + "/mg");
    tool_result clash = on_srv({"pull", box, "/data/mg/", "mg"});
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("cannot copy a folder over the file 'mg/zconf'"), std::string::npos) << clash.err;
    EXPECT_EQ(clash.err.find(".tavrin-pull"), std::string::npos) << clash.err;
    EXPECT_EQ(tree_of(work + "/mg"), with_look_alikes);
    std::filesystem::remove(work + "/mg/zconf");
    tool_result merged = on_srv({"pull", box, "/data/mg/", "mg"});
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(slurp(work + "/mg/f10"), "box\n");
    EXPECT_EQ(slurp(work + "/mg/zconf/in"), "box\n");
    EXPECT_EQ(slurp(work + "/mg/.tavrin-pull-x/important.txt"), "keep\n");
    EXPECT_EQ(slurp(work + "/mg/.tavrin-pulling-mine/part"), "keep\n");
    EXPECT_TRUE(std::filesystem::is_directory(work + "/mg/.tavrin-pull-"));
    EXPECT_TRUE(std::filesystem::is_symlink(work + "/mg/.tavrin-pull-fedcba9876543210"));
    EXPECT_EQ(before.size(), 51u);

    // The user's link to a folder where the box has a folder: a clash, the
    // link and what it leads to as they were.
    in_box("mkdir -p /data/lk/t/z && echo box > /data/lk/t/z/f");
    spit(work + "/mine/keep", "mine\n");
    std::filesystem::create_directories(work + "/dst/t");
    std::filesystem::create_symlink("../../mine", work + "/dst/t/z");
    tool_result linked = on_srv({"pull", box, "/data/lk/t", "dst"});
    EXPECT_EQ(linked.status, 1);
    EXPECT_NE(linked.err.find("cannot copy a folder over the link 'dst/t/z'"), std::string::npos) << linked.err;
    EXPECT_EQ(std::filesystem::read_symlink(work + "/dst/t/z"), "../../mine");
    EXPECT_EQ(tree_of(work + "/mine"), (std::vector<std::string>{"keep|file|mine\n", "|dir|"}));

    spit(work + "/afile", "mine\n");
    tool_result under = on_srv({"pull", box, "/data/d", "afile/x"});
    EXPECT_EQ(under.status, 1);
    EXPECT_NE(under.err.find("pull failed: 'afile' is not a folder"), std::string::npos) << under.err;
    EXPECT_EQ(slurp(work + "/afile"), "mine\n");
    folders_made();
}

// Pushes through the host land whole in the box: a big file pushed over a
// box file and interrupted at a random moment leaves the old file or the
// whole new one and no private name; a folder pushed again merges.
TEST_F(Transfer, APushLandsWholeInTheBox) {
    std::filesystem::create_directories(work + "/d/sub");
    spit(work + "/d/f", "one\n");
    spit(work + "/d/sub/s", "s\n");
    ASSERT_EQ(on_srv({"push", box, "d", "/data/"}).status, 0);
    in_box("echo mine > /data/d/mine");
    // Entries of the user's named as private pushes whose process has ended
    // (a folder with a file, a link) stay; a killed push's file goes.
    in_box("cd /data && mkdir -p .tavrin-push-2147483646-5-0123456789abcdef/in && "
           "echo keep > .tavrin-push-2147483646-5-0123456789abcdef/in/f && "
           "ln -s d .tavrin-push-2147483644-1-00112233445566aa && "
           "echo cut > .tavrin-push-2147483645-7-fedcba9876543210");
    spit(work + "/d/f", "two\n");
    ASSERT_EQ(on_srv({"push", box, "d", "/data/"}).status, 0);
    EXPECT_EQ(in_box("cd /data/d && find . | sort && cat f mine"), ".\n./f\n./mine\n./sub\n./sub/s\ntwo\nmine\n");
    EXPECT_EQ(in_box("cd /data && ls -A | grep tavrin-push; cat .tavrin-push-2147483646-5-0123456789abcdef/in/f; "
                     "readlink .tavrin-push-2147483644-1-00112233445566aa"),
              ".tavrin-push-2147483644-1-00112233445566aa\n.tavrin-push-2147483646-5-0123456789abcdef\nkeep\nd\n");
    in_box("rm -rf /data/.tavrin-push-*");

    const std::string big = work + "/big";
    ASSERT_EQ(test::run_cmd({"sh", "-c", "head -c 60M /dev/urandom > " + big}).status, 0);
    const std::string want = test::run_cmd({"md5sum", big}).out.substr(0, 32);
    in_box("mkdir -p /data/b && echo old > /data/b/big");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(on_srv({"push", box, "big", "/data/b/big"}).status, 0);
    const int64_t took = test::ms_since(start);
    EXPECT_EQ(in_box("md5sum /data/b/big").substr(0, 32), want);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int64_t> when(0, took + took / 4);
    for (int round = 0; round < 2; ++round) {
        const int64_t wait_ms = when(random);
        SCOPED_TRACE("interrupted after " + std::to_string(wait_ms) + " ms of " + std::to_string(took));
        in_box("echo old > /data/b/big");
        {
            test::started_tool run({"-H", "srv", "push", box, "big", "/data/b/big"},
                                   {.home = client, .env = env(), .cwd = work});
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            run.signal(SIGINT);
            ASSERT_TRUE(run.wait(120000));
        }
        // The server's push ends by the same signal; its private name goes.
        EXPECT_TRUE(test::wait_until([&] { return in_box("ls -A /data/b") == "big\n"; }, 120000, 250))
            << in_box("ls -A /data/b");
        const std::string got = in_box("md5sum /data/b/big").substr(0, 32);
        if (got != want) {
            EXPECT_EQ(in_box("cat /data/b/big"), "old\n");
        }
    }
}

TEST_F(Transfer, ABoxPathThatIsNotUtf8IsAUsageError) {
    spit(work + "/here.txt", "here\n");
    const size_t runs = ssh_runs().size();
    struct Case {
        std::vector<std::string> words;
        std::string word;
    };
    const std::vector<Case> cases = {
        {{"pull", box, "/data/\xff"}, "/data/\\xff"},
        {{"pull", box, "/data/a\xfe", "here-dir"}, "/data/a\\xfe"},
        {{"cp", box + ":/data/\xff", "x"}, box + ":/data/\\xff"},
        {{"push", box, "here.txt", "/data/\xff"}, "/data/\\xff"},
        {{"cp", "here.txt", box + ":/data/\xff"}, box + ":/data/\\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        tool_result r = on_srv(c.words);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tavrin: the word '" + c.word + "' is not valid UTF-8; commands for host 'srv' must be UTF-8 text\n"
                         "run `tavrin help` for usage\n");
    }
    EXPECT_EQ(ssh_runs().size(), runs);
    EXPECT_EQ(work_entries(), std::vector<std::string>{"here.txt"});
}

TEST_F(Transfer, ACraftedStreamIsRefusedWithNothingWrittenOutside) {
    in_box("echo x > /data/home/x.txt");
    std::filesystem::create_directories(work + "/outside");
    const std::string abs_target = tmp.path + "/planted-abs";
    struct Case {
        std::string what;
        std::string members;
    };
    const std::vector<Case> cases = {
        {"an absolute name", test::tar_member("x.txt", '0', "x\n") + test::tar_member(abs_target, '0', "evil")},
        {"a .. member", test::tar_member("x.txt/", '5') + test::tar_member("x.txt/../../outside/dotdot", '0', "evil")},
        {"a path through a link", test::tar_member("x.txt/", '5') +
                                      test::tar_member("x.txt/l", '2', "", work + "/outside") +
                                      test::tar_member("x.txt/l/through", '0', "evil")},
    };
    std::string real_ssh = std::string(std::getenv("TAVRIN_TESTENV")) + "/bin/ssh";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(tmp.path + "/crafted.tar", c.members + test::tar_end());
        // The server answers the packing run with the crafted stream, once it
        // made the private folder the server's pull copies into.
        fake_program("ssh", "for a; do last=$a; done\ncase $last in *'tar -c'*) mkdir -m 700 \"$(printf %s \"$last\" | "
                            "grep -o '/tmp/tavrin-pull-[0-9a-f]*' | head -n 1)\"; echo ready; exec cat " +
                                tmp.path + "/crafted.tar;; esac\nexec " + real_ssh + " \"$@\"\n");
        tool_result r = on_srv({"pull", box, "/data/home/x.txt", "got"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("the stream from " + target + " was refused"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(abs_target));
        EXPECT_TRUE(std::filesystem::is_empty(work + "/outside"));
        EXPECT_EQ(work_entries(), std::vector<std::string>{"outside"});
    }
    // The stand-in answered for the packing runs, so they are not in the
    // log; the clean-up after each refusal is.
    EXPECT_EQ(folder_runs().second.size(), cases.size());
}

// The server's tar writes a size field that a lenient reading takes as 100
// and GNU tar as 0 (one leading NUL skipped, then nothing): the "data" that
// such a reading would skip holds headers of a device and a FIFO, which GNU
// tar here would make. The stream is refused and nothing lands.
TEST_F(Transfer, AServerTarSmugglingHeadersIsRefused) {
    in_box("mkdir -p /data/home/x && echo x > /data/home/x/a");
    auto smuggled = [](const std::string& name, const std::string& hidden) {
        std::string header = test::with_field(test::tar_header(name, '0', 100), 124,
                                              std::string("\0\0" "0000000144\0", 12));
        return header + test::tar_padded(hidden);
    };
    std::string dev = test::with_field(test::tar_header("x/nulldev", '3', 0), 329, std::string("0000001\0", 8));
    dev = test::with_field(dev, 337, std::string("0000003\0", 8));
    std::string fifo = test::tar_header("x/fifo", '6', 0);
    spit(tmp.path + "/hostile.tar", test::tar_member("x/", '5') + smuggled("x/a", dev) + smuggled("x/b", fifo) +
                                        test::tar_end());
    // In place of the server's tar when it packs; its other uses are the real one's.
    spit(bin + "/tar", "#!/bin/sh\ncase \" $* \" in *' -c '*) exec cat '" + tmp.path +
                           "/hostile.tar';; esac\nexec /bin/tar \"$@\"\n");
    ::chmod((bin + "/tar").c_str(), 0755);
    std::filesystem::create_directories(work + "/dest");
    for (const std::vector<std::string>& words : {std::vector<std::string>{"pull", box, "/data/home/x", "dest"},
                                                  std::vector<std::string>{"cp", box + ":/data/home/x", "got"}}) {
        SCOPED_TRACE(words[0]);
        tool_result r = on_srv(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tavrin: error error: the stream from " + target +
                             " was refused: a header has a number in a form tar does not write\n");
        EXPECT_TRUE(std::filesystem::is_empty(work + "/dest"));
        EXPECT_EQ(work_entries(), std::vector<std::string>{"dest"});
    }
    folders_made();
}

TEST_F(Transfer, APullLandsBeforeItPrints) {
    in_box("echo landed > /data/home/x.txt");
    // The reader is gone before anything is printed: the copy still lands,
    // and the tool ends as any command whose reader went away.
    tool_result r = test::run_cmd(
        {"bash", "-c", std::string(TAVRIN_BIN) + " -H srv pull " + box + " /data/home/x.txt got.txt | true; echo ${PIPESTATUS[0]}"},
        {.home = client, .env = env(), .cwd = work});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(slurp(work + "/got.txt"), "landed\n");
    folders_made();
}

// Records written by hand: a host added with --address has no ssh to copy through, and a
// target that ssh would read as an option is never used. Both fail before
// anything runs.
class HandMadeHost : public test::RemoteHost {};

TEST_F(HandMadeHost, AnAddressHostFailsWithFour) {
    HostRecord h;
    h.name = "near";
    h.remote_port = h.local_port = 1;
    h.token = "t";
    std::filesystem::create_directories(client);
    spit(client + "/hosts.json", "[" + boost::json::serialize(h.to_json()) + "]");
    const std::string message =
        "host 'near' was added with --address, so push/pull cannot see its files; add it with ssh instead";
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"push", "dev", "/etc/hostname"}, {"pull", "dev"}, {"cp", "dev:/a", "b"}, {"cp", "-r", "dev:/a", "b"}}) {
        std::vector<std::string> args{"-H", "near"};
        args.insert(args.end(), words.begin(), words.end());
        tool_result r = tavrin(args);
        EXPECT_EQ(r.status, 4) << words[0];
        EXPECT_EQ(r.err, "tavrin: error not_found: " + message + "\n");
    }
    EXPECT_TRUE(ssh_runs().empty());
}

// With the server unreachable the transfer fails with one message; the ssh
// of its clean-up run adds no line of its own.
TEST_F(HandMadeHost, AServerThatIsDownGivesOneMessage) {
    HostRecord h;
    h.name = "down";
    h.target = "ssh://root@127.0.0.1:" + std::to_string(test::free_port());
    h.remote_port = h.local_port = 1;
    h.token = "t";
    std::filesystem::create_directories(client);
    spit(client + "/hosts.json", "[" + boost::json::serialize(h.to_json()) + "]");
    spit(client + "/notes.txt", "n\n");
    tool_result r = tavrin({"-H", "down", "push", "dev", client + "/notes.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("tavrin: error error: transfer to " + h.target + " failed: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The clean-up did run: it is what could have printed.
    EXPECT_GE(ssh_runs().size(), 2u);
}

TEST_F(HandMadeHost, AnOptionTargetIsRefused) {
    HostRecord h;
    h.name = "odd";
    h.target = "-oProxyCommand=touch " + tmp.path + "/ran";
    h.remote_port = h.local_port = 1;
    std::filesystem::create_directories(client);
    spit(client + "/hosts.json", "[" + boost::json::serialize(h.to_json()) + "]");
    spit(client + "/notes.txt", "n\n");
    tool_result r = tavrin({"-H", "odd", "push", "dev", client + "/notes.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: bad ssh target '" + h.target + "'\n");
    EXPECT_TRUE(ssh_runs().empty());
    EXPECT_FALSE(std::filesystem::exists(tmp.path + "/ran"));
}

}  // namespace
}  // namespace tavrin
