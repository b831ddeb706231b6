// `tavrin create` and `tavrin templates` as a user runs them: boxes from a
// template, an image and a snapshot against the real engine, what the box
// looks like from inside and to the engine, the record left behind, and the
// failures that must leave nothing behind. Exact engine command lines and the
// flag readers run against a stand-in engine.
#include "boxes/box_session.h"

#include "engine/stub_engine.h"
#include "store/records.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const std::string default_image = "docker.io/library/debian:bookworm-slim";
const std::string local_image = "localhost/testbox:latest";

std::string in_box(const std::string& box, const std::string& line) {
    return trimmed(engine({"exec", "tavrin-" + box, "sh", "-c", line}).out);
}

TEST(Create, FromATemplateWithEverything) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string name = s.new_name("full");
    spit(s.home.path + "/secrets.json", R"({"TOKEN":"s3cret value","UNUSED":"x"})");
    std::string env_file = s.home.path + "/extra.env";
    spit(env_file, "# comment\n\nC=from file\nA=file wins\n");
    int port = free_port();

    int64_t before = rt::now_seconds();
    auto r = s.tavrin({"create", "--name", name, "--env", "A=b c", "--env", "EMPTY=", "--env-file",
                       env_file, "--meta", "team=web", "--publish", "3000:" + std::to_string(port),
                       "--auto-suspend", "10m", "--delete-after", "2h", "--secrets", "TOKEN,MISSING",
                       "--json"});
    int64_t after = rt::now_seconds();
    ASSERT_EQ(r.status, 0) << r.err;
    // The image is there: no pull. A selected secret that is not stored is
    // named, and the box goes without it.
    EXPECT_EQ(r.err, "tavrin: warning: no secret 'MISSING' is stored; the box does not get it (store it with "
                     "`tavrin secrets set MISSING`)\n");

    // The printed document is the record as stored.
    EXPECT_EQ(trimmed(r.out), trimmed(slurp(s.record_path(name))));
    BoxConfig box = s.record(name);
    EXPECT_EQ(box.name, name);
    EXPECT_EQ(box.template_, "default");
    EXPECT_EQ(box.image, default_image);
    EXPECT_EQ(box.shell, "bash");
    EXPECT_EQ(box.env, (TextMap{{"A", "file wins"}, {"EMPTY", ""}, {"C", "from file"}}));
    EXPECT_EQ(box.meta, (TextMap{{"team", "web"}}));
    EXPECT_EQ(box.ports, (std::vector<PortMap>{{3000, port}}));
    EXPECT_EQ(box.secrets, (std::vector<std::string>{"TOKEN", "MISSING"}));
    EXPECT_EQ(box.auto_suspend_secs, 600);
    EXPECT_EQ(box.max_run_secs, 0);
    EXPECT_EQ(box.paused_by, "");
    EXPECT_EQ(box.setup_exit, -1);
    EXPECT_GE(box.delete_at, before + 7200);
    EXPECT_LE(box.delete_at, after + 7200);
    EXPECT_GE(box.created_at, before);
    EXPECT_LE(box.created_at, box.running_since);
    EXPECT_LE(box.running_since, box.last_used_at);
    EXPECT_LE(box.last_used_at, after);

    // What the engine and the box itself see.
    EXPECT_EQ(engine_state(name), "running");
    auto labels = engine({"inspect", "--type", "container", "--format",
                          "{{index .Config.Labels \"tavrin.managed\"}} {{index .Config.Labels \"tavrin-name\"}}",
                          "tavrin-" + name});
    EXPECT_EQ(trimmed(labels.out), "1 " + name);
    EXPECT_EQ(in_box(name, "hostname"), name);
    EXPECT_EQ(in_box(name, "echo \"$HOME|$TAVRIN_BOX|$A|$C|${EMPTY-unset}|$TOKEN|${UNUSED-unset}\"; pwd; test -d /data/home && echo home"),
              "/data/home|" + name + "|file wins|from file||s3cret value|unset\n/\nhome");
    auto ports = engine({"port", "tavrin-" + name});
    EXPECT_NE(ports.out.find("3000/tcp"), std::string::npos) << ports.out;
    EXPECT_NE(ports.out.find(":" + std::to_string(port)), std::string::npos) << ports.out;

    // The secrets reached the engine only for the run.
    EXPECT_TRUE(s.staging_files().empty());

    // The name is now taken, by the record first.
    auto again = s.tavrin({"create", "--name", name});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "tavrin: error error: box '" + name + "' already exists\n");
}

