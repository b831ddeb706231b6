// Container operations: exact engine command lines (stub engine on PATH), the
// reading of the engine's answers, and the template table.
#include "engine/containers.h"

#include "cli/error.h"
#include "engine/stub_engine.h"
#include "store/state_dir.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace tavrin {
namespace {

using test::run;
using test::StubEngine;
using Argv = std::vector<std::string>;

// An engine run's result as the readers of its answer get it.
CommandOutput output_of(int code, const std::string& out, const std::string& err) {
    CommandOutput r;
    r.code = code;
    r.out = out;
    r.err = err;
    return r;
}

const std::string keep_alive = "mkdir -p /data/home && exec sleep 2147483647";

TEST(RunContainer, DockerArguments) {
    StubEngine stub("docker");
    stub.answer("run", 0, "abc123\n");
    Argv extra{"-e", "X=1", "-p", "127.0.0.1:8080:80"};
    CommandOutput r = run([&] { return run_container("dev", "debian:12", extra); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.stdout_text(), "abc123\n");
    EXPECT_EQ(stub.only_call(),
              (Argv{"run", "-d", "--name", "tavrin-dev", "--init", "--hostname", "dev", "--label",
                    "tavrin.managed=1", "--label", "tavrin-name=dev", "--label", run([] { return home_label(); }), "-e", "X=1", "-p",
                    "127.0.0.1:8080:80", "debian:12", "sh", "-c", keep_alive}));
}

TEST(RunContainer, PodmanCgroupsDisabledOnlyWithoutPidsController) {
    const Argv head{"run", "-d", "--name", "tavrin-b"};
    const Argv tail{"--init", "--hostname", "b", "--label", "tavrin.managed=1", "--label",
                    "tavrin-name=b", "img", "sh", "-c", keep_alive};
    auto with = [&](bool disabled) {
        Argv a = head;
        if (disabled) a.push_back("--cgroups=disabled");
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    struct Case {
        std::string engine;
        std::optional<std::string> controllers;
        bool disabled;
    };
    const Case cases[] = {
        {"podman", "cpuset cpu io memory hugetlb pids rdma\n", false},
        {"podman", "cpu memory\n", true},
        {"podman", "", true},
        {"podman", std::nullopt, false},  // unreadable file: nothing added
        {"docker", "cpu memory\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_container_args("b", "img", {}, c.engine, c.controllers), with(c.disabled))
            << c.engine << " " << c.controllers.value_or("(none)");
}

TEST(EngineOperations, ArgumentVectors) {
    StubEngine stub("podman");
    stub.answer("exec", 0, ".\n");  // a path look's whole answer: nothing there
    // box_path_kind's one look: exists, folder, link.
    const std::string kind_script =
        "k=; [ -e \"$1\" ] && k=e; [ -d \"$1\" ] && k=${k}d; [ -h \"$1\" ] && k=${k}l; echo \"$k.\"";
    struct Case {
        std::function<rt::task<void>()> run;
        Argv want;
    };
    const Case cases[] = {
        {[]() -> rt::task<void> { co_await start_container("dev"); }, {"start", "tavrin-dev"}},
        {[]() -> rt::task<void> { co_await pause_container("dev"); }, {"pause", "tavrin-dev"}},
        {[]() -> rt::task<void> { co_await unpause_container("dev"); },
         {"unpause", "tavrin-dev"}},
        {[]() -> rt::task<void> { co_await commit_container("dev", "tavrin-snap-s:latest"); },
         {"commit", "tavrin-dev", "tavrin-snap-s:latest"}},
        {[]() -> rt::task<void> {
             std::vector<std::string> blank{"API_KEY", "token_2"};
             co_await commit_container("dev", "tavrin-fork-dev:latest", blank);
         },
         {"commit", "--change", "ENV API_KEY=", "--change", "ENV token_2=", "tavrin-dev",
          "tavrin-fork-dev:latest"}},
        {[]() -> rt::task<void> { co_await container_env("dev"); },
         {"inspect", "--type", "container", "--format", "{{json .Config.Env}}", "tavrin-dev"}},
        {[]() -> rt::task<void> { co_await image_id("tavrin-snap-s:latest"); },
         {"image", "inspect", "--format", "{{.Id}}", "tavrin-snap-s:latest"}},
        {[]() -> rt::task<void> { co_await remove_container("dev"); },
         {"rm", "-f", "-v", "tavrin-dev"}},
        {[]() -> rt::task<void> { co_await remove_image("tavrin-fork-dev:latest"); },
         {"image", "rm", "tavrin-fork-dev:latest"}},
        {[]() -> rt::task<void> { co_await image_exists("alpine:3.20"); },
         {"image", "inspect", "--format", "{{.Id}}", "alpine:3.20"}},
        {[]() -> rt::task<void> { co_await container_state("dev"); }, test::state_inspect("dev")},
        {[]() -> rt::task<void> { co_await container_exists("dev"); }, test::state_inspect("dev")},
        {[]() -> rt::task<void> { co_await container_ip("dev"); },
         {"inspect", "--type", "container", "--format",
          "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", "tavrin-dev"}},
        {[]() -> rt::task<void> { co_await container_stats("dev"); },
         {"stats", "--no-stream", "--format", "{{json .}}", "tavrin-dev"}},
        {[]() -> rt::task<void> { co_await copy_in("dev", "/tmp/a b", "/data/home/"); },
         {"cp", "/tmp/a b", "tavrin-dev:/data/home/"}},
        {[]() -> rt::task<void> { co_await copy_in("dev", "/tmp/link", "/data/home/", true); },
         {"cp", "-L", "/tmp/link", "tavrin-dev:/data/home/"}},
        {[]() -> rt::task<void> { co_await box_path_is_dir("dev", "/data"); },
         {"exec", "tavrin-dev", "test", "-d", "/data"}},
        {[]() -> rt::task<void> { co_await box_path_exists("dev", "/data/x"); },
         {"exec", "tavrin-dev", "test", "-e", "/data/x"}},
        {[]() -> rt::task<void> { co_await box_path_kind("dev", "/data/x"); },
         {"exec", "tavrin-dev", "sh", "-c", kind_script, "sh", "/data/x"}},
        {[]() -> rt::task<void> { co_await box_mkdir_p("dev", "/data/a/b"); },
         {"exec", "tavrin-dev", "mkdir", "-p", "/data/a/b"}},
        // Relative box paths start at the root, whatever folder the image's
        // commands start in.
        {[]() -> rt::task<void> { co_await box_path_is_dir("dev", "data/x"); },
         {"exec", "tavrin-dev", "test", "-d", "/data/x"}},
        {[]() -> rt::task<void> { co_await box_path_kind("dev", "a:b"); },
         {"exec", "tavrin-dev", "sh", "-c", kind_script, "sh", "/a:b"}},
        {[]() -> rt::task<void> { co_await box_mkdir_p("dev", "a/b"); },
         {"exec", "tavrin-dev", "mkdir", "-p", "/a/b"}},
    };
    for (const auto& c : cases) {
        stub.clear_calls();
        rt::run_for_test(c.run);
        EXPECT_EQ(stub.only_call(), c.want);
    }
}

TEST(EngineOperations, NoUserWordBecomesAnEngineOption) {
    StubEngine stub("docker");
    // Paths: "./" in front names the same file and is no option ("-" alone
    // would make cp read a tar stream from our standard input).
    run([] { return copy_in("dev", "-", "-x"); });
    EXPECT_EQ(stub.only_call(), (Argv{"cp", "./-", "tavrin-dev:/-x"}));
    stub.clear_calls();
    // A relative host path with a colon would name another container's file
    // ("name:path"); an absolute one is always a host path.
    run([] { return copy_in("dev", "other:/etc/shadow", "/data/home/f"); });
    EXPECT_EQ(stub.only_call(), (Argv{"cp", "./other:/etc/shadow", "tavrin-dev:/data/home/f"}));
    stub.clear_calls();
    run([] { return copy_in("dev", "/tmp/a:b", "a:b"); });
    EXPECT_EQ(stub.only_call(), (Argv{"cp", "/tmp/a:b", "tavrin-dev:/a:b"}));
    stub.clear_calls();
    // A box path run in the box goes from its root, as the engine's cp takes it.
    run([] { return box_path_exists("dev", "--help"); });
    EXPECT_EQ(stub.only_call(), (Argv{"exec", "tavrin-dev", "test", "-e", "/--help"}));
    stub.clear_calls();
    run([] { return box_mkdir_p("dev", "-p"); });
    EXPECT_EQ(stub.only_call(), (Argv{"exec", "tavrin-dev", "mkdir", "-p", "/-p"}));
    stub.clear_calls();

    // Images: refused before the engine runs.
    const std::function<rt::task<void>()> refused[] = {
        []() -> rt::task<void> { co_await run_container("dev", "--privileged", std::vector<std::string>()); },
        []() -> rt::task<void> { co_await commit_container("dev", "-q"); },
        []() -> rt::task<void> { co_await remove_image("-f"); },
        []() -> rt::task<void> { co_await image_exists("-x"); },
        []() -> rt::task<void> { co_await image_id("-x"); },
        []() -> rt::task<void> { co_await pull_image("-a"); },
    };
    for (const auto& run : refused) {
        try {
            rt::run_for_test(run);
            ADD_FAILURE() << "no error";
        } catch (const CliError& e) {
            EXPECT_TRUE(e.is_usage());
            EXPECT_EQ(e.message.substr(0, 11), "bad image '");
        }
    }
    EXPECT_TRUE(stub.calls().empty());
    try {
        check_image("--privileged");
        ADD_FAILURE() << "no error";
    } catch (const CliError& e) {
        EXPECT_EQ(e.message, "bad image '--privileged'");
    }
}

// Whose a container is, from one inspect: its state, ID, image and the
// three labels; what is not there (a stand-in's bare state word, labels
// that are no JSON object, an ID that is no hex) is left empty.
TEST(ContainerOwner, ReadsStateIdImageAndLabels) {
    const std::string labels = R"({"tavrin.managed":"1","tavrin-name":"dev","tavrin.home":"/h/a"})";
    ContainerOwner o = owner_from_inspect(output_of(0, "running\tabc123\tsha256:9f0e\t" + labels + "\n", ""));
    EXPECT_EQ(o.state, "running");
    EXPECT_EQ(o.id, "abc123");
    EXPECT_EQ(o.image, "sha256:9f0e");
    EXPECT_TRUE(o.managed);
    EXPECT_EQ(o.box, "dev");
    EXPECT_EQ(o.home, "/h/a");
    EXPECT_EQ(owner_target(o, "dev"), "abc123");

    // Made before the state directory's label: no home.
    o = owner_from_inspect(output_of(0, "exited\tabc\tdef\t{\"tavrin.managed\":\"1\",\"tavrin-name\":\"dev\"}\n", ""));
    EXPECT_EQ(o.state, "exited");
    EXPECT_EQ(o.home, std::nullopt);
    EXPECT_TRUE(o.managed);

    for (const std::string& out : {std::string("running\n"), std::string("running\t-rf\t--x\tnull\n"),
                                   std::string("running\tabc\tdef\tmap[tavrin.home:/h/a]\n")}) {
        SCOPED_TRACE(out);
        o = owner_from_inspect(output_of(0, out, ""));
        EXPECT_EQ(o.state, "running");
        EXPECT_FALSE(o.managed);
        EXPECT_EQ(o.home, std::nullopt);
        if (out.find("-rf") != std::string::npos) {
            EXPECT_EQ(o.id, "");
        }
        if (o.id.empty()) {
            EXPECT_EQ(owner_target(o, "dev"), "tavrin-dev");
        }
    }
    EXPECT_EQ(owner_from_inspect(output_of(125, "", "Error: no such container tavrin-dev\n")).state, "missing");
    EXPECT_EQ(owner_from_inspect(output_of(125, "", "Error: cannot connect\n")).state, "unknown");
}

// Only a label naming another folder makes a container another state
// directory's: this one however spelt (a link to it, a trailing slash,
// doubled slashes), no label, or no container are not.
TEST(ContainerOwner, AnotherFolderOnlyWhenTheLabelNamesOne) {
    test::temp_dir dir;
    std::string home = dir.path + "/home", other = dir.path + "/other", link = dir.path + "/link";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(other);
    std::filesystem::create_directory_symlink(home, link);
    test::scoped_env env("TAVRIN_HOME", link + "/");
    auto elsewhere = [](std::optional<std::string> label, std::string state = "running") {
        ContainerOwner o;
        o.state = state;
        o.home = std::move(label);
        return run([&] { return other_state_folder(o); });
    };
    for (const std::string& same : {home, home + "/", link, dir.path + "//home/.", dir.path + "/./link//"}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(elsewhere(same), std::nullopt);
    }
    EXPECT_EQ(elsewhere(std::nullopt), std::nullopt);
    EXPECT_EQ(elsewhere(other), other);
    EXPECT_EQ(elsewhere(dir.path + "/gone"), dir.path + "/gone");  // a folder no longer there is still not this one
    EXPECT_EQ(elsewhere(other, "missing"), std::nullopt);
    EXPECT_EQ(held_elsewhere_text("dev", other),
              "a container named 'tavrin-dev' belongs to the state folder " + other);
}

// The listing of every container gives each name its state word and the
// state directory its label names (none without the label), in both
// engines' forms; a row that is no such listing gives none at all.
TEST(ContainerListing, StateAndStateDirectoryOfEachName) {
    auto docker = parse_container_listing(
        "docker", "tavrin-a\trunning\t/h/a\ntavrin-b,link\texited\t\ntavrin-c\tpaused\t/h/c\r\n");
    ASSERT_TRUE(docker);
    EXPECT_EQ(docker->at("tavrin-a").state, "running");
    EXPECT_EQ(docker->at("tavrin-a").home, "/h/a");
    EXPECT_EQ(docker->at("tavrin-b").state, "exited");
    EXPECT_EQ(docker->at("link").home, std::nullopt);
    EXPECT_EQ(docker->at("tavrin-c").home, "/h/c");
    EXPECT_FALSE(parse_container_listing("docker", "no tabs here\n"));

    auto podman = parse_container_listing(
        "podman", R"([{"Names":["tavrin-a"],"State":"running","Labels":{"tavrin.home":"/h/a"}},)"
                  R"({"Names":["tavrin-b"],"State":"exited","Labels":null}])");
    ASSERT_TRUE(podman);
    EXPECT_EQ(podman->at("tavrin-a").home, "/h/a");
    EXPECT_EQ(podman->at("tavrin-b").state, "exited");
    EXPECT_EQ(podman->at("tavrin-b").home, std::nullopt);
    EXPECT_EQ(container_listing_args("docker"),
              (Argv{"ps", "-a", "--no-trunc", "--format", "{{.Names}}\t{{.State}}\t{{.Label \"tavrin.home\"}}"}));
}

// The address and first process of a running container; a stopped one
// (docker and podman print no address and pid 0) has none.
TEST(ContainerEndpoint, ReadsTheAddressAndTheFirstProcess) {
    struct Case {
        int code;
        std::string out;
        std::optional<std::string> address;
        int pid;
    };
    const Case cases[] = {
        {0, "10.88.0.5 4242\n", "10.88.0.5", 4242},
        {0, "fd00::5 17\n", "fd00::5", 17},
        {0, "10.88.0.5\n", "10.88.0.5", 0},  // no pid told: nothing to check it by
        {0, " 0\n", std::nullopt, 0},          // stopped
        {0, "10.88.0.5 0\n", std::nullopt, 0},
        {0, "10.88.0.510.89.0.7 4242\n", std::nullopt, 0},  // two networks glued together
        {1, "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::optional<ContainerEndpoint> e = endpoint_from_inspect(output_of(c.code, c.out, ""));
        ASSERT_EQ(e.has_value(), c.address.has_value()) << c.out;
        if (!e) continue;
        EXPECT_EQ(e->address, *c.address) << c.out;
        EXPECT_EQ(e->pid, c.pid) << c.out;
    }
}

TEST(ContainerState, ReadsTheEngineAnswer) {
    struct Case {
        int code;
        std::string out, err, want;
    };
    const Case cases[] = {
        {0, "running\n", "", "running"},
        {0, "  paused \r\n", "", "paused"},
        {0, "", "", ""},
        {0, "dead\n", "", "dead"},
        {1, "", "Error: No such container: tavrin-x\n", "missing"},
        {125, "", "Error: inspecting object: no such container tavrin-x\n", "missing"},
        {1, "", "Error: No such object: tavrin-x\n", "missing"},
        // No answer about the container at all.
        {1, "", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock\n",
         "unknown"},
        {1, "", "dial unix /var/run/docker.sock: connect: no such file or directory\n",
         "unknown"},
        {1, "", "error during connect: lookup dockerhost: no such host\n", "unknown"},
        {127, "", "could not run the docker CLI; is it installed?", "unknown"},
    };
    for (const auto& c : cases) {
        CommandOutput r = output_of(c.code, c.out, c.err);
        EXPECT_EQ(state_from_inspect(r), c.want) << c.err;
    }

    StubEngine stub("podman");
    stub.answer("inspect", 125, "", "Error: inspecting object: no such container tavrin-x\n");
    EXPECT_EQ(run([] { return container_state("x"); }), "missing");
    EXPECT_FALSE(run([] { return container_exists("x"); }));
    stub.answer("inspect", 0, "exited\n");
    EXPECT_EQ(run([] { return container_state("x"); }), "exited");
    EXPECT_TRUE(run([] { return container_exists("x"); }));
}

TEST(ContainerRun, StateAndStartTime) {
    struct Case {
        std::string time;
        std::optional<int64_t> secs;
    };
    const Case times[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-15T01:57:34.340688239Z", 1797299854},
        {"2026-12-15T01:57:34Z", 1797299854},
        {"2026-12-15T02:57:34.5+01:00", 1797299854},
        {"2026-12-14T23:27:34-02:30", 1797299854},
        {"2024-02-29T12:00:00Z", 1709208000},
        {"0001-01-01T00:00:00Z", -62135596800},
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2026-12-15 01:57:34Z", std::nullopt},
        {"2026-12-15T01:57:34.Z", std::nullopt},
        {"2026-12-15T01:57:34", std::nullopt},
        {"2026-12-15T01:57:34Zx", std::nullopt},
        {"2026-12-15T01:57:34+0100", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : times) EXPECT_EQ(parse_engine_time(c.time), c.secs) << c.time;

    auto read = [](int code, std::string out, std::string err = "") {
        CommandOutput r;
        r.code = code;
        r.out = std::move(out);
        r.err = std::move(err);
        return run_from_inspect(r);
    };
    ContainerRun up = read(0, "running \"2026-12-15T01:57:34.340688239Z\"\n");
    EXPECT_EQ(up.state, "running");
    EXPECT_EQ(up.started, "2026-12-15T01:57:34.340688239Z");
    EXPECT_EQ(up.started_at, 1797299854);
    ContainerRun odd = read(0, "exited garbage\n");
    EXPECT_EQ(odd.state, "exited");
    EXPECT_EQ(odd.started, "");
    EXPECT_EQ(odd.started_at, std::nullopt);
    EXPECT_EQ(read(1, "", "Error: No such container: tavrin-x\n").state, "missing");

    StubEngine stub("docker");
    stub.answer("inspect", 0, "paused \"2026-12-15T01:57:34Z\"\n");
    ContainerRun got = run([] { return container_run("x"); });
    EXPECT_EQ(got.state, "paused");
    EXPECT_EQ(got.started_at, 1797299854);
    EXPECT_EQ(stub.only_call(), (Argv{"inspect", "--type", "container", "--format",
                                      "{{.State.Status}} {{json .State.StartedAt}}", "tavrin-x"}));
}

TEST(ContainerLimits, StateMemoryAndSwapOfOneInspect) {
    struct Case {
        int code;
        std::string out, err, state;
        std::optional<int64_t> memory, swap;
    };
    const Case cases[] = {
        {0, "running 0 0\n", "", "running", 0, 0},
        {0, "paused 268435456 536870912\n", "", "paused", 268435456, 536870912},
        {0, "exited 536870912 -1\n", "", "exited", 536870912, -1},
        {0, "running x 0\n", "", "running", std::nullopt, 0},
        {0, "running\n", "", "running", std::nullopt, std::nullopt},
        {0, "", "", "unknown", std::nullopt, std::nullopt},
        {1, "", "Error: No such container: tavrin-x\n", "missing", std::nullopt, std::nullopt},
        {1, "", "Cannot connect to the Docker daemon\n", "unknown", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        CommandOutput r = output_of(c.code, c.out, c.err);
        ContainerLimits got = limits_from_inspect(r);
        EXPECT_EQ(got.state, c.state) << c.out << c.err;
        EXPECT_EQ(got.memory, c.memory) << c.out;
        EXPECT_EQ(got.swap, c.swap) << c.out;
    }
}

TEST(ContainerEnv, PairsOfAJsonArrayOfStrings) {
    struct Case {
        int code;
        std::string out, err;
        std::optional<EnvPairs> want;
        std::string error;
    };
    const Case cases[] = {
        {0, R"(["PATH=/bin","A=b=c","E=","BARE"])" "\n", "",
         EnvPairs{{"PATH", "/bin"}, {"A", "b=c"}, {"E", ""}, {"BARE", ""}}, ""},
        {0, "[]\n", "", EnvPairs{}, ""},
        {0, "null\n", "", std::nullopt, "unreadable environment"},
        {0, R"(["A=1",2])", "", std::nullopt, "unreadable environment"},
        {0, R"({"A":"1"})", "", std::nullopt, "unreadable environment"},
        {0, "", "", std::nullopt, "unreadable environment"},
        {125, "", "Error: no such container tavrin-dev\n", std::nullopt,
         "Error: no such container tavrin-dev"},
    };
    for (const auto& c : cases) {
        CommandOutput r = output_of(c.code, c.out, c.err);
        ContainerEnv env = env_from_inspect(r);
        EXPECT_EQ(env.vars, c.want) << c.out;
        EXPECT_EQ(env.error, c.error) << c.out;
    }
    // With no name to blank the commit is the plain three words.
    EXPECT_EQ(commit_args("dev", "img", {}), (Argv{"commit", "tavrin-dev", "img"}));
}

TEST(PresentImageIds, OneRunForManyImages) {
    StubEngine stub("podman");
    stub.answer("image-inspect", 125, "sha256:a\n\nsha256:b \n", "Error: c: image not known\n");
    std::vector<std::string> ids = run([] {
        std::vector<std::string> images{"a", "c", "b"};
        return present_image_ids(images);
    });
    EXPECT_EQ(ids, (Argv{"sha256:a", "sha256:b"}));
    EXPECT_EQ(stub.only_call(), (Argv{"image", "inspect", "--format", "{{.Id}}", "a", "c", "b"}));
    stub.clear_calls();
    EXPECT_TRUE(run([] { return present_image_ids({}); }).empty());
    EXPECT_TRUE(stub.calls().empty());
}

TEST(ImageId, TrimmedIdOrTheEngineError) {
    StubEngine stub("podman");
    stub.answer("image-inspect", 0, "sha256:abc\n");
    ImageId found = run([] { return image_id("img"); });
    EXPECT_EQ(found.id, "sha256:abc");
    EXPECT_TRUE(run([] { return image_exists("img"); }));
    stub.answer("image-inspect", 1, "", "Error: img: image not known\n");
    ImageId missing = run([] { return image_id("img"); });
    EXPECT_FALSE(missing.id);
    EXPECT_EQ(missing.error, "Error: img: image not known");
    EXPECT_FALSE(run([] { return image_exists("img"); }));
}

// Removal of a container the engine does not know succeeds under both
// engines (docker fails it with "No such container"); any other refusal
// stays a failure.
TEST(RemoveContainer, AnUnknownContainerCountsAsRemoved) {
    StubEngine stub("docker");
    struct Case {
        int code;
        std::string err;
        int want;
    };
    const Case cases[] = {
        {0, "", 0},
        {1, "Error: No such container: tavrin-dev\n", 0},
        {1, "Error response from daemon: removal of container tavrin-dev is already in progress\n", 1},
        {1, "Cannot connect to the Docker daemon\n", 1},
    };
    for (const auto& c : cases) {
        stub.answer("rm", c.code, "", c.err);
        EXPECT_EQ(run([] { return remove_container("dev"); }).code, c.want) << c.err;
    }
}

TEST(ContainerIp, OneNumericAddressOnly) {
    StubEngine stub("podman");
    struct Case {
        int code;
        std::string out;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {0, "10.88.0.5\n", "10.88.0.5"},
        {0, "fd00::7\n", "fd00::7"},
        {0, "\n", std::nullopt},                // stopped: no address
        {0, "10.88.0.510.89.0.2\n", std::nullopt},  // two networks glued together
        {0, "<no value>\n", std::nullopt},
        {125, "10.88.0.5\n", std::nullopt},
    };
    for (const auto& c : cases) {
        stub.answer("inspect", c.code, c.out);
        EXPECT_EQ(run([] { return container_ip("dev"); }), c.want) << c.out;
    }
}

TEST(ContainerStats, DockerObjectAndPodmanArray) {
    // docker: one object, kept as printed.
    auto docker = stats_from_output(
        R"({"BlockIO":"0B / 0B","CPUPerc":"0.01%","MemUsage":"1MiB / 2GiB","NetIO":"1kB / 0B","PIDs":"1"})"
        "\n");
    ASSERT_TRUE(docker);
    EXPECT_EQ(boost::json::serialize(*docker),
              R"({"BlockIO":"0B / 0B","CPUPerc":"0.01%","MemUsage":"1MiB / 2GiB","NetIO":"1kB / 0B","PIDs":"1"})");

    // podman: an array of one object, unwrapped; its own names, in its order.
    auto podman = stats_from_output(
        R"([{"id":"ab","name":"tavrin-dev","cpu_percent":"2.92%","mem_usage":"327.7kB / 268.4MB","net_io":"656B / 816B","block_io":"0B / 0B","pids":"2"}])");
    ASSERT_TRUE(podman);
    EXPECT_EQ(boost::json::serialize(*podman),
              R"({"id":"ab","name":"tavrin-dev","cpu_percent":"2.92%","mem_usage":"327.7kB / 268.4MB","net_io":"656B / 816B","block_io":"0B / 0B","pids":"2"})");

    EXPECT_FALSE(stats_from_output("not json"));
    EXPECT_FALSE(stats_from_output(""));
    EXPECT_FALSE(stats_from_output("{\"CPUPerc\":\"1%\"} trailing"));

    StubEngine stub("podman");
    stub.answer("stats", 0, "{garbled");
    EXPECT_FALSE(run([] { return container_stats("dev"); }));
    stub.answer("stats", 125, R"({"CPUPerc":"1%"})");
    EXPECT_FALSE(run([] { return container_stats("dev"); }));
    stub.answer("stats", 0, R"([{"cpu_percent":"1%"}])");
    auto sample = run([] { return container_stats("dev"); });
    ASSERT_TRUE(sample);
    EXPECT_EQ(boost::json::serialize(*sample), R"({"cpu_percent":"1%"})");
}

TEST(PullReference, ShortNamesGetTheRegistryUnderPodman) {
    struct Case {
        std::string image, want;
    };
    {
        StubEngine stub("podman");
        const Case cases[] = {
            {"ubuntu:24.04", "docker.io/library/ubuntu:24.04"},
            {"tavrin-snap-x:latest", "tavrin-snap-x:latest"},
            {"some-org/tool:1", "some-org/tool:1"},
            {"quay.io/a/b:1", "quay.io/a/b:1"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(run([&] { return pull_reference(c.image); }), c.want);
    }
    StubEngine stub("docker");
    EXPECT_EQ(run([] { return pull_reference("ubuntu:24.04"); }), "ubuntu:24.04");
    EXPECT_TRUE(stub.calls().empty());
}

TEST(PullImage, NoticeAndEngineOutputOnStderr) {
    StubEngine stub("podman");
    stub.answer("pull", 0, "sha256:abc\n", "Trying to pull...\n");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool ok = run([] { return pull_image("ubuntu:24.04"); });
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.starts_with("tavrin: pulling docker.io/library/ubuntu:24.04\n")) << err;
    EXPECT_NE(err.find("sha256:abc\n"), std::string::npos);
    EXPECT_EQ(stub.only_call(), (Argv{"pull", "docker.io/library/ubuntu:24.04"}));

    stub.answer("pull", 125, "", "no such host\n");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run([] { return pull_image("ubuntu:24.04"); }));
    ::testing::internal::GetCapturedStderr();
}

TEST(BoxMkdir, FailureNamesThePath) {
    StubEngine stub("docker");
    stub.answer("exec", 1, "", "mkdir: can't create directory '/-x': Permission denied\n");
    try {
        run([] { return box_mkdir_p("dev", "-x"); });
        ADD_FAILURE() << "no error";
    } catch (const CliError& e) {
        EXPECT_FALSE(e.is_usage());
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.message,
                  "could not create '-x': mkdir: can't create directory '/-x': Permission denied");
    }
}

// One call answers all three questions; a call that fails answers none.
TEST(BoxPathKinds, AnswerFromTheLettersPrinted) {
    StubEngine stub("docker");
    struct Case {
        int code;
        std::string out;
        bool exists, dir, link;
    };
    const Case cases[] = {
        {0, ".\n", false, false, false},     {0, "e.\n", true, false, false}, {0, "ed.\n", true, true, false},
        {0, "edl.\n", true, true, true},     {0, "l.\n", false, false, true}, {0, "el.\n", true, false, true},
        {126, "edl.\n", false, false, false},
    };
    for (const Case& c : cases) {
        stub.answer("exec", c.code, c.out);
        BoxPathKind kind = run([] { return box_path_kind("dev", "/d"); });
        EXPECT_EQ(kind.answered, c.code == 0) << c.out << " " << c.code;
        EXPECT_EQ(kind.exists, c.exists) << c.out << " " << c.code;
        EXPECT_EQ(kind.dir, c.dir) << c.out << " " << c.code;
        EXPECT_EQ(kind.link, c.link) << c.out << " " << c.code;
    }
    // The engine lost the answer (an exec that ended at once, its output
    // gone): asked again; lost every time, it is no answer at all.
    stub.clear_calls();
    stub.forget_call_answers();
    stub.answer_call("exec", 1, 0, "");
    stub.answer_call("exec", 2, 0, "e");
    stub.answer_call("exec", 3, 0, "ed.\n");
    BoxPathKind late = run([] { return box_path_kind("dev", "/d"); });
    EXPECT_TRUE(late.answered && late.exists && late.dir && !late.link);
    EXPECT_EQ(stub.calls().size(), 3u);
    stub.forget_call_answers();
    stub.answer("exec", 0, "");
    BoxPathKind lost = run([] { return box_path_kind("dev", "/d"); });
    EXPECT_FALSE(lost.answered || lost.exists);
    stub.answer("exec", 0, ".\n");
    // A path that would be an option reaches the script as a plain path.
    stub.clear_calls();
    run([] { return box_path_kind("dev", "-e"); });
    EXPECT_EQ(stub.only_call().back(), "/-e");
}

TEST(BoxPathTests, AnswerFromTheExitStatus) {
    StubEngine stub("docker");
    stub.answer("exec", 0);
    EXPECT_TRUE(run([] { return box_path_is_dir("dev", "/d"); }));
    stub.answer("exec", 1);
    EXPECT_FALSE(run([] { return box_path_exists("dev", "/d"); }));
    StubEngine none("docker", /*install=*/false);
    EXPECT_FALSE(run([] { return box_path_exists("dev", "/d"); }));
    EXPECT_FALSE(run([] { return box_path_kind("dev", "/d"); }).exists);
    EXPECT_FALSE(run([] { return image_exists("x"); }));
    EXPECT_EQ(run([] { return container_state("dev"); }), "unknown");
    EXPECT_FALSE(run([] { return container_ip("dev"); }));
}

TEST(ImageId, AStoreBeingWrittenIsNoAnswerAboutTheImage) {
    const std::pair<std::string, bool> cases[] = {
        {"Error: reading image \"56d5a4\": locating image with ID \"56d5a4\": image not known", true},
        {"Error: locating item named \"manifest\" for image with ID \"16b8a8\" (consider removing the image to "
         "resolve the issue): file does not exist", true},
        {"Error: checking if image \"0454bb\" is dangling: reading data blob size \"manifest\" for \"bb3e54\": size "
         "is not known", true},
        {"Error: retrieving size of image \"47d2e8\": you may need to remove the image to resolve the error: locating "
         "image with ID \"47d2e8\": image not known", true},
        {"Error: inspecting object: tavrin-snap-x:latest: image not known", false},
        {"Error: No such image: tavrin-snap-x:latest", false},
        {"Cannot connect to the Docker daemon", false},
    };
    for (const auto& [err, want] : cases) EXPECT_EQ(image_read_raced(err), want) << err;
}

// A listing that another process's image removal broke is asked again; any
// other failure is the answer at once.
TEST(HomeListing, AskedAgainOnlyWhileTheStoreRaces) {
    StubEngine stub("podman");
    const std::string raced = "Error: checking if image \"86c31f\" is dangling: reading image \"dc73c8\": locating "
                              "image with ID \"dc73c8\": image not known";
    const std::pair<std::string, size_t> cases[] = {
        {raced, 5},
        {"Error: cannot open the store", 1},
    };
    for (const auto& [err, calls] : cases) {
        stub.clear_calls();
        stub.answer("images", 125, "", err);
        EXPECT_FALSE(run([] { return unnamed_home_images(); })) << err;
        EXPECT_EQ(stub.calls().size(), calls) << err;
    }
    stub.answer("images", 0, "[]");
    EXPECT_TRUE(run([] { return unnamed_home_images(); }));
}

TEST(ImageRepository, NamesBothEnginesTake) {
    const std::pair<std::string, bool> cases[] = {
        {"tavrin-snap-nightly", true},     {"tavrin-snap-v1.2_b__c---d", true},
        {"localhost/a/b", true},           {"tavrin-snap-Nightly", false},
        {"tavrin-snap-dev_", false},       {"tavrin-snap-dev_-20261215-0153", false},
        {"tavrin-snap-a..b", false},       {"tavrin-snap-a___b", false},
        {"tavrin-snap-a.-b", false},       {"tavrin-snap-a.", false},
        {"-a", false},                     {"a//b", false},
        {"a/", false},                     {"", false},
        {"a:b", false},                    {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(valid_image_repository(name), want) << name;
}

TEST(TemplateImage, Table) {
    struct Case {
        std::string name;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"default", "docker.io/library/debian:bookworm-slim"},
        {"debian", "docker.io/library/debian:bookworm-slim"},
        {"ubuntu", "docker.io/library/ubuntu:24.04"},
        {"alpine", "docker.io/library/alpine:3.20"},
        {"node", "docker.io/library/node:22-bookworm"},
        {"agent", "docker.io/library/node:22-bookworm"},
        {"python", "docker.io/library/python:3.12-bookworm"},
        {"go", "docker.io/library/golang:1.23-bookworm"},
        {"golang", "docker.io/library/golang:1.23-bookworm"},
        {"rust", "docker.io/library/rust:1.83-bookworm"},
        {"Default", std::nullopt},
        {"node ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(template_image(c.name), c.want) << c.name;
}

TEST(ImageReferences, WhatTheEnginesReadAsAnImage) {
    struct Case {
        std::string text;
        bool transport;
        bool reference;
    };
    const std::string digest = "sha256:" + std::string(64, 'a');
    const Case cases[] = {
        {"alpine", false, true},
        {"alpine:3.20", false, true},
        {"localhost/tavrin-snap-kx:latest", false, true},
        {"registry.example.com:5000/team/app:1.0", false, true},
        {"127.0.0.1:1/tavrin-nosuch:1", false, true},
        {"app@" + digest, false, true},
        {"app:1@" + digest, false, true},
        {std::string(64, 'f'), false, true},
        {"docker-archive:/tmp/ok.tar", true, false},
        {"oci-archive:ok.tar", true, true},  // reads as "oci-archive", tag "ok.tar"
        {"containers-storage:alpine", true, true},
        {"docker://alpine", true, false},
        {"dir:/tmp/img", true, false},
        {"/tmp/ok.tar", false, false},
        {"./ok.tar", false, false},
        {"Alpine", false, false},
        {"alpine:", false, false},
        {"alpine:-x", false, false},
        {"app@sha256:abc", false, false},
        {"host:port/app", false, false},
        {"a b", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(has_image_transport(c.text), c.transport);
        EXPECT_EQ(valid_image_reference(c.text), c.reference);
    }
}

// The end of a run by its token, run here on the host's own processes: the
// token's process ends, one whose token only begins with it runs on, with a
// grep that reads NUL-ended lines and with one that does not (busybox builds
// without it fall back to a line per environment entry).
TEST(EndByToken, EndsTheTokensProcessesOnly) {
    test::temp_dir dir;
    const std::string script = dir.path + "/end";
    test::spit(script, std::string(end_by_token_script()));
    const std::string plain = dir.path + "/plain";
    std::filesystem::create_directories(plain);
    test::spit(plain + "/grep",
               "#!/bin/sh\ncase \" $* \" in *' -qzx '*|*' -lzx '*) echo 'grep: unknown option -- z' >&2; exit 2;; "
               "esac\nexec /bin/grep \"$@\"\n");
    std::filesystem::permissions(plain + "/grep", std::filesystem::perms::owner_all);
    for (bool nul_lines : {true, false}) {
        SCOPED_TRACE(nul_lines ? "grep -z" : "no grep -z");
        const std::string token = test::unique_name("tok");
        const std::string path = nul_lines ? std::string() : "PATH='" + plain + "':\"$PATH\" ";
        const std::string out = dir.path + "/out";
        std::string shell = "env TAVRIN_LOOK=" + token + " sleep 60 & a=$!; env TAVRIN_LOOK=" + token +
                            "0 sleep 60 & b=$!; " + path + "sh '" + script + "' " + token +
                            " 150; r=$?; wait $a; ra=$?; s=gone; kill -0 $b 2>/dev/null && s=alive; kill $b; "
                            "echo \"$r $ra $s\" > '" + out + "'";
        ASSERT_EQ(std::system(shell.c_str()), 0);
        EXPECT_EQ(test::slurp(out), "0 143 alive\n");
    }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(HomeListing, ReadsEachEnginesListingOfContainersAndImages) {
    EXPECT_EQ(parse_listing_time("2026-12-16 02:35:39 +0000 UTC"), parse_engine_time("2026-12-16T02:35:39Z"));
    EXPECT_EQ(parse_listing_time("2026-12-16 03:35:39 +0100 CET"), parse_engine_time("2026-12-16T02:35:39Z"));
    EXPECT_EQ(parse_listing_time("2026-12-16T02:35:39Z"), std::nullopt);
    EXPECT_EQ(parse_listing_time("2026-12-16 02:35:39"), std::nullopt);

    auto docker = parse_home_listing("docker", "abc\ttavrin-a,x/y\trunning\t2026-12-16 02:35:39 +0000 UTC\t/s t\n"
                                               "def\ttavrin-b.old-1\texited\tsoon\t\n");
    ASSERT_TRUE(docker);
    ASSERT_EQ(docker->size(), 2u);
    // The state folder's label, blanks and all; docker prints an absent one
    // as nothing.
    EXPECT_EQ((*docker)[0].home, "/s t");
    EXPECT_EQ((*docker)[1].home, std::nullopt);
    EXPECT_EQ((*docker)[0].id, "abc");
    EXPECT_EQ((*docker)[0].name, "tavrin-a");
    EXPECT_EQ((*docker)[0].state, "running");
    EXPECT_EQ((*docker)[0].created_at, parse_engine_time("2026-12-16T02:35:39Z"));
    EXPECT_EQ((*docker)[1].created_at, std::nullopt);
    auto image = parse_home_listing("docker", "sha256:f00\t2026-12-16 02:35:39 +0000 UTC\n");
    ASSERT_TRUE(image && image->size() == 1u);
    EXPECT_EQ((*image)[0].id, "sha256:f00");
    EXPECT_EQ(parse_home_listing("docker", "one cell\n"), std::nullopt);

    auto podman = parse_home_listing(
        "podman", R"([{"Id":"abc","Names":["tavrin-a"],"State":"running","Created":1797388556,)"
                  R"("Labels":{"tavrin.home":"/s t"}},{"Id":"f00","Created":5}])");
    ASSERT_TRUE(podman && podman->size() == 2u);
    EXPECT_EQ((*podman)[0].home, "/s t");
    EXPECT_EQ((*podman)[1].home, std::nullopt);
    EXPECT_EQ((*podman)[0].name, "tavrin-a");
    EXPECT_EQ((*podman)[0].created_at, 1797388556);
    EXPECT_EQ((*podman)[1].id, "f00");
    EXPECT_EQ((*podman)[1].name, "");
    EXPECT_TRUE(parse_home_listing("podman", "") && parse_home_listing("podman", "")->empty());
    EXPECT_EQ(parse_home_listing("podman", R"([{"Names":["x"]}])"), std::nullopt);
}

// Whose an image is, from its labels: absent, unlabelled (an image of the
// user's, or one made before the label), or a state folder's.
TEST(ImageOwner, ReadsTheStateFolderLabel) {
    auto answer = [](int code, std::string out) {
        CommandOutput r;
        r.code = code;
        r.out = std::move(out);
        return image_owner_from_inspect(r);
    };
    EXPECT_FALSE(answer(1, "").present);
    EXPECT_TRUE(answer(0, "null\n").present);
    EXPECT_EQ(answer(0, "null\n").home, std::nullopt);
    EXPECT_EQ(answer(0, R"({"tavrin.home":"/s t","x":"y"})" "\n").home, "/s t");
    EXPECT_EQ(answer(0, R"({"tavrin.home":5})").home, std::nullopt);
}

// The label names the folder itself: the same text however TAVRIN_HOME
// spells it (a link, "//", a trailing slash), and a folder not made yet is
// named through its resolved parent.
TEST(HomeListing, LabelNamesTheFolderItself) {
    test::temp_dir base;
    std::string real = std::filesystem::canonical(base.path).string();
    std::filesystem::create_directory(real + "/t h");
    std::filesystem::create_directory_symlink(real + "/t h", real + "/link");
    for (const std::string& spelt : {real + "/t h/", real + "//t h", base.path + "/link", base.path + "/link/"}) {
        test::scoped_env home("TAVRIN_HOME", spelt);
        EXPECT_EQ(run([] { return home_label(); }), "tavrin.home=" + real + "/t h") << spelt;
    }
    test::scoped_env home("TAVRIN_HOME", base.path + "/link/not yet");
    EXPECT_EQ(run([] { return home_label(); }), "tavrin.home=" + real + "/t h/not yet");
    EXPECT_EQ(home_listing_args("podman", true, "tavrin.home=/srv/t h"),
              (std::vector<std::string>{"images", "--filter", "dangling=true", "--filter", "label=tavrin.home=/srv/t h",
                                        "--format", "json"}));
    EXPECT_EQ(home_listing_args("docker", false, "tavrin.home=/srv/t h"),
              (std::vector<std::string>{"ps", "-a", "--filter", "label=tavrin.managed=1", "--no-trunc", "--format",
                                        "{{.ID}}\t{{.Names}}\t{{.State}}\t{{.CreatedAt}}\t{{.Label \"tavrin.home\"}}"}));
}

// A label names this folder when it is its resolved path or an absolute
// spelling that leads to it; a relative label names no folder for sure.
TEST(HomeListing, OnlyAnAbsoluteLabelLeadingHereIsThisFolders) {
    test::temp_dir base;
    std::string real = std::filesystem::canonical(base.path).string();
    std::filesystem::create_directory(real + "/a");
    std::filesystem::create_directory(real + "/b");
    std::filesystem::create_directory_symlink(real + "/a", real + "/to-a");
    test::scoped_env home("TAVRIN_HOME", real + "/a");
    const std::pair<std::string, bool> cases[] = {
        {real + "/a", true}, {real + "//a/", true}, {real + "/to-a", true},
        {real + "/b", false}, {"a", false}, {".", false}, {real + "/gone", false},
    };
    for (const auto& [label, ours] : cases)
        EXPECT_EQ(run([&] { return names_this_state_folder(label); }), ours) << label;
}

}  // namespace
// Why a container that was started is not running: its status when it
// exited, its last words when it wrote any, and never an empty reason.
TEST(StopReason, StatusAndLastWords) {
    struct Case {
        int code;
        std::string answer, err, said, reason;
    };
    const Case cases[] = {
        {0, "exited 127\n", "", "[FATAL tini (7)] exec sh failed\n",
         "its container exited with status 127: [FATAL tini (7)] exec sh failed"},
        {0, "stopped 1\n", "", "", "its container exited with status 1"},
        {0, "created 0\n", "", "", "its container is created"},
        {1, "", "Error: No such object: tavrin-dev\n", "",
         "its container could not be looked at: Error: No such object: tavrin-dev"},
        {1, "", "", "", "its container could not be looked at: exit status 1"},
    };
    for (const Case& c : cases) {
        CommandOutput inspected;
        inspected.code = c.code;
        inspected.out = c.answer;
        inspected.err = c.err;
        EXPECT_EQ(stop_reason_from(inspected, c.said), c.reason) << c.answer;
    }
}

}  // namespace tavrin
