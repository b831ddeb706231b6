// The engine adapter against the real engine of the test environment, called
// in-process: box containers through their states, exec, copies, images.
#include "engine/box_paths.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/images.h"
#include "engine/lookups.h"
#include "engine/state.h"
#include "engine/templates.h"

#include "cli/error.h"
#include "engine/stub_engine.h"
#include "store/boxes_store.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <unistd.h>

namespace tavrin {
namespace {

using test::run;
using test::scoped_env;
using Argv = std::vector<std::string>;

std::string test_image() { return *template_image("default"); }

// A box container made by the test, removed (with only what it made) at the end.
// It is made for a state directory of the test's own, the one its records go to:
// a container labelled for another is no container of the box.
class LiveBox : public ::testing::Test {
protected:
    test::temp_dir home_;
    scoped_env env_{"TAVRIN_HOME", home_.path};

    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        name_ = test::unique_name("eng");
        CommandOutput r = run([&] { return run_container(name_, test_image(), Argv{}); });
        ASSERT_EQ(r.code, 0) << r.stderr_text();
        made_ = true;
    }
    void TearDown() override {
        if (made_) run([&] { return remove_container(name_); });
        for (const auto& image : images_) run([&] { return remove_image(image); });
    }

    std::string state() {
        return run([&] { return container_state(name_); });
    }
    CommandOutput engine(Argv args) {
        return run([&] { return docker_capture(args); });
    }

    std::string name_;
    bool made_ = false;
    std::vector<std::string> images_;
};

TEST_F(LiveBox, StatesThroughTheLifecycle) {
    BoxConfig box = new_box_config(name_, "default", test_image());
    run([&] { return save_box(box); });

    EXPECT_EQ(state(), "running");
    EXPECT_TRUE(run([&] { return container_exists(name_); }));
    EXPECT_EQ(run([&] { return box_state(box); }), "running");
    auto ip = run([&] { return container_ip(name_); });
    ASSERT_TRUE(ip);
    unsigned char buf[4];
    EXPECT_EQ(inet_pton(AF_INET, ip->c_str(), buf), 1) << *ip;

    // The keep-alive made the home folder and holds the box up.
    EXPECT_TRUE(run([&] { return box_path_is_dir(name_, "/data/home"); }));

    // Paused by housekeeping: shown as such, and woken by the usable gate.
    // Marked on the record first, as gc marks it: the wake goes by the
    // record as it is stored.
    box.paused_by = "auto";
    run([&] { return save_box(box); });
    ASSERT_EQ(run([&] { return pause_container(name_); }).code, 0);
    EXPECT_EQ(state(), "paused");
    EXPECT_EQ(run([&] { return box_state(box); }), "auto-paused");
    run([&] { return require_usable(box); });
    EXPECT_EQ(state(), "running");
    EXPECT_EQ(box.paused_by, "");
    EXPECT_GT(box.running_since, 0);
    auto saved = run([&] { return load_box(name_); });
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->paused_by, "");

    // Paused by the user: stays paused, commands refused.
    ASSERT_EQ(run([&] { return pause_container(name_); }).code, 0);
    box.paused_by = "user";
    auto reason = run([&] { return box_blocked_reason(box); });
    EXPECT_EQ(reason, "box '" + name_ + "' is paused; run `tavrin resume " + name_ + "` first");
    EXPECT_EQ(state(), "paused");
    run([&] { return require_committable(box); });  // a paused box may be committed
    ASSERT_EQ(run([&] { return unpause_container(name_); }).code, 0);

    // Stopped: no address, refused until started again.
    ASSERT_EQ(engine({"stop", "--time", "1", container_name(name_)}).code, 0);
    EXPECT_EQ(state(), "exited");
    EXPECT_EQ(run([&] { return box_state(box); }), "stopped");
    EXPECT_FALSE(run([&] { return container_ip(name_); }));
    reason = run([&] { return box_blocked_reason(box); });
    EXPECT_EQ(reason, "box '" + name_ + "' is stopped; run `tavrin start " + name_ + "` first");
    ASSERT_EQ(run([&] { return start_container(name_); }).code, 0);
    EXPECT_EQ(state(), "running");