TEST(Create, FromAnImageAndFromASnapshotWithTheirTextResults) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    std::string from_image = s.new_name("img");
    auto r = s.tavrin({"create", "--name", from_image, "--image", local_image, "--publish",
                       std::to_string(free_port())});
    ASSERT_EQ(r.status, 0) << r.err;
    BoxConfig box = s.record(from_image);
    EXPECT_EQ(box.template_, "custom");
    EXPECT_EQ(box.image, local_image);
    EXPECT_EQ(box.auto_suspend_secs, 1800);
    EXPECT_EQ(box.delete_at, 0);
    EXPECT_TRUE(box.secrets.empty());
    std::string p = std::to_string(box.ports.at(0).host);
    EXPECT_EQ(box.ports.at(0).container, box.ports.at(0).host);
    EXPECT_EQ(r.out, "box " + from_image + " is running\n"
                     "  template  custom (" + local_image + ")\n"
                     "  home      /data/home\n"
                     "  ports     " + p + " -> " + p + "\n"
                     "next: tavrin ssh " + from_image + "\n");

    Snapshot snap{"base.v1", local_image, "somebox", 1700000000, "a saved box"};
    spit(s.home.path + "/snapshots/base.v1.json", json::serialize(snap.to_json()));
    std::string from_snapshot = s.new_name("snap");
    r = s.tavrin({"create", "--name", from_snapshot, "--snapshot", "base.v1", "--template", "foo",
                  "--no-wait"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created box " + from_snapshot + "\n");
    box = s.record(from_snapshot);
    EXPECT_EQ(box.template_, "foo");
    EXPECT_EQ(box.image, local_image);
    EXPECT_EQ(engine_state(from_snapshot), "running");
    EXPECT_EQ(in_box(from_snapshot, "echo $TAVRIN_BOX"), from_snapshot);

    // A snapshot that is not there, or a name that cannot be one.
    r = s.tavrin({"create", "--snapshot", "nosuch"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such snapshot 'nosuch'\n");
    r = s.tavrin({"create", "--snapshot", "sn_x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("bad snapshot name 'sn_x'"), std::string::npos) << r.err;
}

TEST(Create, FailuresLeaveNoContainerNoRecordAndNoStagingFile) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    spit(s.home.path + "/secrets.json", R"({"TOKEN":"t"})");

    // The engine cannot publish on a taken host port, and leaves a container
    // behind that the tool must take away again. Trying again cannot help, so
    // it is no retryable failure; the message names the port.
    held_port taken;
    std::string name = s.new_name("port");
    auto r = s.tavrin({"create", "--name", name, "--secrets", "TOKEN", "--publish",
                       "80:" + std::to_string(taken.port)});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "tavrin: error error: host port " + std::to_string(taken.port) +
                         " is already in use; publish on another one (--publish 80:HOSTPORT)\n");
    EXPECT_EQ(engine_state(name), "missing");
    EXPECT_FALSE(s.has_record(name));
    EXPECT_TRUE(s.staging_files().empty());

    // A pull that fails (the name does not resolve here).
    name = s.new_name("pull");
    const std::string nosuch = "docker.io/library/nosuch-tavrin:1";
    r = s.tavrin({"create", "--name", name, "--image", nosuch});
    EXPECT_EQ(r.status, 75);
    EXPECT_TRUE(r.err.starts_with("tavrin: pulling " + nosuch + "\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("tavrin: error retryable: could not pull image '" + nosuch + "'\n")) << r.err;
    EXPECT_EQ(engine_state(name), "missing");
    EXPECT_FALSE(s.has_record(name));

    // A selected secret that cannot be one line of the engine's file.
    for (const std::string& held : {std::string("line feed"), std::string("carriage return")}) {
        SCOPED_TRACE(held);
        spit(s.home.path + "/secrets.json",
             held == "line feed" ? R"({"MULTI":"line1\nEVIL=1"})" : R"({"MULTI":"line1\rEVIL=1"})");
        name = s.new_name("secret");
        r = s.tavrin({"create", "--name", name, "--secrets", "MULTI"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrin: error error: secret 'MULTI' cannot be passed to the box's environment: the value "
                         "holds a " + held + "; a secret value is one line, without line feeds or carriage returns "
                         "(encode a multi-line value such as a key, e.g. with base64)\n");
        EXPECT_EQ(engine_state(name), "missing");
        EXPECT_FALSE(s.has_record(name));
        EXPECT_TRUE(s.staging_files().empty());
    }

    // A container of that name that has no record.
    name = s.new_name("left");
    ASSERT_EQ(engine({"create", "--name", "tavrin-" + name, local_image, "true"}).status, 0);
    r = s.tavrin({"create", "--name", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: a container named 'tavrin-" + name +
                         "' already exists; remove it with `tavrin rm " + name + "`\n");
    EXPECT_EQ(engine_state(name), "created");  // not ours: left alone
    EXPECT_FALSE(s.has_record(name));

    // Names and images that never reach the engine as such.
    r = s.tavrin({"create", "--name", "Bad.Name"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(
        "tavrin: bad box name 'Bad.Name' (lowercase letters, digits, - and _, at most 40)\n"))
        << r.err;
    r = s.tavrin({"create", "--image", "--privileged"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("tavrin: bad image '--privileged'\n")) << r.err;
    EXPECT_FALSE(fs::exists(s.home.path + "/boxes"));
}

// An image whose container cannot stay up (its PATH finds no shell, so the
// init cannot start the keep-alive) makes no box: the create fails with the
// container's status and its last words, and leaves nothing behind.
TEST(Create, AnImageWhoseContainerCannotStayUpMakesNoBox) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    const std::string image = unique_name("tavrin-nopath") + ":latest";
    const std::string maker = unique_name("nopath-maker");
    struct gone {
        std::string image;
        ~gone() { remove_images({image}); }
    } removed{image};
    ASSERT_EQ(engine({"create", "--name", maker, local_image, "true"}).status, 0);
    auto committed = engine({"commit", "--change", "ENV PATH=/nowhere", maker, image});
    engine({"rm", "-f", maker});
    ASSERT_EQ(committed.status, 0) << committed.err;

    std::string name = s.new_name("nopath");
    auto r = s.tavrin({"create", "--name", name, "--image", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string head = "tavrin: error error: box '" + name + "' stopped right after it started: its container "
                             "exited with status ";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    // The init's own words, whichever init the engine brings.
    EXPECT_NE(r.err.find("No such file or directory\n"), std::string::npos) << r.err;
    EXPECT_EQ(engine_state(name), "missing");
    EXPECT_FALSE(s.has_record(name));
    EXPECT_TRUE(s.staging_files().empty());
}

TEST(Create, WithoutAWorkingEngine) {
    temp_dir empty_path;
    box_session s;
    // Even a bad name gets the engine's message first.
    auto r = s.tavrin({"create", "--name", "Bad"},
                      {.env = {"PATH=" + empty_path.path, "TAVRIN_RUNTIME=podman"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: the container runtime is not reachable; run `tavrin doctor`\n");
    EXPECT_EQ(r.out, "");
}

TEST(Templates, ListsEveryTemplateWithItsImage) {
    auto r = run_tool({"templates", "--no-such-flag", "extra"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "TEMPLATE  IMAGE                                 \n"
              "default   docker.io/library/debian:bookworm-slim\n"
              "ubuntu    docker.io/library/ubuntu:24.04        \n"
              "alpine    docker.io/library/alpine:3.20         \n"
              "node      docker.io/library/node:22-bookworm    \n"
              "python    docker.io/library/python:3.12-bookworm\n"
              "go        docker.io/library/golang:1.23-bookworm\n"
              "rust      docker.io/library/rust:1.83-bookworm  \n"
              "agent     docker.io/library/node:22-bookworm    \n");
    r = run_tool({"--json", "templates"});
    ASSERT_EQ(r.status, 0);
    json::value doc = json::parse(r.out);
    ASSERT_EQ(doc.as_array().size(), 8u);
    EXPECT_EQ(json::serialize(doc.as_array()[3]),
              R"({"name":"node","image":"docker.io/library/node:22-bookworm"})");
    EXPECT_EQ(doc.as_array()[7].as_object().at("image"), doc.as_array()[3].as_object().at("image"));
}

// ---------------------------------------------------------------- stand-in engine

// create against a stand-in engine that has no container of the name and
// every image, so the flags' effect on the engine's run is seen exactly.
struct CreateFlags : ::testing::Test {
    test::StubEngine stub{"docker"};
    box_session s;

    void SetUp() override {
        stub.answer("inspect", 1, "", "Error: No such object\n");
        stub.answer("exec", 0, "bash\n");
    }
    // The engine's run: the words between the fixed head and the image.
    Words run_extra() {
        for (const auto& call : stub.calls()) {
            if (call.empty() || call[0] != "run") continue;
            // run -d --name C --init --hostname B --label L --label L, then
            // the state directory's label.
            size_t head = 11;
            EXPECT_EQ(Words(call.begin() + head, call.begin() + head + 2),
                      (Words{"--label", "tavrin.home=" + s.home.path}));
            return Words(call.begin() + head + 2, call.end() - 4);
        }
        ADD_FAILURE() << "no run";
        return {};
    }
};

// Interrupted once the engine may have made the container, before its
// record: the container goes with the interrupted creation, so none is left
// that no record names; the process still ends by the signal.
TEST_F(CreateFlags, AnInterruptAfterTheEngineRunRemovesTheContainer) {
    for (const std::string slow : {"run", "exec"}) {
        SCOPED_TRACE(slow);
        stub.clear_calls();
        stub.delay(slow, "30");
        std::string name = s.new_name("intr");
        started_tool create({"create", "--name", name}, {.home = s.home.path});
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto& call : stub.calls())
                    if (!call.empty() && call[0] == slow) return true;
                return false;
            },
            300000));
        create.signal(SIGINT);
        ASSERT_TRUE(create.wait(60000));
        EXPECT_EQ(create.signal_of_end(), SIGINT);
        Words removal{"rm", "-f", "-v", "tavrin-" + name};
        std::vector<Words> calls = stub.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), removal), calls.end());
        EXPECT_FALSE(s.has_record(name));
        fs::remove(stub.dir() + "/" + slow + ".delay");
    }
}

// Two creations of one name at once both find it free; the engine gives the
// name to one. The other says the box exists, as the check would have, and
// removes nothing: the container is the winner's.
TEST_F(CreateFlags, TheLoserOfASameNameRaceSaysTheBoxExists) {
    std::string name = s.new_name("dup");
    stub.answer("run", 125, "",
                "Error: creating container storage: the container name \"tavrin-" + name +
                    "\" is already in use by 3f2a. You have to remove that container to be able to reuse that "
                    "name: that name is already in use\n");
    auto r = s.tavrin({"create", "--name", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: box '" + name + "' already exists\n");
    for (const auto& call : stub.calls()) EXPECT_NE(call.at(0), "rm");
    EXPECT_FALSE(s.has_record(name));
}

TEST_F(CreateFlags, EnvironmentMetaPortsAndSecretsReachTheRunInOrder) {
    spit(s.home.path + "/secrets.json", R"({"bb":"2","a":"1","ccc":"3"})");
    spit(s.home.path + "/f.env", "A=3\n1X=digit first\n  SPACED = kept  \nnot an assignment\n");
    auto r = s.tavrin({"create", "--name", "dev", "--env", "A=1", "--env", "B=x=y", "--env", "A=2",
                       "--env-file", s.home.path + "/f.env", "--publish", "3000:8080", "--publish",
                       "22", "--secrets", "all", "--meta", "k=v", "--meta", "k=w", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    Words extra = run_extra();
    ASSERT_GE(extra.size(), 6u);
    EXPECT_TRUE(extra[5].starts_with(s.home.path + "/.env-")) << extra[5];
    EXPECT_EQ(extra, (Words{"-e", "HOME=/data/home", "-e", "TAVRIN_BOX=dev", "--env-file", extra[5],
                            "-e", "A=3", "-e", "B=x=y", "-e", "1X=digit first", "-e",
                            "SPACED = kept", "-p", "8080:3000", "-p", "22:22"}));
    BoxConfig box = s.record("dev");
    EXPECT_EQ(box.secrets, (Words{"a", "bb", "ccc"}));  // shortest first
    EXPECT_EQ(box.meta, (TextMap{{"k", "w"}}));
    EXPECT_TRUE(s.staging_files().empty());
    // Only these engine calls: the container and image checks (asked at the
    // same time, so in either order), then the run and the shell probe. The
    // container that started is the engine's answer: no "info".
    auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 4u);
    std::vector<std::string> checks{calls[0][0], calls[1][0]};
    std::sort(checks.begin(), checks.end());
    EXPECT_EQ(checks, (Words{"image", "inspect"}));
    for (int i = 0; i < 2; ++i) {
        if (calls[i][0] == "image") {
            EXPECT_EQ(calls[i], (Words{"image", "inspect", "--format", "{{.Id}}", "docker.io/library/debian:bookworm-slim"}));
        }
    }
    EXPECT_EQ(calls[2][0], "run");
    EXPECT_EQ(calls[3][0], "exec");
}

TEST_F(CreateFlags, DefaultsAndDurations) {
    struct Case {
        Words flags;
        int64_t auto_suspend;
        int64_t delete_in;  // seconds from now, 0 for never
        Words secrets;
    };
    const Case cases[] = {
        {{}, 1800, 0, {}},
        {{"--auto-suspend", "30", "--delete-after", "0"}, 1800, 0, {}},
        {{"--auto-suspend", "0", "--delete-after", "2h", "--secrets", "none"}, 0, 7200, {}},
        {{"--auto-suspend", "1h30m", "--delete-after", "90", "--secrets", "a,,b"}, 5400, 5400, {"a", "", "b"}},
        {{"--secrets", "All"}, 1800, 0, {"All"}},
        {{"--secrets", "all"}, 1800, 0, {}},  // an empty store
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags.empty() ? std::string("no flags") : c.flags[0] + " " + c.flags[1]);
        box_session own;
        Words args{"create", "--json"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        int64_t before = rt::now_seconds();
        auto r = own.tavrin(args);
        ASSERT_EQ(r.status, 0) << r.err;
        BoxConfig box = BoxConfig::from_json(json::parse(r.out));
        EXPECT_TRUE(box.name.starts_with("box-")) << box.name;
        EXPECT_EQ(box.template_, "default");
        EXPECT_EQ(box.auto_suspend_secs, c.auto_suspend);
        if (c.delete_in == 0) {
            EXPECT_EQ(box.delete_at, 0);
        } else {
            EXPECT_GE(box.delete_at, before + c.delete_in);
            EXPECT_LE(box.delete_at, rt::now_seconds() + c.delete_in);
        }
        EXPECT_EQ(box.secrets, c.secrets);
    }
}

TEST_F(CreateFlags, BadValuesFailBeforeTheEngineIsAsked) {
    struct Case {
        Words flags;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--template", "custom"}, 2,
         "unknown template 'custom'; try: default, ubuntu, alpine, node, python, go, rust, agent"},
        {{"--template", "foo"}, 2,
         "unknown template 'foo'; try: default, ubuntu, alpine, node, python, go, rust, agent"},
        {{"--env", "=x"}, 2, "--env expects KEY=VALUE, got '=x'"},
        {{"--env", "novalue"}, 2, "--env expects KEY=VALUE, got 'novalue'"},
        {{"--env", "1A=x"}, 2, "bad --env name '1A' (letters, digits and _)"},
        {{"--env-file", "/nonexistent/f.env"}, 1, "cannot read env file '/nonexistent/f.env'"},
        {{"--env-file", "/dev/zero"}, 2, "env file '/dev/zero' is too large"},
        {{"--meta", "k"}, 2, "--meta expects KEY=VALUE, got 'k'"},
        {{"--publish", "1:2:3"}, 2, "bad --publish '1:2:3' (use PORT or PORT:HOSTPORT)"},
        {{"--publish", "70000"}, 2, "bad port '70000' (1-65535)"},
        {{"--publish", "abc"}, 2, "bad port 'abc'"},
        {{"--auto-suspend", "10x"}, 2, "bad --auto-suspend '10x' (e.g. 10m or 0)"},
        {{"--delete-after", "-1h"}, 2, "bad --delete-after '-1h' (e.g. 1h)"},
        {{"--image", "-x"}, 2, "bad image '-x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags[0] + " " + c.flags[1]);
        Words args{"create"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = s.tavrin(args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 2)
            EXPECT_EQ(r.err, "tavrin: " + c.message + "\nrun `tavrin help` for usage\n");
        else
            EXPECT_EQ(r.err, "tavrin: error error: " + c.message + "\n");
    }
    EXPECT_TRUE(stub.calls().empty());
    // An image given beside a snapshot wins without the snapshot being read,
    // and beside a template word that has no image of its own.
    auto r = s.tavrin({"create", "--name", "dev", "--image", "my/img:1", "--snapshot", "nosuch",
                       "--template", "foo", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    BoxConfig box = s.record("dev");
    EXPECT_EQ(box.image, "my/img:1");
    EXPECT_EQ(box.template_, "foo");
}

// Environment files that are no regular files: a process substitution and a
// FIFO whose writer comes along.
TEST_F(CreateFlags, EnvFilesFromPipes) {
    std::string fifo = s.home.path + "/vars.fifo";
    std::string line = "mkfifo \"$1\" && { printf 'F=fifo\\n' > \"$1\" & } && "
                       "exec \"$0\" create --name dev --env-file <(printf 'P=sub\\n') --env-file \"$1\"";
    auto r = run_cmd({"bash", "-c", line, TAVRIN_BIN, fifo}, {.home = s.home.path, .timeout_ms = 30000});
    ASSERT_EQ(r.status, 0) << r.err;
    Words extra = run_extra();
    EXPECT_EQ(Words(extra.begin() + 4, extra.end()), (Words{"-e", "P=sub", "-e", "F=fifo"}));
}

TEST_F(CreateFlags, TemplateWordsOutsideTheListStillName) {
    const std::pair<std::string, std::string> words[] = {
        {"debian", "docker.io/library/debian:bookworm-slim"},
        {"golang", "docker.io/library/golang:1.23-bookworm"},
        {"agent", "docker.io/library/node:22-bookworm"},
    };
    for (const auto& [word, image] : words) {
        box_session own;
        auto r = own.tavrin({"create", "--template", word, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        BoxConfig box = BoxConfig::from_json(json::parse(r.out));
        EXPECT_EQ(box.template_, word);
        EXPECT_EQ(box.image, image);
    }
}

// Ctrl-C or a termination while the engine works on a staged file: the
// process ends by the signal and the staged file is gone with it.
TEST(CreateCancelled, LeavesNoStagingFile) {
    struct Case {
        std::string slow_verb;  // the engine call that hangs
        Words flags;
        std::string staged;  // prefix of the file that exists meanwhile
    };
    const Case cases[] = {
        {"run", {"--secrets", "TOKEN"}, ".env-"},
        {"cp", {"--setup-file", "SCRIPT"}, "setup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slow_verb);
        temp_dir bin;
        box_session s;
        spit(s.home.path + "/secrets.json", R"({"TOKEN":"t"})");
        std::string script = bin.path + "/setup-script.sh";
        spit(script, "true\n");
        // A stand-in engine: no container of the name, every image, and one
        // verb that takes its time.
        spit(bin.path + "/docker",
             "#!/bin/sh\n"
             "case $1 in\n"
             "  inspect) echo 'Error: No such object' >&2; exit 1;;\n"
             "  exec) echo bash;;\n"
             "  " + c.slow_verb + ") exec sleep 300;;\n"
             "esac\n"
             "exit 0\n");
        fs::permissions(bin.path + "/docker", fs::perms::owner_all);
        std::string args;
        for (const auto& f : c.flags) args += " '" + (f == "SCRIPT" ? script : f) + "'";
        const char* tool = TAVRIN_BIN;
        std::string line =
            "\"" + std::string(tool) + "\" create --name dev" + args + " >/dev/null 2>&1 & p=$!\n"
            "i=0\n"
            "while [ $i -lt 600 ] && ! ls -a \"$TAVRIN_HOME\" | grep -q '^" + c.staged + "'; do sleep 0.05; i=$((i+1)); done\n"
            "ls -a \"$TAVRIN_HOME\" | grep -q '^" + c.staged + "' && echo staged\n"
            "kill -TERM $p; wait $p; echo \"status=$?\"\n";
        auto r = run_cmd({"sh", "-c", line},
                         {.home = s.home.path,
                          .env = {"PATH=" + bin.path + ":/usr/bin:/bin", "TAVRIN_RUNTIME=docker"},
                          .timeout_ms = 90000});
        EXPECT_EQ(r.out, "staged\nstatus=143\n") << r.err;
        EXPECT_TRUE(s.staging_files().empty());
    }
}

}  // namespace
}  // namespace tavrin::test
