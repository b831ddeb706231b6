// The creation pipeline against a stand-in engine: the exact engine command
// lines in their order, the failures with what each leaves behind, and the
// flag readers of create that need no engine at all.
#include "boxes/create.h"

#include "cli/error.h"
#include "engine/owner_gate.h"
#include "engine/stub_engine.h"
#include "store/boxes_store.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace tavrin {
namespace {

using test::run;
using test::scoped_env;
using test::StubEngine;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string keep_alive = "mkdir -p /data/home && exec sleep 2147483647";
// The probe of the shell, which also empties the jobs folder a snapshot or a
// fork's image brings along.
const Argv probe_call{"exec", "tavrin-dev", "sh", "-c",
                 "rm -rf /data/.tavrin/jobs 2>/dev/null; command -v bash >/dev/null 2>&1 && echo bash || echo sh"};
// One look at the name's container: its state and whose it is.
const Argv inspect = test::state_inspect("dev");

// The failure a creation ends with (a test failure when it makes the box).
CliError creation_failure(const BoxSpec& spec) {
    try {
        run([&] { return create_box(spec); });
    } catch (const CliError& e) {
        return e;
    }
    ADD_FAILURE() << "created";
    return Failed(0, "");
}

// A stand-in engine that knows no container "tavrin-dev" and has every image,
// in a state directory of the test's own.
struct Pipeline : ::testing::Test {
    test::temp_dir home;
    scoped_env home_env{"TAVRIN_HOME", home.path};
    StubEngine stub{"docker"};

    void SetUp() override {
        stub.answer("inspect", 1, "", "Error: No such object: tavrin-dev\n");
        stub.answer("exec", 0, "bash\n");
    }

    BoxConfig create(BoxSpec spec) {
        return run([&] { return create_box(spec); });
    }
    std::vector<std::string> leftover_files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(home.path))
            if (e.path().filename().string().starts_with(".env-")) names.push_back(e.path().string());
        return names;
    }
    void write_secrets(const std::string& json) {
        test::spit(home.path + "/secrets.json", json);
    }
};

BoxSpec dev_spec() {
    BoxSpec spec;
    spec.name = "dev";
    spec.template_ = "default";
    spec.image = "debian:12";
    spec.auto_suspend_secs = 1800;
    return spec;
}

Argv run_args(const Argv& extra, const std::string& image = "debian:12") {
    Argv a{"run", "-d", "--name", "tavrin-dev", "--init", "--hostname", "dev", "--label", "tavrin.managed=1",
           "--label", "tavrin-name=dev", "--label", run([] { return home_label(); })};
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {image, "sh", "-c", keep_alive});
    return a;
}

// The engine calls of a creation that worked: the container that started
// and answered is the engine's answer, so it is never asked "info" (which
// costs several times the run).
std::vector<Argv> engine_calls_without_info(const StubEngine& stub) {
    std::vector<Argv> calls = stub.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Argv{"info"}), 0);
    return calls;
}

