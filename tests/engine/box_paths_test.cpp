// Paths in a box: the words they reach the engine as, and the answers of the
// questions about them.
#include "engine/box_paths.h"

#include "cli/error.h"
#include "engine/images.h"
#include "engine/lookups.h"
#include "engine/stub_engine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace tavrin {
namespace {

using test::run;
using test::StubEngine;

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

// docker's exec client can go on waiting after the command in the box has
// ended and its whole answer has arrived: the look takes the answer and does
// not wait for that client.
TEST(BoxPathKinds, AClientThatOutlivesItsAnswerIsNotWaitedFor) {
    test::temp_dir dir;
    test::spit(dir.path + "/docker", "#!/bin/sh\n[ \"$1\" = exec ] || exit 0\necho ed.\nexec sleep 600\n");
    ::chmod((dir.path + "/docker").c_str(), 0755);
    const char* path = std::getenv("PATH");
    test::scoped_env on_path("PATH", dir.path + ":" + (path ? path : "/usr/bin:/bin"));
    test::scoped_env engine("TAVRIN_RUNTIME", "docker");
    const auto start = std::chrono::steady_clock::now();
    BoxPathKind kind = run([&] { return box_path_kind("b", "/data/x"); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(kind.answered);
    EXPECT_TRUE(kind.exists);
    EXPECT_TRUE(kind.dir);
    EXPECT_FALSE(kind.link);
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

}  // namespace
}  // namespace tavrin
