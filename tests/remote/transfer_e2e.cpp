// cp, push and pull with a box on a host (-H): the data crosses with scp into
// a private folder on the server (the test sshd on this machine), the
// server's daemon moves it in or out of a box of the real engine, and the
// folder is removed afterwards. Local paths live only in the test's own
// working folder, so the server side can never see them by accident.
#include "remote/remote_support.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <sys/stat.h>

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
        return test::run_tool(args, {.home = client, .input = input, .env = env(), .cwd = work, .timeout_ms = 60000});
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

    // The private folders named by the logged ssh runs: each one made once,
    // removed afterwards, and gone now.
    std::vector<std::string> folders_made() {
        std::vector<std::string> made, removed;
        for (const auto& run : ssh_runs()) {
            if (run.empty()) continue;
            const std::string& command = run.back();
            if (command.rfind("mkdir -m 700 '/tmp/tavrin-", 0) == 0)
                made.push_back(command.substr(std::string("mkdir -m 700 ").size()));
            if (command.rfind("rm -rf '/tmp/tavrin-", 0) == 0)
                removed.push_back(command.substr(std::string("rm -rf ").size()));
        }
        EXPECT_EQ(made, removed);
        std::vector<std::string> out;
        for (std::string quoted : made) {
            std::string path = quoted.substr(1, quoted.size() - 2);
            EXPECT_FALSE(std::filesystem::exists(path)) << path;
            out.push_back(path);
        }
        return out;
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
    EXPECT_EQ(r.out.rfind("pushed /tmp/tavrin-push-", 0), 0u) << r.out;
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
        {{"pull", box, "/data/home/flat/"}, "flat/a.txt", "a\n"},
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

TEST_F(Transfer, FlagWordsAndAwkwardLocalNames) {
    spit(work + "/notes.txt", "n\n");
    spit(work + "/a:b", "colon\n");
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
        // -p reaches the daemon's push, which makes the folder first.
        {{"push", "-p", box, "notes.txt", "/data/home/new/deep"}, "cat /data/home/new/deep/notes.txt", "", "n\n"},
        {{"cp", "notes.txt", box + ":/data/home/p2/q", "--parents"}, "cat /data/home/p2/q/notes.txt", "", "n\n"},
        // Local names that scp would take for an option or a host.
        {{"pull", box, "/data/home/-x"}, "", "-x", "dash\n"},
        {{"push", box, "a:b"}, "cat /data/home/a_b", "", "colon\n"},
        {{"pull", box, "/data/home/a_b", "c:d"}, "", "c:d", "colon\n"},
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
        {"sh", "-c", std::string(TAVRIN_BIN) + " -H srv pull " + box + " /data/home/a_b again.txt; cat"},
        {.home = client, .input = "rest of input\n", .env = env(), .cwd = work});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pulled " + box + ":/data/home/a_b\nrest of input\n") << r.err;
    EXPECT_EQ(slurp(work + "/again.txt"), "colon\n");
}

TEST_F(Transfer, JsonReachesTheDaemon) {
    spit(work + "/notes.txt", "n\n");
    tool_result r = here({"--json", "-H", "srv", "push", box, "notes.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> folders = folders_made();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(r.out, "{\"pushed\":\"" + folders[0] + "/notes.txt\"}\n");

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

TEST_F(Transfer, ScpFailures) {
    spit(work + "/notes.txt", "n\n");
    in_box("echo x > /data/home/x.txt");

    // Without scp on PATH: ssh is there, scp is not.
    std::string only_ssh = tmp.path + "/only-ssh";
    std::filesystem::create_directories(only_ssh);
    std::filesystem::create_symlink(std::string(std::getenv("TAVRIN_TESTENV")) + "/bin/ssh", only_ssh + "/ssh");
    extra_env = {"PATH=" + only_ssh};
    tool_result r = on_srv({"push", box, "notes.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: scp to " + target + " failed: scp could not be started\n");
    r = on_srv({"pull", box, "/data/home/x.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: scp from " + target + " failed: scp could not be started\n");
    EXPECT_EQ(r.out, "pulled " + box + ":/data/home/x.txt\n");
    EXPECT_EQ(folders_made().size(), 2u);

    // An scp that fails: its text in the message. It reports the folder's
    // mode on the way, for a push (the destination is its last word).
    spit(only_ssh + "/scp",
         "#!/bin/sh\nfor a; do last=$a; done\ncase $last in *:/tmp/*) d=${last#*:}; stat -c %a \"${d%/*}\" >&2;; esac\n"
         "echo ' scp says no ' >&2; exit 1\n");
    ::chmod((only_ssh + "/scp").c_str(), 0755);
    extra_env = {"PATH=" + only_ssh + ":/usr/bin:/bin"};
    r = on_srv({"push", box, "notes.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: scp to " + target + " failed: 700\n scp says no\n");
    r = on_srv({"cp", box + ":/data/home/x.txt", "x.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: scp from " + target + " failed: scp says no\n");
    EXPECT_EQ(folders_made().size(), 4u);
}

TEST_F(Transfer, ASignalEndsItAtOnceAndLeavesTheFolder) {
    spit(work + "/notes.txt", "n\n");
    std::string fake = tmp.path + "/slow-scp";
    std::filesystem::create_directories(fake);
    spit(fake + "/scp", "#!/bin/sh\ntouch " + tmp.path + "/scp-started\nexec sleep 30\n");
    ::chmod((fake + "/scp").c_str(), 0755);
    extra_env = {"PATH=" + fake + ":" + std::getenv("PATH")};
    test::started_tool run({"-H", "srv", "push", box, "notes.txt"},
                           {.home = client, .env = env(), .cwd = work});
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(tmp.path + "/scp-started"); }, 20000));
    auto start = std::chrono::steady_clock::now();
    run.signal(SIGINT);
    ASSERT_TRUE(run.wait(20000));
    EXPECT_EQ(run.signal_of_end(), SIGINT);
    // Far short of the 30 s copy, with room for a loaded machine.
    EXPECT_LT(test::ms_since(start), 10000);

    // No clean-up on cancellation: the made folder is still there.
    std::string made;
    for (const auto& words : ssh_runs())
        if (!words.empty() && words.back().rfind("mkdir -m 700 '/tmp/tavrin-push-", 0) == 0)
            made = words.back().substr(std::string("mkdir -m 700 '").size());
    ASSERT_FALSE(made.empty());
    made.pop_back();
    EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
    EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::remove_all(made);
}

// Records written by hand: a host added with --address has no scp, and a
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
