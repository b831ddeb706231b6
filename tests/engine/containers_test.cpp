// Container operations: exact engine command lines (stub engine on PATH)
// and what each makes of the engine's answer.
#include "engine/containers.h"

#include "cli/error.h"
#include "engine/box_paths.h"
#include "engine/images.h"
#include "engine/lookups.h"
#include "engine/owner_gate.h"
#include "engine/stub_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using test::run;
using test::StubEngine;
using Argv = std::vector<std::string>;

// The command that holds a box up. The && ends the container at once if the folder cannot be made,
// and exec puts sleep in the shell's place, so no shell stays behind. The number is the largest
// signed 32-bit value, about 68 years in seconds.
const std::string keep_alive = "mkdir -p /data/home && exec sleep 2147483647";

// The order of the words matters: the caller's extra options must stand before the image, because
// the engine reads everything after the image as the command to run in the container.
TEST(RunContainer, DockerArguments) {
    StubEngine stub("docker");
    stub.answer("run", 0, "abc123\n");
    Argv extra{"-e", "X=1", "-p", "127.0.0.1:8080:80"};
    CommandOutput r = run([&] { return run_container("dev", "debian:12", extra); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.stdout_text(), "abc123\n");
    // The home label is asked of home_label() and not written out, since it follows the state
    // directory in use.
    EXPECT_EQ(stub.only_call(),
              (Argv{"run", "-d", "--name", "tavrin-dev", "--init", "--hostname", "dev", "--label",
                    "tavrin.managed=1", "--label", "tavrin-name=dev", "--label", run([] { return home_label(); }), "-e", "X=1", "-p",
                    "127.0.0.1:8080:80", "debian:12", "sh", "-c", keep_alive}));
}

// The option is added when three things hold: the engine is podman, the controllers could be read,
// and "pids" is not among them. An empty list was read and lacks it, so it counts as disabled; no
// value at all does not. The engine and controllers come in as arguments, so no stub is needed.
TEST(RunContainer, PodmanCgroupsDisabledOnlyWithoutPidsController) {
    // There is no home label in these words: run_container's command line has it, that of
    // run_container_args alone does not.
    const Argv head{"run", "-d", "--name", "tavrin-b"};
    const Argv tail{"--init", "--hostname", "b", "--label", "tavrin.managed=1", "--label",
                    "tavrin-name=b", "img", "sh", "-c", keep_alive};
    // Builds the expected words on a copy of head, so one case leaves nothing for the next. The
    // option belongs right after the name: run -d --name tavrin-b --cgroups=disabled --init and so
    // on.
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

// Each operation must make exactly one engine call, with these words in this order. The answers
// are dropped here; only the command line is compared.
TEST(EngineOperations, ArgumentVectors) {
    StubEngine stub("podman");
    // The dot marks a whole answer. Without it box_path_kind asks again, and its rows would see
    // several calls in place of one.
    stub.answer("exec", 0, ".\n");  // a path look's whole answer: nothing there
    // box_path_kind's one look: exists, folder, link.
    const std::string kind_script =
        "k=; [ -e \"$1\" ] && k=e; [ -d \"$1\" ] && k=${k}d; [ -h \"$1\" ] && k=${k}l; echo \"$k.\"";
    // The operations return different types, so each is wrapped in a task that awaits it and
    // returns nothing, which lets one table hold them all.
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
         {"commit", "--pause=false", "tavrin-dev", "tavrin-snap-s:latest"}},
        {[]() -> rt::task<void> {
             // Variables to be emptied in the image: each name becomes a --change of its own, in
             // the order given, so API_KEY turns into "ENV API_KEY=". The list is a local of the
             // coroutine, so it lives until the awaited commit is done.
             std::vector<std::string> blank{"API_KEY", "token_2"};
             co_await commit_container("dev", "tavrin-fork-dev:latest", blank);
         },
         {"commit", "--pause=false", "--change", "ENV API_KEY=", "--change", "ENV token_2=", "tavrin-dev",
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
        // The stub keeps its calls from row to row, and only_call() needs this row's call to be
        // alone.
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
    // Both sides are changed, each in its own way: the host path "-" gets "./" in front, while the
    // box path "-x" is taken from the root as "/-x".
    EXPECT_EQ(stub.only_call(), (Argv{"cp", "./-", "tavrin-dev:/-x"}));
    stub.clear_calls();
    // A relative host path with a colon would name another container's file
    // ("name:path"); an absolute one is always a host path.
    run([] { return copy_in("dev", "other:/etc/shadow", "/data/home/f"); });
    EXPECT_EQ(stub.only_call(), (Argv{"cp", "./other:/etc/shadow", "tavrin-dev:/data/home/f"}));
    stub.clear_calls();
    run([] { return copy_in("dev", "/tmp/a:b", "a:b"); });
    // The absolute host path goes through unchanged. In the target the first colon ends the
    // container's name, so the one in "/a:b" is part of the path.
    EXPECT_EQ(stub.only_call(), (Argv{"cp", "/tmp/a:b", "tavrin-dev:/a:b"}));
    stub.clear_calls();
    // A box path run in the box goes from its root, as the engine's cp takes it.
    run([] { return box_path_exists("dev", "--help"); });
    EXPECT_EQ(stub.only_call(), (Argv{"exec", "tavrin-dev", "test", "-e", "/--help"}));
    stub.clear_calls();
    run([] { return box_mkdir_p("dev", "-p"); });
    // The first -p is the option, the second the folder. Without the slash mkdir would read both
    // as options and have no folder left to make.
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
    // A refusal is a thrown usage error, not a failed CommandOutput, so a run that returns at all
    // is a failure of the test.
    for (const auto& run : refused) {
        try {
            rt::run_for_test(run);
            ADD_FAILURE() << "no error";
        } catch (const CliError& e) {
            EXPECT_TRUE(e.is_usage());
            // The first 11 characters are the fixed part, up to and including the opening quote;
            // the image after it differs from case to case.
            EXPECT_EQ(e.message.substr(0, 11), "bad image '");
        }
    }
    // The calls were last cleared before the refused operations, so an empty list proves that none
    // of them reached the engine.
    EXPECT_TRUE(stub.calls().empty());
    try {
        // The check can be called by itself, and here the whole message is compared, closing quote
        // included.
        check_image("--privileged");
        ADD_FAILURE() << "no error";
    } catch (const CliError& e) {
        EXPECT_EQ(e.message, "bad image '--privileged'");
    }
}

// Removal of a container the engine does not know succeeds under both
// engines (docker fails it with "No such container"); any other refusal
// stays a failure.
TEST(RemoveContainer, AnUnknownContainerCountsAsRemoved) {
    StubEngine stub("docker");
    // The status and error text are the engine's answer; want is the status remove_container makes
    // of it.
    struct Case {
        int code;
        std::string err;
        int want;
    };
    // The error text decides, not the status: three rows fail with 1 and only "No such container"
    // becomes 0. The row for a removal in progress names the same container and must still fail,
    // so a match on the name alone would be too wide.
    const Case cases[] = {
        {0, "", 0},
        {1, "Error: No such container: tavrin-dev\n", 0},
        {1, "Error response from daemon: removal of container tavrin-dev is already in progress\n", 1},
        {1, "Cannot connect to the Docker daemon\n", 1},
    };
    for (const auto& c : cases) {
        // Each answer replaces the one before it, so a single stub serves all the rows.
        stub.answer("rm", c.code, "", c.err);
        EXPECT_EQ(run([] { return remove_container("dev"); }).code, c.want) << c.err;
    }
}

}  // namespace
}  // namespace tavrin
