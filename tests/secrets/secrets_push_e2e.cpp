// `tavrin secrets push`: into a real box of the test environment, and against
// a stand-in engine for the exact engine commands and for failures inside the
// box that a real box does not produce on demand.
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/templates.h"
#include "store/boxes_store.h"
#include "store/store_env.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace tavrin {
namespace {

using test::exists;
using test::run_tool;
using test::slurp;
using test::spit;
using test::tool_result;

// Every file and folder under the state directory, with its content, so a
// test can tell that a command left it exactly as it was. The box's lease
// folder is left out: a push takes the lease before it looks at the box, and
// the folder outlives the lease by design.
std::map<std::string, std::string> snapshot_of(const std::string& dir) {
    std::map<std::string, std::string> all;
    if (!exists(dir)) return all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string rel = e.path().string().substr(dir.size());
        if (rel == "/leases" || rel.starts_with("/leases/")) continue;
        all[rel] = e.is_regular_file() ? slurp(e.path().string()) : "<dir>";
    }
    return all;
}

// Names in the state directory root that look like a push's staging file.
std::vector<std::string> staging_files(const std::string& dir) {
    std::vector<std::string> names;
    if (!exists(dir)) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.starts_with("secrets.env")) names.push_back(n);
    }
    return names;
}

class PushBase : public ::testing::Test {
protected:
    test::temp_dir tmp;
    std::string home = tmp.path + "/state";

