// `tavrin files` (and `cat`) on a real box: the listing of a directory, the
// bytes of a file, its JSON form, and the paths that are missing or cannot
// be read.
#include "exec/box_fixture.h"

#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

class Files : public shared_box_test {
protected:
    static void SetUpTestSuite() { make_shared_box("fls"); }
    const live_box& box_() const { return *shared_; }
    // Whether the box's cat of `path` is gone, or goes within a generous
    // bound. Watched from inside the box, so the wait is one engine call.
    bool box_cat_ends(const std::string& path) const {
        auto r = box_().sh("i=0; while ps -o args | grep -F 'cat " + path + "' | grep -v grep >/dev/null; do "
                           "[ $i -ge 300 ] && exit 1; i=$((i+1)); sleep 0.1; done");
        return r.status == 0;
    }
    // Runs `cat` of the path and sends it SIGINT as soon as bytes have come
    // through (the box's cat is running then): it ends by that signal.
    void interrupt_once_bytes_come(const std::string& path, std::vector<std::string> env) {
        started_tool t({"cat", box, path}, {.home = home.path, .env = std::move(env)});
        for (int i = 0; i < 6000 && t.unread() == 0 && !t.ended(); ++i) usleep(10000);
        ASSERT_GT(t.unread(), 0u);
        t.signal(SIGINT);
        ASSERT_TRUE(t.wait(30000));
        EXPECT_EQ(t.signal_of_end(), SIGINT);
    }
};

TEST_F(Files, DirectoriesAreListed) {
    std::string dir = "/tmp/" + unique_name("d");
    ASSERT_EQ(box_().sh("mkdir -p " + dir + "/sub && echo x > " + dir + "/x.txt").status, 0);
    // What the box's own ls says, byte for byte; the default path is the home.
    struct Case {
        Words args;
        std::string listed;
    };
    const Case cases[] = {
        {{"files", box}, "/data/home"},
        {{"files", box, dir}, dir},
        {{"cat", box, dir + "/"}, dir + "/"},  // cat of a directory lists it too
        {{"files", box, dir, "extra", "--all"}, dir},
    };
    for (const auto& c : cases) {
        auto want = engine({"exec", box_().container(), "ls", "-la", c.listed});
        ASSERT_EQ(want.status, 0) << want.err;
        auto r = tavrin(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want.out) << c.listed;
    }
    EXPECT_NE(tavrin({"files", box, dir}).out.find(" x.txt\n"), std::string::npos);
}

