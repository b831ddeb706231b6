// Boxes for the exec tests: a real container made with the engine adapter's
// own keep-alive, plus its record in a test's state directory, so the tool
// sees an ordinary box. Only what a test made is removed.
#pragma once

#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/templates.h"
#include "runtime/rt.h"
#include "store/records.h"
#include "store/state_dir.h"
#include "support/fixtures.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tavrin::test {

inline BoxConfig record_for(const std::string& name, std::string shell = "bash") {
    BoxConfig box = new_box_config(name, "default", *template_image("default"));
    box.shell = std::move(shell);
    return box;
}

// A running box container, removed at destruction.
struct live_box {
    std::string name;
    bool made = false;
    std::string error;

    // `extra`: more words for the engine's run (say "-w" DIR, as an image's
    // WORKDIR gives it).
    // The container is made as the tool makes a box's, but without the
    // state directory's label, as one made before the label: the tests of a
    // suite share it, each with a state directory of its own that holds its
    // record, and a labelled container would be only one directory's.
    explicit live_box(std::string_view prefix, std::vector<std::string> extra = {}) : name(unique_name(prefix)) {
        CommandOutput r = run([&]() -> rt::task<CommandOutput> {
            std::string engine = co_await container_runtime();
            std::optional<std::string> controllers;
            if (engine == "podman") controllers = co_await read_text("/sys/fs/cgroup/cgroup.controllers");
            co_return co_await docker_capture(
                run_container_args(name, *template_image("default"), extra, engine, controllers));
        });
        made = r.code == 0;
        if (!made) error = r.stderr_text();
    }
    ~live_box() {
        if (made) engine({"rm", "-f", "-v", container_name(name)});
    }
    live_box(const live_box&) = delete;
    live_box& operator=(const live_box&) = delete;

    std::string container() const { return container_name(name); }
    // The engine's state word of the container.
    std::string state() const {
        auto r = engine({"inspect", "--type", "container", "--format", "{{.State.Status}}", container()});
        std::string s = r.out;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    // Runs a command in the container directly, past the tool.
    tool_result sh(const std::string& line) const {
        return engine({"exec", container(), "sh", "-c", line});
    }
};

// A running box of one test's own, with its record in a state directory of
// its own.
struct own_box {
    live_box box;
    temp_dir home;

    explicit own_box(std::string_view prefix) : box(prefix) {
        if (box.made) save_record(home.path, record_for(box.name));
    }
    tool_result tavrin(std::vector<std::string> args, int timeout_ms = 300000) const {
        return run_tool(args, {.home = home.path, .timeout_ms = timeout_ms});
    }
};

// Runs the tool with its address space held to `limit_mib` MiB, standard
// output and error written to files (a test compares them afterwards without
// holding them twice). Only the tool is held: the engine program it starts,
// a Go program that reserves large arenas up front, finds a stand-in first on
// PATH that lifts the soft limit again before it runs the real engine.
inline tool_result run_tool_held(const std::vector<std::string>& args, const std::string& home,
                                 int limit_mib, const std::string& out_path,
                                 const std::string& err_path) {
    static temp_dir lift;
    static const std::string path = [] {
        std::string current = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::string real = engine_program();
        std::string script = lift.path + "/" + engine_name();
        spit(script, "#!/bin/sh\nulimit -S -v unlimited\nexec '" + real + "' \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        return lift.path + ":" + current;
    }();
    std::vector<std::string> argv{"bash", "-c",
                                  "ulimit -S -v $(( $1 * 1024 )) || exit 99; o=$2 e=$3; shift 3; "
                                  "exec \"$@\" >\"$o\" 2>\"$e\"",
                                  "held", std::to_string(limit_mib), out_path, err_path, TAVRIN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_cmd(argv, {.home = home, .env = {"PATH=" + path}, .timeout_ms = 300000});
}

// A suite whose tests share one running box, made before the suite's first
// test and removed after its last; each test has a state directory of its own
// that holds the box's record. A suite names its box in SetUpTestSuite:
//   static void SetUpTestSuite() { make_shared_box("exec"); }
class shared_box_test : public ::testing::Test {
protected:
    static void make_shared_box(std::string_view prefix) {
        if (testenv_ready()) shared_ = new live_box(prefix);
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        ASSERT_TRUE(shared_ && shared_->made) << (shared_ ? shared_->error : "");
        box = shared_->name;
        save_record(home.path, record_for(box));
    }

    tool_result tavrin(std::vector<std::string> args, std::string input = {}) {
        return run_tool(args, {.home = home.path, .input = std::move(input)});
    }

    static inline live_box* shared_ = nullptr;
    temp_dir home;
    std::string box;
};

}  // namespace tavrin::test