    // Removed: lost, and the gates say so.
    ASSERT_EQ(run([&] { return remove_container(name_); }).code, 0);
    made_ = false;
    EXPECT_EQ(state(), "missing");
    EXPECT_FALSE(run([&] { return container_exists(name_); }));
    EXPECT_EQ(run([&] { return box_state(box); }), "lost");
    try {
        run([&] { return require_usable(box); });
        ADD_FAILURE() << "usable without a container";
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.message, no_container_reason(name_));
    }
    try {
        run([&] { return require_committable(box); });
        ADD_FAILURE() << "committable without a container";
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 4);
    }
}

TEST_F(LiveBox, ExecPassesStatusOutputAndEnvironment) {
    EnvPairs env{{"A", "x y"}, {"B", "it's"}};
    Argv cmd{"sh", "-c", "pwd; echo \"$A|$B\"; echo err >&2; exit 7"};
    CommandOutput r =
        run([&] { return exec_in_box_capture_argv(name_, cmd, std::nullopt, env, false); });
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.stdout_text(), "/data/home\nx y|it's\n");
    EXPECT_EQ(r.stderr_text(), "err\n");

    r = run([&] { return exec_in_box_capture_argv(name_, Argv{"pwd"}, "/tmp"); });
    EXPECT_EQ(r.stdout_text(), "/tmp\n");

    // Bytes that are not UTF-8 come back raw; read as text they are replaced.
    r = run([&] { return exec_in_box_capture(name_, Argv{"printf", "a\\377b"}); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "a\xff" "b");
    EXPECT_EQ(r.stdout_text(), "a\xef\xbf\xbd" "b");

    // On the terminal runner the status of the command in the box comes back.
    Argv five{"sh", "-c", "exit 5"};
    EXPECT_EQ(run([&] { return exec_in_box(name_, five); }), 5);
    Argv killed{"sh", "-c", "kill -KILL $$"};
    EXPECT_EQ(run([&] { return exec_in_box(name_, killed); }), 137);
}