TEST_F(Files, FilesComeOutAsStored) {
    std::string dir = "/tmp/" + unique_name("f");
    // Every byte value, no newline at the end.
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    temp_dir host;
    spit(host.path + "/all.bin", bytes);
    spit(host.path + "/a.txt", "a\n");
    ASSERT_EQ(box_().sh("mkdir -p " + dir).status, 0);
    ASSERT_EQ(engine({"cp", host.path + "/all.bin", box_().container() + ":" + dir + "/all.bin"}).status, 0);
    ASSERT_EQ(engine({"cp", host.path + "/a.txt", box_().container() + ":" + dir + "/a.txt"}).status, 0);

    auto r = tavrin({"cat", box, dir + "/all.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), bytes.size());
    EXPECT_TRUE(r.out == bytes);

    r = tavrin({"files", box, dir + "/a.txt"});
    EXPECT_EQ(r.out, "a\n");
    r = tavrin({"--json", "files", box, dir + "/a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\"a\\n\"\n");
    // In JSON, bytes that are not text are replaced and the document stays valid.
    r = tavrin({"--json", "cat", box, dir + "/all.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text(boost::json::parse(r.out).as_string());
    EXPECT_EQ(text.substr(0, 128), bytes.substr(0, 128));
    EXPECT_EQ(text.substr(128, 3), "\xef\xbf\xbd");

    // Characters of two, three and four bytes, far more than one read takes:
    // none cut where one piece of the stream ends and the next begins.
    ASSERT_EQ(box_().sh("yes '\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80' | head -n 30000 > " + dir + "/wide.txt").status, 0);
    r = tavrin({"--json", "cat", box, dir + "/wide.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    for (int i = 0; i < 30000; ++i) want += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n";
    EXPECT_TRUE(std::string(boost::json::parse(r.out).as_string()) == want);
}

TEST_F(Files, BigAndEndlessFilesFlowThrough) {
    // About 100 MB with the tool held to 64 MiB: every byte comes out.
    std::string big = "/tmp/" + unique_name("big");
    ASSERT_EQ(box_().sh("seq 1 12000000 > " + big).status, 0);
    temp_dir files;
    std::string out_path = files.path + "/out", err_path = files.path + "/err";
    auto r = run_tool_held({"cat", box, big}, home.path, 64, out_path, err_path);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << slurp(err_path);
    EXPECT_EQ(slurp(err_path), "");
    EXPECT_EQ(run_cmd({"md5sum", out_path}).out.substr(0, 32),
              box_().sh("md5sum " + big).out.substr(0, 32));

    // In JSON the same file is one string, written as it comes: the tool
    // stays within the same bound.
    std::string json_path = files.path + "/json";
    r = run_tool_held({"--json", "cat", box, big}, home.path, 64, json_path, err_path);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << slurp(err_path);
    {
        std::string text = slurp(out_path);
        std::string want = "\"";
        want.reserve(text.size() * 2);
        for (char c : text) want += c == '\n' ? std::string("\\n") : std::string(1, c);
        want += "\"\n";
        std::string got = slurp(json_path);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    box_().sh("rm -f " + big);

    // A file without end (sparse, a terabyte of zeros), to a reader that
    // stops after a few bytes: the run ends as for any closed output, status 0
    // and no message, and its cat in the box ends too.
    std::string endless = "/tmp/" + unique_name("endless");
    ASSERT_EQ(box_().sh("truncate -s 1099511627776 " + endless).status, 0);
    r = run_cmd({"bash", "-c", "\"$0\" cat \"$1\" \"$2\" | head -c 10 | wc -c; echo \"${PIPESTATUS[0]}\"",
                 TAVRIN_BIN, box, endless},
                {.home = home.path});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "10\n0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(box_cat_ends(endless));
    box_().sh("rm -f " + endless);
}

// A path that is neither a regular file nor a folder would block cat (a fifo
// without a writer) or never end (a device): refused at once.
TEST_F(Files, FifosAndDevicesAreRefused) {
    std::string fifo = "/tmp/" + unique_name("fifo");
    ASSERT_EQ(box_().sh("mkfifo " + fifo).status, 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        for (const std::string& json : {std::string(), std::string("--json")}) {
            Words args{"cat", box, path};
            if (!json.empty()) args.insert(args.begin(), json);
            auto r = tavrin(args);
            EXPECT_EQ(r.status, 1) << path;
            EXPECT_NE((r.out + r.err).find("not a regular file or folder: '" + path + "'"), std::string::npos) << r.err;
            if (json.empty()) { EXPECT_EQ(r.out, ""); }
        }
    }
    box_().sh("rm -f " + fifo);
}

// Interrupted while the file flows, the tool ends by the signal and ends its
// cat in the box, which the engine would keep running.
TEST_F(Files, AnInterruptEndsTheBoxSide) {
    std::string endless = "/tmp/" + unique_name("endless");
    ASSERT_EQ(box_().sh("truncate -s 1099511627776 " + endless).status, 0);
    interrupt_once_bytes_come(endless, {});
    EXPECT_TRUE(box_cat_ends(endless));
    box_().sh("rm -f " + endless);
}

// The file's bytes reach the user straight from the engine, the box side's
// first line (its pid) on the error stream, which the engine may pass on
// later or, gone itself, never: the tool still ends the box's cat when it is
// interrupted in between, or when its reader goes away. The engine here
// handles every look's error stream as `redirect` says.
TEST_F(Files, TheBoxSideEndsBeforeItsFirstLineIsRead) {
    struct Case {
        const char* what;
        const char* redirect;
        bool interrupt;  // else a reader that stops after a few bytes
    };
    const Case cases[] = {
        {"interrupted, the first line two seconds late", "2> >(sleep 2; cat >&2)", true},
        {"reader gone, the first line never comes", "2>/dev/null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir late;
        const std::string wrapper = late.path + "/" + engine_name();
        spit(wrapper, "#!/bin/bash\n"
                      "case \" $* \" in *\" exec \"*\" sh -c export TAVRIN_LOOK=\"*)\n"
                      "  exec '" + engine_program() + "' \"$@\" " + c.redirect + " ;;\n"
                      "esac\n"
                      "exec '" + engine_program() + "' \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
        std::string endless = "/tmp/" + unique_name("endless");
        ASSERT_EQ(box_().sh("truncate -s 1099511627776 " + endless).status, 0);
        const char* path = std::getenv("PATH");
        std::string env_path = "PATH=" + late.path + ":" + (path ? path : "");
        if (c.interrupt) {
            interrupt_once_bytes_come(endless, {env_path});
        } else {
            auto r = run_cmd({"bash", "-c", "\"$0\" cat \"$1\" \"$2\" | head -c 10 | wc -c; echo \"${PIPESTATUS[0]}\"",
                              TAVRIN_BIN, box, endless},
                             {.home = home.path, .env = {env_path}});
            EXPECT_EQ(r.out, "10\n0\n") << r.err;
        }
        EXPECT_TRUE(box_cat_ends(endless));
        box_().sh("rm -f " + endless);
    }
}

TEST_F(Files, MissingAndUnreadablePathsFail) {
    auto r = tavrin({"files", box, "/tmp/no/such/path"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such path in the box: '/tmp/no/such/path'\n");
    EXPECT_EQ(r.out, "");

    // It exists but reading fails: the message is cat's own error, trimmed.
    auto direct = engine({"exec", box_().container(), "cat", "/proc/self/mem"});
    ASSERT_NE(direct.status, 0);
    std::string reason = direct.err;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    ASSERT_NE(reason, "");
    r = tavrin({"cat", box, "/proc/self/mem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: " + reason + "\n");
    EXPECT_EQ(r.out, "");

    r = tavrin({"files"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing box name"), std::string::npos) << r.err;
    r = tavrin({"files", "nobox-here"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("no such box 'nobox-here'"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tavrin::test