TEST_F(Pipeline, EngineCallsInOrderAndTheRecord) {
    write_secrets(R"({"TOKEN":"t0k","OTHER":"x","KEY":"k=1"})");
    BoxSpec spec = dev_spec();
    spec.template_ = "custom";
    spec.env = {{"A", "b c"}, {"HOME", "/elsewhere"}};
    spec.meta = {{"team", "web"}};
    spec.ports = {{3000, 8080}};
    spec.secrets = {"KEY", "MISSING", "TOKEN"};
    spec.auto_suspend_secs = 600;
    spec.delete_at = 4102444800;
    int64_t before = rt::now_seconds();
    BoxConfig box = create(spec);

    auto calls = engine_calls_without_info(stub);
    ASSERT_EQ(calls.size(), 4u);
    // The name's two checks run at the same time, so in any order.
    std::vector<Argv> checks(calls.begin(), calls.begin() + 2);
    std::vector<Argv> expected{inspect, Argv{"image", "inspect", "--format", "{{.Id}}", "debian:12"}};
    std::sort(checks.begin(), checks.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(checks, expected);
    // HOME and TAVRIN_BOX first, then the secrets file, the user's variables
    // (one word each, blanks and all), then the ports as HOST:BOX.
    ASSERT_GE(calls[2].size(), 21u);
    std::string env_file = calls[2][18];
    EXPECT_TRUE(env_file.starts_with(home.path + "/.env-")) << env_file;
    EXPECT_EQ(env_file.size(), home.path.size() + 6 + 16);
    EXPECT_EQ(calls[2], run_args({"-e", "HOME=/data/home", "-e", "TAVRIN_BOX=dev", "--env-file",
                                  env_file, "-e", "A=b c", "-e", "HOME=/elsewhere", "-p",
                                  "8080:3000"}));
    EXPECT_EQ(calls[3], probe_call);
    EXPECT_FALSE(fs::exists(env_file));

    EXPECT_EQ(box.name, "dev");
    EXPECT_EQ(box.template_, "custom");
    EXPECT_EQ(box.image, "debian:12");
    EXPECT_EQ(box.shell, "bash");
    EXPECT_EQ(box.env, spec.env);
    EXPECT_EQ(box.meta, spec.meta);
    EXPECT_EQ(box.ports, spec.ports);
    EXPECT_EQ(box.secrets, spec.secrets);  // the requested names, stored or not
    EXPECT_EQ(box.auto_suspend_secs, 600);
    EXPECT_EQ(box.max_run_secs, 0);
    EXPECT_EQ(box.delete_at, 4102444800);
    EXPECT_EQ(box.paused_by, "");
    EXPECT_EQ(box.setup_exit, -1);
    EXPECT_GE(box.created_at, before);
    EXPECT_LE(box.created_at, box.running_since);
    EXPECT_LE(box.running_since, box.last_used_at);
    EXPECT_LE(box.last_used_at - box.running_since, 1);
    auto stored = run([] { return load_box("dev"); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, box);
}

TEST_F(Pipeline, NoStoredSecretMeansNoFileAndNoFlag) {
    write_secrets(R"({"OTHER":"x"})");
    BoxSpec spec = dev_spec();
    spec.secrets = {"MISSING", ""};
    BoxConfig box = create(spec);
    EXPECT_EQ(engine_calls_without_info(stub)[2], run_args({"-e", "HOME=/data/home", "-e", "TAVRIN_BOX=dev"}));
    EXPECT_EQ(box.secrets, spec.secrets);
    EXPECT_TRUE(leftover_files().empty());
}

TEST_F(Pipeline, ASecretThatCannotBeALineIsRefusedBeforeTheEngineRuns) {
    const std::string stores[] = {
        R"({"MULTI":"a\nB=c"})",
        R"({"bad-name":"v"})",
    };
    for (const auto& store : stores) {
        write_secrets(store);
        stub.clear_calls();
        BoxSpec spec = dev_spec();
        spec.secrets = {"MULTI", "bad-name"};
        CliError e = creation_failure(spec);
        EXPECT_EQ(e.code, 1);
        EXPECT_NE(e.message.find("cannot be passed to the box's environment"), std::string::npos)
            << e.message;
        EXPECT_EQ(e.message.find("B=c"), std::string::npos);  // never the value
        for (const auto& call : stub.calls()) EXPECT_NE(call[0], "run");
        EXPECT_TRUE(leftover_files().empty());
        EXPECT_FALSE(run([] { return load_box("dev"); }));
    }
}

TEST_F(Pipeline, ShellProbe) {
    struct Case {
        int code;
        std::string out;
        std::string shell;
    };
    const Case cases[] = {{0, "sh\n", "sh"}, {0, "  \n", "bash"}};
    for (const auto& c : cases) {
        test::temp_dir own;
        scoped_env env("TAVRIN_HOME", own.path);
        stub.answer("exec", c.code, c.out);
        EXPECT_EQ(create(dev_spec()).shell, c.shell) << c.out;
    }
}

// A probe that could not run costs one look at the container: running, the
// box is made with bash; ended, nothing is made, and the message ends with
// the container's status and last words.
TEST_F(Pipeline, AFailedProbeLooksWhetherTheContainerRuns) {
    stub.answer("exec", 126, "", "Error response from daemon: Container abc is not running\n");
    // The first look is the name's check (no container), the second the one
    // after the failed probe.
    stub.answer_call("inspect", 2, 0, "running\tabc\tdebian:12\t{}\n");
    EXPECT_EQ(create(dev_spec()).shell, "bash");
}

TEST_F(Pipeline, AContainerThatEndedAtOnceMakesNoBox) {
    stub.answer("exec", 126, "", "Error response from daemon: Container abc is not running\n");
    stub.answer_call("inspect", 2, 0, "exited\tabc\tdebian:12\t{}\n");
    stub.answer_call("inspect", 3, 0, "exited 127\n");
    stub.answer("logs", 0, "", "[FATAL tini (7)] exec sh failed: No such file or directory\n");
    CliError e = creation_failure(dev_spec());
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.message, "box 'dev' stopped right after it started: its container exited with status 127: "
                         "[FATAL tini (7)] exec sh failed: No such file or directory");
    EXPECT_FALSE(run([] { return load_box("dev"); }));
    auto calls = stub.calls();
    EXPECT_EQ(calls.back(), (Argv{"rm", "-f", "-v", "tavrin-dev"}));
    EXPECT_NE(std::find(calls.begin(), calls.end(), Argv{"logs", "--tail", "5", "tavrin-dev"}), calls.end());
}

TEST(PipelineChecks, StopAtTheFirstFailureInTheirOrder) {
    struct Case {
        std::string what;
        std::function<void(StubEngine&, const std::string& home)> arrange;
        std::string name;
        bool usage;
        int code;
        std::string message;
        // Engine calls made, the failing one included. With a valid name the
        // container check and the image check are asked together, and the
        // engine check follows whatever fails, to be judged first.
        size_t calls;
        // A failed run of this creation's own removes what it may have made
        // under the name; nothing else is ever removed.
        bool removes_own = false;
    };
    auto nothing = [](StubEngine&, const std::string&) {};
    const std::string long_name(41, 'a');
    const Case cases[] = {
        {"engine down, even with a bad name",
         [](StubEngine& s, const std::string&) { s.answer("info", 1, "", "Cannot connect"); },
         "Bad.Name", false, 1, "the container runtime is not reachable; run `tavrin doctor`", 1},
        {"bad name", nothing, "-dev", true, 2,
         "bad box name '-dev' (lowercase letters, digits, - and _, at most 40)", 1},
        {"41 characters", nothing, long_name, true, 2,
         "bad box name '" + long_name + "' (lowercase letters, digits, - and _, at most 40)", 1},
        {"record exists",
         [](StubEngine&, const std::string& home) {
             fs::create_directories(home + "/boxes");
             test::spit(home + "/boxes/dev.json", R"({"name":"dev"})");
         },
         "dev", false, 1, "box 'dev' already exists", 3},
        {"container exists",
         [](StubEngine& s, const std::string&) { s.answer("inspect", 0, "exited\n"); }, "dev",
         false, 1, "a container named 'tavrin-dev' already exists; remove it with `tavrin rm dev`",
         3},
        {"pull fails",
         [](StubEngine& s, const std::string&) {
             s.answer("image-inspect", 1);
             s.answer("pull", 1);
         },
         "dev", false, 75, "could not pull image 'debian:12'", 4},
        {"engine run fails with nothing on stderr",
         [](StubEngine& s, const std::string&) { s.answer("run", 125); }, "dev", false, 75,
         "the container runtime could not start the box: exit status 125", 5, true},
        {"name taken at the last moment: not our container to remove",
         [](StubEngine& s, const std::string&) {
             s.answer("run", 125, "",
                      "Error: the container name \"tavrin-dev\" is already in use by abc\n");
         },
         // The name's container is looked at once more: another state
         // directory's would be named.
         "dev", false, 1, "box 'dev' already exists", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::temp_dir home;
        scoped_env env("TAVRIN_HOME", home.path);
        StubEngine stub("docker");
        stub.answer("inspect", 1, "", "Error: No such object: tavrin-dev\n");
        c.arrange(stub, home.path);
        BoxSpec spec = dev_spec();
        spec.name = c.name;
        CliError e = creation_failure(spec);
        EXPECT_EQ(e.is_usage(), c.usage);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
        auto calls = stub.calls();
        EXPECT_EQ(calls.size(), c.calls);
        const Argv removal{"rm", "-f", "-v", "tavrin-dev"};
        for (const auto& call : calls) {
            if (!c.removes_own || call != removal) { EXPECT_NE(call[0], "rm"); }
        }
        if (c.removes_own) { EXPECT_NE(std::find(calls.begin(), calls.end(), removal), calls.end()); }
        if (c.what != "record exists") { EXPECT_FALSE(fs::exists(home.path + "/boxes")); }
    }
}

// The engine is asked whether it answers only when something failed, and its
// answer is then judged first: a run that failed on an engine that does not
// answer is that engine's failure, and nothing is left. A container that
// started needs no such question.
TEST(PipelineChecks, TheEngineCheckFollowsAFailureAndIsJudgedFirst) {
    struct Case {
        std::string what;
        int run_code;
        bool info_up;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"run failed, engine down", 125, false, 1, "the container runtime is not reachable; run `tavrin doctor`"},
        {"run failed, engine up", 125, true, 75, "the container runtime could not start the box: exit status 125"},
        {"run worked, engine check would fail", 0, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::temp_dir home;
        scoped_env env("TAVRIN_HOME", home.path);
        StubEngine stub("docker");
        if (!c.info_up) stub.answer("info", 1, "", "Cannot connect");
        stub.answer("inspect", 1, "", "Error: No such object: tavrin-dev\n");
        stub.answer("run", c.run_code);
        stub.answer("exec", 0, "bash\n");
        if (c.code == 0) {
            EXPECT_EQ(run([] { return create_box(dev_spec()); }).name, "dev");
            EXPECT_EQ(engine_calls_without_info(stub).back()[0], "exec");
            continue;
        }
        CliError e = creation_failure(dev_spec());
        EXPECT_FALSE(e.is_usage());
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
        auto calls = stub.calls();
        ASSERT_FALSE(calls.empty());
        // The run's own clean-up removed what it may have made; then the check.
        EXPECT_EQ(calls.back(), Argv{"info"});
        EXPECT_EQ(calls[calls.size() - 2], (Argv{"rm", "-f", "-v", "tavrin-dev"}));
        EXPECT_FALSE(fs::exists(home.path + "/boxes"));
    }
}

TEST(PipelineChecks, PullOnlyWhenTheImageIsMissing) {
    test::temp_dir home;
    scoped_env env("TAVRIN_HOME", home.path);
    StubEngine stub("podman");
    stub.answer("inspect", 1, "", "Error: no such container tavrin-dev\n");
    stub.answer("image-inspect", 125, "", "Error: failed to find image debian:12\n");
    stub.answer("exec", 0, "sh\n");
    BoxSpec spec = dev_spec();
    run([&] { return create_box(spec); });
    auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 6u);
    // podman is told where a short name lives; the record keeps the name as given.
    EXPECT_EQ(calls[3], (Argv{"pull", "docker.io/library/debian:12"}));
    EXPECT_EQ(calls[4][0], "run");
    EXPECT_EQ(calls[4][calls[4].size() - 4], "debian:12");
    EXPECT_EQ(run([] { return load_box("dev"); })->image, "debian:12");
}

TEST(PipelineChecks, ARecordThatCannotBeWrittenTakesTheContainerWithIt) {
    test::temp_dir dir;
    std::string home = dir.path + "/state";
    test::spit(home + "/boxes", "not a folder");
    scoped_env env("TAVRIN_HOME", home);
    StubEngine stub("docker");
    stub.answer("inspect", 1, "", "Error: No such object: tavrin-dev\n");
    stub.answer("exec", 0, "bash\n");
    CliError e = creation_failure(dev_spec());
    EXPECT_EQ(e.code, 1);
    // With the system's reason, as a full disk would give its own.
    EXPECT_EQ(e.message,
              "the box started but its record could not be written to " + home + "/boxes/dev.json: not a directory");
    auto calls = engine_calls_without_info(stub);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[4], (Argv{"rm", "-f", "-v", "tavrin-dev"}));
}

// ---------------------------------------------------------------- publish

TEST(ParsePublish, Values) {
    EXPECT_EQ(parse_publish("8080"), (PortMap{8080, 8080}));
    EXPECT_EQ(parse_publish("3000:8080"), (PortMap{3000, 8080}));
    struct Bad {
        std::string text, message;
    };
    const Bad bad[] = {
        {"1:2:3", "bad --publish '1:2:3' (use PORT or PORT:HOSTPORT)"},
        {"70000", "bad port '70000' (1-65535)"},
        {"abc", "bad port 'abc'"},
        {"", "bad port ''"},
        {"80:", "bad port ''"},
        {"0:80", "bad port '0' (1-65535)"},
    };
    for (const auto& b : bad) {
        try {
            parse_publish(b.text);
            ADD_FAILURE() << b.text;
        } catch (const CliError& e) {
            EXPECT_TRUE(e.is_usage());
            EXPECT_EQ(e.message, b.message);
        }
    }
}

}  // namespace
}  // namespace tavrin