TEST_F(LiveBox, CopyInAndPathsInTheBox) {
    test::temp_dir dir;
    std::string file = dir.path + "/in.txt";
    test::spit(file, "hello\n");
    CommandOutput r = run([&] { return copy_in(name_, file, "/data/home/f.txt"); });
    ASSERT_EQ(r.code, 0) << r.stderr_text();
    r = run([&] { return exec_in_box_capture(name_, Argv{"cat", "/data/home/f.txt"}); });
    EXPECT_EQ(r.stdout_text(), "hello\n");
    EXPECT_TRUE(run([&] { return box_path_exists(name_, "/data/home/f.txt"); }));
    EXPECT_FALSE(run([&] { return box_path_is_dir(name_, "/data/home/f.txt"); }));
    EXPECT_FALSE(run([&] { return box_path_exists(name_, "/data/nope"); }));
    // All three answers from the box at once, links not followed for the last.
    r = run([&] { return exec_in_box_capture(name_, Argv{"sh", "-c", "ln -s f.txt /data/home/to-f && "
                                                                    "ln -s /no/such /data/home/gone && "
                                                                    "ln -s /data /data/home/to-d"}); });
    ASSERT_EQ(r.code, 0) << r.stderr_text();
    struct Kind {
        std::string path;
        bool exists, dir, link;
    };
    const Kind kinds[] = {
        {"/data/home/f.txt", true, false, false}, {"/data/home", true, true, false},
        {"/data/nope", false, false, false},      {"/data/home/to-f", true, false, true},
        {"/data/home/gone", false, false, true},  {"/data/home/to-d", true, true, true},
    };
    for (const Kind& k : kinds) {
        BoxPathKind kind = run([&] { return box_path_kind(name_, k.path); });
        EXPECT_EQ(kind.exists, k.exists) << k.path;
        EXPECT_EQ(kind.dir, k.dir) << k.path;
        EXPECT_EQ(kind.link, k.link) << k.path;
    }

    // Into a folder that does not exist: the engine's failure is reported.
    r = run([&] { return copy_in(name_, file, "/data/home/nodir/f.txt"); });
    EXPECT_NE(r.code, 0);
    EXPECT_FALSE(r.stderr_trimmed().empty());

    run([&] { return box_mkdir_p(name_, "/data/home/a/b"); });
    EXPECT_TRUE(run([&] { return box_path_is_dir(name_, "/data/home/a/b"); }));
    try {
        run([&] { return box_mkdir_p(name_, "/data/home/f.txt/x"); });
        ADD_FAILURE() << "mkdir under a file";
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_TRUE(e.message.starts_with("could not create '/data/home/f.txt/x': ")) << e.message;
    }

    // A host file whose name begins with "-" is copied as a file, not read as
    // an option (and "-" alone is not the engine's tar stream on our stdin).
    test::spit(dir.path + "/-dash", "dash\n");
    char old_cwd[4096];
    ASSERT_TRUE(::getcwd(old_cwd, sizeof old_cwd));
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    r = run([&] { return copy_in(name_, "-dash", "/data/home/dash"); });
    ASSERT_EQ(::chdir(old_cwd), 0);
    ASSERT_EQ(r.code, 0) << r.stderr_text();
    r = run([&] { return exec_in_box_capture(name_, Argv{"cat", "/data/home/dash"}); });
    EXPECT_EQ(r.stdout_text(), "dash\n");
}

TEST_F(LiveBox, CommitAndImages) {
    EXPECT_TRUE(run([] { return image_exists(test_image()); }));
    EXPECT_FALSE(run([] { return image_exists("docker.io/library/alpine:3.19"); }));

    std::string image = "tavrin-snap-" + test::unique_name("img") + ":latest";
    images_.push_back(image);
    CommandOutput r = run([&] { return commit_container(name_, image); });
    ASSERT_EQ(r.code, 0) << r.stderr_text();
    EXPECT_TRUE(run([&] { return image_exists(image); }));
    r = run([&] { return remove_image(image); });
    EXPECT_EQ(r.code, 0) << r.stderr_text();
    EXPECT_FALSE(run([&] { return image_exists(image); }));
}

TEST_F(LiveBox, StatsAndProbes) {
    auto sample = run([&] { return container_stats(name_); });
    ASSERT_TRUE(sample);
    ASSERT_TRUE(sample->is_object());
    // Each engine names the members its own way.
    bool docker = std::string(std::getenv("TAVRIN_RUNTIME") ? std::getenv("TAVRIN_RUNTIME") : "") == "docker";
    std::vector<const char*> keys{"cpu_percent", "mem_usage", "net_io", "block_io", "pids"};
    if (docker) keys = {"CPUPerc", "MemUsage", "NetIO", "BlockIO", "PIDs"};
    for (const char* key : keys) {
        const auto* v = sample->as_object().if_contains(key);
        ASSERT_TRUE(v) << key;
        EXPECT_TRUE(v->is_string()) << key;
    }
    EXPECT_TRUE(run([] { return docker_available(); }));
    EXPECT_FALSE(run([] { return runtime_rootless(); }));  // root in the test environment
}

TEST(EngineE2e, NoContainerOfThatName) {
    TAVRIN_REQUIRE_TESTENV();
    std::string name = test::unique_name("none");
    EXPECT_EQ(run([&] { return container_state(name); }), "missing");
    EXPECT_FALSE(run([&] { return container_ip(name); }));
    EXPECT_FALSE(run([&] { return container_stats(name); }));
}

}  // namespace
}  // namespace tavrin