    tool_result tavrin(const std::vector<std::string>& args, const std::string& input = "",
                       std::vector<std::string> env = {}) {
        return run_tool(args, {.home = home, .input = input, .env = std::move(env)});
    }
    void set(const std::string& name, const std::string& value) {
        tool_result r = tavrin({"secrets", "set", name}, value + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void save_record(BoxConfig box) {
        test::scoped_env env("TAVRIN_HOME", home.c_str());
        test::run([&] { return save_box(box); });
    }
    BoxConfig record(const std::string& name, std::vector<std::string> secrets) {
        BoxConfig box = new_box_config(name, "default", *template_image("default"));
        box.secrets = std::move(secrets);
        return box;
    }
};

// ---------------------------------------------------------------- stand-in engine

class PushStub : public PushBase {
protected:
    std::string bin = tmp.path + "/bin";
    std::string box = "stubbox";

    void SetUp() override {
        std::filesystem::create_directories(bin);
        // Logs each call on one line; "cp" keeps what it was given and its mode.
        spit(bin + "/docker",
             "#!/bin/sh\n"
             "d='" + tmp.path + "'\n"
             "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
             "case \"$1\" in\n"
             "  inspect) echo running ;;\n"
             "  exec) case \"$3\" in\n"
             "      mkdir) if [ -f \"$d/mkdir.fails\" ]; then printf '\\n  mkdir: read-only file system \\n' >&2; exit 1; fi ;;\n"
             "      chmod) echo 'chmod: not permitted' >&2; exit 1 ;;\n"
             "    esac ;;\n"
             "  cp) if [ -f \"$d/cp.fails\" ]; then echo 'no space left' >&2; exit 1; fi\n"
             "      cat \"$2\" > \"$d/delivered\"; stat -c %a \"$2\" > \"$d/delivered.mode\" ;;\n"
             "esac\n"
             "exit 0\n");
        ::chmod((bin + "/docker").c_str(), 0755);
    }
    tool_result push(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"secrets", "push", box};
        args.insert(args.end(), extra.begin(), extra.end());
        const char* path = std::getenv("PATH");
        return tavrin(args, "", {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), "TAVRIN_RUNTIME=docker"});
    }
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(slurp(tmp.path + "/calls"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

TEST_F(PushStub, StagesPrivatelyCopiesThenNarrowsInTheBox) {
    set("A", "1");
    set("B", "two = 2");
    save_record(record(box, {"B", "MISSING", "A"}));

    tool_result r = push();
    ASSERT_EQ(r.status, 0) << r.err;
    // A failed chmod inside the box does not fail the push. The count is of
    // the secrets written; the one not stored is named.
    EXPECT_EQ(r.out, "delivered 2 secret(s) to stubbox\n");
    EXPECT_EQ(r.err, "tavrin: warning: no secret 'MISSING' is stored; the box does not get it "
                     "(store it with `tavrin secrets set MISSING`)\n");
    EXPECT_EQ(slurp(tmp.path + "/delivered"), "B=two = 2\nA=1\n");
    EXPECT_EQ(slurp(tmp.path + "/delivered.mode"), "600\n");

    std::vector<std::string> c = calls();
    ASSERT_EQ(c.size(), 4u) << ::testing::PrintToString(c);
    EXPECT_TRUE(c[0].starts_with("inspect ")) << c[0];
    EXPECT_EQ(c[1], "exec tavrin-stubbox mkdir -p /data/.tavrin");
    const std::regex cp_line("cp " + home + "/secrets\\.env\\.tmp-[0-9a-f]{16} tavrin-stubbox:/data/\\.tavrin/secrets\\.env");
    EXPECT_TRUE(std::regex_match(c[2], cp_line)) << c[2];
    EXPECT_EQ(c[3], "exec tavrin-stubbox chmod 600 /data/.tavrin/secrets.env");
    EXPECT_TRUE(staging_files(home).empty());
}

// Values that reached the store by other means: none may add a line to the
// file the box's programs source, so the push is refused before anything
// reaches the box, as create refuses the same selection.
TEST_F(PushStub, StoredValueThatWouldAddALineIsRefused) {
    const std::string one_line =
        "a secret value is one line, without line feeds or carriage returns "
        "(encode a multi-line value such as a key, e.g. with base64)";
    struct Case {
        std::string store, name, why;
    };
    const std::vector<Case> cases = {
        {R"({"OK":"1","BAD":"x\nLD_PRELOAD=/data/home/evil.so"})", "BAD", "the value holds a line feed; " + one_line},
        {R"({"OK":"1","BAD":"x\rLD_PRELOAD=/data/home/evil.so"})", "BAD",
         "the value holds a carriage return; " + one_line},
        {R"({"OK":"1","BAD":"nul\u0000after"})", "BAD",
         "the value holds a NUL byte, which no environment variable can carry"},
        {R"({"OK":"1","BAD=X":"v"})", "BAD=X", "its name is not a variable name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        spit(home + "/secrets.json", c.store);
        save_record(record(box, {"OK", c.name}));
        ::unlink((tmp.path + "/calls").c_str());
        tool_result r = push();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: secret '" + c.name + "' cannot be passed to the box's environment: " +
                             c.why + "\n");
        EXPECT_FALSE(exists(tmp.path + "/delivered"));
        for (const std::string& call : calls()) EXPECT_FALSE(call.starts_with("exec") || call.starts_with("cp")) << call;
        EXPECT_TRUE(staging_files(home).empty());
    }
}

TEST_F(PushStub, FailedMkdirStopsBeforeTheCopy) {
    set("A", "1");
    save_record(record(box, {"A"}));
    spit(tmp.path + "/mkdir.fails", "");

    tool_result r = push();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not deliver the secrets: mkdir: read-only file system\n");
    std::vector<std::string> c = calls();
    ASSERT_EQ(c.size(), 2u) << ::testing::PrintToString(c);
    EXPECT_FALSE(exists(tmp.path + "/delivered"));
    EXPECT_TRUE(staging_files(home).empty());
}

TEST_F(PushStub, FailedCopyRemovesStagingAndSkipsChmod) {
    set("A", "1");
    save_record(record(box, {"A"}));
    spit(tmp.path + "/cp.fails", "");

    tool_result r = push({"--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"error\",\"message\":\"could not deliver the secrets: no space left\"}}\n");
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_TRUE(staging_files(home).empty());
}

TEST_F(PushStub, StoppedBoxTouchesNothing) {
    set("A", "1");
    save_record(record(box, {"A"}));
    spit(bin + "/docker",
         "#!/bin/sh\n"
         "printf '%s\\n' \"$*\" >> '" + tmp.path + "/calls'\n"
         "[ \"$1\" = inspect ] && echo exited\n"
         "exit 0\n");
    const auto before = snapshot_of(home);

    tool_result r = push();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: box 'stubbox' is stopped; run `tavrin start stubbox` first\n");
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(snapshot_of(home), before);
}

// ---------------------------------------------------------------- real box

// A running box container with its record, made through the engine adapter
// and removed at the end.
class PushLive : public PushBase {
protected:
    std::string name;
    bool made = false;

    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        name = test::unique_name("sec");
        std::vector<std::string> none;
        // Made for the state directory the tool runs with: a container
        // labelled for another is no container of the box.
        test::scoped_env env("TAVRIN_HOME", home.c_str());
        CommandOutput r = test::run([&] { return run_container(name, *template_image("default"), none); });
        ASSERT_EQ(r.code, 0) << r.stderr_text();
        made = true;
    }
    void TearDown() override {
        if (made) test::run([&] { return remove_container(name); });
    }
    CommandOutput in_box(std::vector<std::string> argv) {
        return test::run([&] { return exec_in_box_capture(name, argv); });
    }
    CommandOutput engine(std::vector<std::string> args) {
        return test::run([&] { return docker_capture(args); });
    }
};

TEST_F(PushLive, DeliversTheSelectionAsAPrivateFile) {
    set("API_KEY", "k-123");
    set("DB_URL", "postgres://u:p@h/db?x=1");
    save_record(record(name, {"DB_URL", "NOT_STORED", "API_KEY"}));

    tool_result r = tavrin({"secrets", "push", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "delivered 2 secret(s) to " + name + "\n");
    EXPECT_EQ(in_box({"cat", "/data/.tavrin/secrets.env"}).stdout_text(),
              "DB_URL=postgres://u:p@h/db?x=1\nAPI_KEY=k-123\n");
    EXPECT_EQ(in_box({"stat", "-c", "%a", "/data/.tavrin/secrets.env"}).stdout_text(), "600\n");
    // The box's shell can read it back as variables.
    EXPECT_EQ(in_box({"sh", "-c", ". /data/.tavrin/secrets.env; printf %s \"$API_KEY\""}).stdout_text(), "k-123");
    EXPECT_TRUE(staging_files(home).empty());

    // An emptied selection replaces the file with an empty one.
    ASSERT_EQ(tavrin({"secrets", "select", name, "none"}).status, 0);
    r = tavrin({"secrets", "push", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "delivered 0 secret(s) to " + name + "\n");
    CommandOutput cat = in_box({"cat", "/data/.tavrin/secrets.env"});
    EXPECT_EQ(cat.code, 0);
    EXPECT_EQ(cat.stdout_text(), "");
}

TEST_F(PushLive, WakesABoxPausedByHousekeeping) {
    set("A", "1");
    BoxConfig box = record(name, {"A"});
    box.paused_by = "auto";
    save_record(box);
    ASSERT_EQ(engine({"pause", container_name(name)}).code, 0);

    tool_result r = tavrin({"secrets", "push", name, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"paused_by\":\"\""), std::string::npos) << r.out;
    EXPECT_EQ(in_box({"cat", "/data/.tavrin/secrets.env"}).stdout_text(), "A=1\n");
}

TEST_F(PushLive, RefusedWhereTheFolderCannotBeMade) {
    set("A", "1");
    save_record(record(name, {"A"}));
    ASSERT_EQ(in_box({"sh", "-c", "mkdir -p /data && : > /data/.tavrin"}).code, 0);

    tool_result r = tavrin({"secrets", "push", name});
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "tavrin: error error: could not deliver the secrets: ";
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    EXPECT_GT(r.err.size(), prefix.size() + 1) << "the box's own message is quoted";
    EXPECT_TRUE(staging_files(home).empty());
}

TEST_F(PushLive, StoppedBoxIsRefused) {
    set("A", "1");
    save_record(record(name, {"A"}));
    ASSERT_EQ(engine({"stop", "--time", "1", container_name(name)}).code, 0);
    const auto before = snapshot_of(home);

    tool_result r = tavrin({"secrets", "push", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: box '" + name + "' is stopped; run `tavrin start " + name + "` first\n");
    EXPECT_EQ(snapshot_of(home), before);
}

}  // namespace
}  // namespace tavrin
