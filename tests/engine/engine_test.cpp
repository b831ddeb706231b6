// Engine choice and the runners, against a stub engine program on PATH.
#include "engine/engine.h"

#include "engine/stub_engine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <set>

namespace tavrin {
namespace {

using test::run;
using test::scoped_env;
using test::StubEngine;
using Argv = std::vector<std::string>;

// The exists predicate is a lookup in the case's own set, so the outcome does not depend on which
// engines the test machine has. Cases that name an engine in the variable also list the other one
// as installed, which shows that a valid name wins over probing.
TEST(ChooseRuntime, VariableThenDockerThenPodman) {
    const std::set<std::string> both{"/usr/bin/docker", "/usr/bin/podman"};
    struct Case {
        std::optional<std::string> env;
        std::set<std::string> installed;
        std::string want;
    };
    const Case cases[] = {
        {" podman\n", both, "podman"},            // trimmed, beats an installed docker
        {"\tdocker ", {"/bin/podman"}, "docker"},  // names docker even when only podman is there
        {"Podman", both, "docker"},                // case matters: ignored
        {"", both, "docker"},
        {"/usr/bin/podman", {"/usr/bin/podman"}, "podman"},  // a path is no name: probing decides
        {std::nullopt, {"/snap/bin/docker", "/bin/podman"}, "docker"},
        {std::nullopt, {"/usr/local/bin/podman"}, "podman"},
        {std::nullopt, {}, "docker"},
    };
    for (const auto& c : cases) {
        auto exists = [&](const std::string& p) { return c.installed.count(p) > 0; };
        // An unset variable prints as "(unset)", so a failure can be told apart from the case with
        // an empty string.
        EXPECT_EQ(choose_runtime(c.env, exists), c.want) << (c.env ? *c.env : "(unset)");
    }
}

// The line of a failed "info" that names the trouble, as each engine gives it.
TEST(EngineInfoTrouble, TheLineThatNamesIt) {
    const std::string docker_down =
        "Cannot connect to the Docker daemon at unix:///nonexistent. Is the docker daemon running?";
    struct Case {
        std::string what, out, err, want;
    };
    // Standard error is not enough by itself: in the third case it holds a general remark while
    // the cause sits behind "ERROR: " in standard output. That prefix is dropped from the answer,
    // whereas the "Error: " that begins a podman line stays.
    const Case cases[] = {
        {"podman", "", "Error: unable to connect to Podman socket: dial unix /x: connect: no such file\n",
         "Error: unable to connect to Podman socket: dial unix /x: connect: no such file"},
        {"docker without a client configuration", "", docker_down + "\n", docker_down},
        // With one, docker reports the trouble among its report.
        {"docker with a client configuration",
         "Client:\n Context:    default\n Debug Mode: false\n\nServer:\nERROR: " + docker_down + "\n",
         "errors pretty printing info\n", docker_down},
        {"blank lines first", "", "\nError: Cannot connect\nerrors pretty printing info\n", "Error: Cannot connect"},
        {"nothing said", "", "", ""},
        {"no ERROR line", "Client:\n", "errors pretty printing info\n", "errors pretty printing info"},
    };
    for (const Case& c : cases) EXPECT_EQ(engine_info_trouble(c.out, c.err), c.want) << c.what;
}

// Two values are tried within one process, so a choice remembered from the first call would fail
// the second block.
TEST(ContainerRuntime, FollowsTheVariableOnEveryCall) {
    {
        scoped_env env("TAVRIN_RUNTIME", "podman");
        EXPECT_EQ(run([] { return container_runtime(); }), "podman");
    }
    {
        scoped_env env("TAVRIN_RUNTIME", " docker\n");
        EXPECT_EQ(run([] { return container_runtime(); }), "docker");
    }
}

TEST(DockerCapture, PassesArgumentsAndKeepsRawBytes) {
    StubEngine stub("podman");
    // Bytes that are not UTF-8: raw on demand, replaced when read as text.
    stub.answer("logs", 3, std::string("a\xff" "b\n", 4), "oops\n");
    // The word with a space and the empty word would be split or lost if the arguments were ever
    // joined into one command line.
    Argv args{"logs", "--tail", "1", "with space", ""};
    CommandOutput r = run([&] { return docker_capture(args); });
    EXPECT_EQ(stub.only_call(), args);
    EXPECT_EQ(r.code, 3);
    // The literal is cut after \xff because a hex escape takes in every hex digit that follows,
    // and "b" is one.
    EXPECT_EQ(r.out, std::string("a\xff" "b\n", 4));
    // The lone byte ff becomes U+FFFD, which is ef bf bd in UTF-8. The text is thus two bytes
    // longer than the raw output.
    EXPECT_EQ(r.stdout_text(), "a\xef\xbf\xbd" "b\n");
    EXPECT_EQ(r.stderr_text(), "oops\n");
    EXPECT_EQ(r.stderr_trimmed(), "oops");
}

// A missing engine is reported as a result, not an exception: 127, the shell's code for a command
// not found, with the message in place of the engine's standard error. docker_available turns the
// same condition into false.
TEST(DockerCapture, MissingEngineIs127WithItsName) {
    for (std::string engine : {"docker", "podman"}) {
        StubEngine none(engine, /*install=*/false);
        Argv args{"info"};
        CommandOutput r = run([&] { return docker_capture(args); });
        EXPECT_EQ(r.code, 127);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.stderr_text(), "could not run the " + engine + " CLI; is it installed?");
        EXPECT_FALSE(run([] { return docker_available(); }));
    }
}

// Sinks that keep what reaches them, piece by piece.
struct KeptPieces {
    std::string out, err;
    size_t out_pieces = 0;
    // The lambdas hold a pointer to this object, so it has to stay in place and outlive every run
    // that uses the sinks. Pieces are copied into the strings, since a string_view does not own
    // its bytes.
    OutputSinks sinks() {
        OutputSinks s;
        s.out = [this](std::string_view piece) -> rt::task<void> {
            out.append(piece);
            ++out_pieces;
            co_return;
        };
        s.err = [this](std::string_view piece) -> rt::task<void> {
            err.append(piece);
            co_return;
        };
        return s;
    }
};

TEST(ExecRelay, EachStreamReachesItsSinkWhole) {
    StubEngine stub("podman");
    // More than one pipe's worth, so it comes in several pieces.
    std::string big;
    // Each line is a different number, so a lost, repeated or swapped piece changes the text. The
    // loop ends once the size reaches 300000 bytes.
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + "\n";
    stub.answer("exec", 5, big, std::string("e\xff", 2));
    KeptPieces kept;
    Argv command{"ls", "-la"};
    int code = run([&] { return exec_in_box_relay("b1", command, kept.sinks()); });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(stub.only_call(), (Argv{"exec", "tavrin-b1", "ls", "-la"}));
    // A plain truth check keeps a failure from printing both 300 kB strings, as EXPECT_EQ would.
    EXPECT_TRUE(kept.out == big);
    // More than one piece shows that output is handed on as it arrives and not gathered into one
    // block first.
    EXPECT_GT(kept.out_pieces, 1u);
    EXPECT_EQ(kept.err, std::string("e\xff", 2));

    // The recorded calls are dropped so that only_call sees just the next run.
    stub.clear_calls();
    code = run([&] { return exec_in_box_relay_argv("b1", command, "/tmp", {{"A", "1"}}, true, kept.sinks()); });
    // Options stand before the container name. Whatever follows the name is the command, so an
    // option placed there would go to the program in the box.
    EXPECT_EQ(stub.only_call(), (Argv{"exec", "-i", "-w", "/tmp", "-e", "A=1", "tavrin-b1", "ls", "-la"}));
}

// The relay has no result object to carry a message, so the text that docker_capture puts in its
// standard error goes through the error sink here.
TEST(ExecRelay, MissingEngineIs127WithItsMessageOnTheErrorSink) {
    StubEngine none("docker", /*install=*/false);
    KeptPieces kept;
    Argv command{"true"};
    EXPECT_EQ(run([&] { return exec_in_box_relay("b1", command, kept.sinks()); }), 127);
    EXPECT_EQ(kept.out, "");
    EXPECT_EQ(kept.err, "could not run the docker CLI; is it installed?");
}

TEST(ExecRelay, AFailingSinkEndsTheRunAndStopsTheEngine) {
    StubEngine stub("docker");
    // An engine whose output never ends.
    std::string script = stub.dir() + "/docker";
    // The shell writes its own pid and then replaces itself with yes. Since exec keeps the pid,
    // the file names the very process that produces the endless output.
    test::spit(script, "#!/bin/sh\necho $$ > '" + stub.dir() + "/pid'\nexec yes\n");
    ::chmod(script.c_str(), 0755);
    OutputSinks sinks;
    // The co_return after the throw is unreachable but makes the lambda a coroutine. The exception
    // therefore comes out through the task; without it a plain function would throw at the call
    // itself.
    sinks.out = [](std::string_view) -> rt::task<void> {
        throw std::runtime_error("reader gone");
        co_return;
    };
    sinks.err = sinks.out;
    Argv command{"yes"};
    std::string error;
    try {
        // The sink's exception has to pass through the relay and run unchanged, and stopping the
        // engine on the way must not replace it.
        run([&] { return exec_in_box_relay("b1", command, sinks); });
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "reader gone");
    // Reaped before the run ended: no process and no zombie of that pid.
    std::string pid = test::slurp(stub.dir() + "/pid");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    // With an empty pid the path below would be "/proc/", which exists, and the check would fail
    // for the wrong reason.
    ASSERT_FALSE(pid.empty());
    // A zombie keeps its /proc entry until its parent has waited for it, so a missing entry means
    // killed and also reaped.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));
}

// With inherited streams there is nothing to return but the code. Unlike docker_capture, no
// message is given, so 127 is the caller's one sign that the engine did not start.
TEST(DockerInherit, MissingEngineIs127AndSilent) {
    StubEngine none("docker", /*install=*/false);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Argv args{"logs", "tavrin-x"};
    int code = run([&] { return docker_inherit(args); });
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 127);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST(DockerInherit, AnswersTheEngineStatus) {
    StubEngine stub("docker");
    stub.answer("logs", 9);
    Argv args{"logs", "tavrin-x"};
    EXPECT_EQ(run([&] { return docker_inherit(args); }), 9);
    EXPECT_EQ(stub.only_call(), args);
}

TEST(DockerInheritToStderr, EngineStdoutLandsOnOurStderr) {
    StubEngine stub("docker");
    stub.answer("pull", 0, "layer 1/2\nlayer 2/2\n", "note\n");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Argv args{"pull", "x"};
    int code = run([&] { return docker_inherit_to_stderr(args); });
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");
    // The two texts are looked up separately because both streams end on one descriptor and their
    // order is not part of the contract.
    EXPECT_NE(err.find("layer 1/2\nlayer 2/2\n"), std::string::npos) << err;
    EXPECT_NE(err.find("note\n"), std::string::npos) << err;
}

// No copy through a pipe: the engine's standard output is our standard
// error itself (so it sees our terminal, and nothing of ours can fail a pull).
TEST(DockerInheritToStderr, EngineStdoutIsOurStderrDescriptor) {
    test::temp_dir bin;
    // Within $(...) the variable $$ still gives the pid of the script's shell, so the links read
    // are the script's own descriptors and not the pipe of the substitution.
    test::spit(bin.path + "/docker",
               "#!/bin/sh\necho \"out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)\"\n");
    ::chmod((bin.path + "/docker").c_str(), 0755);
    const char* path = std::getenv("PATH");
    // The directory goes in front so that its docker is found first. The rest of PATH stays
    // because the script needs readlink.
    test::scoped_env p("PATH", bin.path + ":" + (path ? path : ""));
    test::scoped_env r("TAVRIN_RUNTIME", "docker");
    ::testing::internal::CaptureStderr();
    Argv args{"pull", "x"};
    int code = run([&] { return docker_inherit_to_stderr(args); });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    auto out_at = err.find("out="), err_at = err.find(" err=");
    ASSERT_NE(out_at, std::string::npos) << err;
    ASSERT_NE(err_at, std::string::npos) << err;
    // "out=" has 4 characters and " err=" has 5. For "out=/tmp/x err=/tmp/x" the marks are at 0
    // and 10, so the first target has 10 - 0 - 4 = 6 characters; the second starts at 15 and runs
    // to the line end.
    std::string out_target = err.substr(out_at + 4, err_at - out_at - 4);
    std::string err_target = err.substr(err_at + 5, err.find('\n', err_at) - err_at - 5);
    EXPECT_EQ(out_target, err_target) << err;
    // A pipe's link reads "pipe:[number]". Equal targets alone would also be seen if both streams
    // went through one common pipe.
    EXPECT_EQ(out_target.find("pipe:"), std::string::npos) << err;
}

// Here bytes that are not UTF-8 leave the text empty, where docker_capture replaces them. Each
// stream is judged by itself, so bad standard output does not cost the caller the error text.
TEST(CaptureCommand, DecodesStrictlyPerStream) {
    Argv args{"-c", "printf 'a\\377b'; printf 'fine'>&2; exit 4"};
    CommandOutput r = run([&] { return capture_command("sh", args); });
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, "a\xff" "b");     // the bytes stay for a caller that relays them
    EXPECT_EQ(r.stdout_text(), "");   // not UTF-8: no text at all
    EXPECT_EQ(r.stderr_text(), "fine");
}

TEST(CaptureCommand, MissingProgram) {
    Argv args{"x"};
    CommandOutput r = run([&] { return capture_command("tavrin-no-such-program", args); });
    EXPECT_EQ(r.code, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.stderr_text(), "tavrin-no-such-program could not be started");
}

// Both sizes are far beyond the usual 64 KiB of a Linux pipe, so the child blocks unless both are
// read. The bytes are NULs, so the size checks also show that nothing stops at a NUL.
TEST(CaptureCommand, DrainsBothLargeStreamsAtOnce) {
    // A child that fills the stderr pipe before writing stdout deadlocks a
    // reader that drains one stream after the other.
    Argv args{"-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"};
    CommandOutput r = run([&] { return capture_command("sh", args); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.size(), 2000000u);
    EXPECT_EQ(r.err.size(), 3000000u);
}

// The program answers and ends, leaving behind a process that holds its
// output pipes open for a minute: the answer comes within moments of the
// end, not when that process goes.
TEST(CaptureCommand, AProcessLeftHoldingThePipesDoesNotHoldTheAnswer) {
    // The pid of the background sleep goes to standard error so that the test can kill it at the
    // end and leave no process behind.
    Argv args{"-c", "echo answer; sleep 60 & echo $! >&2; exit 3"};
    const auto start = std::chrono::steady_clock::now();
    CommandOutput r = run([&] { return capture_command("sh", args); });
    // The bound is well under the 60 seconds of the sleep, yet wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "answer\n");
    const std::string left = r.stderr_text();
    // An empty text would make std::stoi throw below.
    ASSERT_FALSE(left.empty());
    ::kill(std::stoi(left), SIGKILL);
}

// The code is the negated signal number: SIGTERM is 15, so -15. exit_status_of turns that into the
// shell's form, 128 + 15 = 143.
TEST(CaptureCommand, DeathBySignalIsNegative) {
    Argv args{"-c", "kill -TERM $$"};
    CommandOutput r = run([&] { return capture_command("sh", args); });
    EXPECT_EQ(r.code, -15);
    EXPECT_EQ(rt::exit_status_of(r.code), 143);
}

TEST(ExecForms, ArgumentVectors) {
    StubEngine stub("podman");
    stub.answer("exec", 7);
    // Quotes and $X have to arrive untouched in a single word, because no shell on our side may
    // interpret them.
    const Argv cmd{"sh", "-c", "echo 'a b' \"$X\""};

    // Without a directory argument exec_in_box works in /data/home, and neither -i nor -t is
    // passed.
    EXPECT_EQ(run([&] { return exec_in_box("dev", cmd); }), 7);
    EXPECT_EQ(stub.only_call(),
              (Argv{"exec", "-w", "/data/home", "tavrin-dev", "sh", "-c", "echo 'a b' \"$X\""}));

    stub.clear_calls();
    // B comes before A to show that the given order is kept and not sorted. The value "x=y z"
    // holds "=" and a space, and still makes one word after -e.
    EnvPairs env{{"B", "2"}, {"A", "x=y z"}};
    EXPECT_EQ(run([&] { return exec_in_box("dev", cmd, "/srv", env, true, true); }), 7);
    EXPECT_EQ(stub.only_call(), (Argv{"exec", "-i", "-t", "-w", "/srv", "-e", "B=2", "-e",
                                      "A=x=y z", "tavrin-dev", "sh", "-c",
                                      "echo 'a b' \"$X\""}));

    stub.clear_calls();
    CommandOutput r =
        run([&] { return exec_in_box_capture_argv("dev", cmd, std::nullopt, env, true); });
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(stub.only_call(), (Argv{"exec", "-i", "-w", "/data/home", "-e", "B=2", "-e",
                                      "A=x=y z", "tavrin-dev", "sh", "-c",
                                      "echo 'a b' \"$X\""}));

    stub.clear_calls();
    // Unlike the other forms, this one passes no -w, so the working directory is left to the
    // engine.
    r = run([&] { return exec_in_box_capture("dev", cmd); });
    EXPECT_EQ(stub.only_call(), (Argv{"exec", "tavrin-dev", "sh", "-c", "echo 'a b' \"$X\""}));
}

// Valid UTF-8 beyond ASCII and a literal backslash need no wrapping, so the words come back
// unchanged with no shell added.
TEST(BoxCommandWords, TextGoesAsItIs) {
    const Argv cmd{"test", "-e", "/data/home/caf\xc3\xa9 b\\n"};
    EXPECT_EQ(box_command_words(cmd), cmd);
    EXPECT_EQ(box_command_words({}), Argv{});
}

// The wrapped form run by a real shell gives the program the very bytes,
// whatever they are: broken UTF-8, backslashes with digits, "%", "\c", new
// lines at the end, empty words.
TEST(BoxCommandWords, AShellGetsBackEveryByte) {
    std::string every;
    // Zero is left out because a program argument ends at its first NUL.
    for (int b = 1; b < 256; ++b) every.push_back(static_cast<char>(b));
    const Argv words{"bad\xff\xfe", "back\\0101\\c%s\xe9", "nl\xff\n\n", "", every, "-n"};
    // printf repeats its format for each argument, so "|" marks the end of every word and makes
    // empty words and trailing new lines visible.
    Argv cmd{"printf", "%s|"};
    cmd.insert(cmd.end(), words.begin(), words.end());
    Argv wrapped = box_command_words(cmd);
    ASSERT_EQ(wrapped.size(), cmd.size() + 4);
    EXPECT_EQ(Argv(wrapped.begin(), wrapped.begin() + 2), (Argv{"sh", "-c"}));
    // Wrapping puts four words in front, beginning with sh -c. The command's own words start at
    // index 4 and must be printable ASCII, 0x20 to 0x7e, whatever bytes they stand for.
    for (size_t i = 4; i < wrapped.size(); ++i)
        for (unsigned char c : wrapped[i]) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << wrapped[i];
    auto r = test::run_cmd(wrapped);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    for (const auto& w : words) want += w + "|";
    EXPECT_TRUE(r.out == want) << r.out;
}

TEST(EngineProbes, Available) {
    StubEngine stub("docker");
    stub.answer("info", 0, "ok\n");
    EXPECT_TRUE(run([] { return docker_available(); }));
    EXPECT_EQ(stub.only_call(), Argv{"info"});
    // A later answer for the same command replaces the earlier one, and any status other than
    // success must read as unavailable.
    stub.answer("info", 1, "", "Cannot connect to the Docker daemon\n");
    EXPECT_FALSE(run([] { return docker_available(); }));
}

TEST(EngineProbes, RootlessOnlyUnderPodman) {
    {
        StubEngine stub("docker");
        stub.answer("info", 0, "true\n");
        EXPECT_FALSE(run([] { return runtime_rootless(); }));
        EXPECT_TRUE(stub.calls().empty());  // docker is never asked
    }
    StubEngine stub("podman");
    struct Case {
        int code;
        std::string out;
        bool want;
    };
    {
        // A podman that may speak to a service elsewhere is asked.
        scoped_env remote("CONTAINER_HOST", "unix:///run/elsewhere.sock");
        // The output is trimmed and compared exactly, so "True" does not count. A failed run means
        // false even if it printed "true".
        for (const Case& c : {Case{0, " true\n", true}, Case{0, "false\n", false},
                              Case{0, "True\n", false}, Case{125, "true\n", false}}) {
            stub.clear_calls();
            stub.answer("info", c.code, c.out);
            EXPECT_EQ(run([] { return runtime_rootless(); }), c.want) << c.out;
            EXPECT_EQ(stub.only_call(), (Argv{"info", "--format", "{{.Host.Security.Rootless}}"}));
        }
    }
    // Run by root on this machine it is rootful, without a question.
    if (::geteuid() == 0) {
        // Neither variable may point podman elsewhere, or the question would have to be asked. For
        // other users the block is skipped.
        scoped_env host("CONTAINER_HOST", nullptr), connection("CONTAINER_CONNECTION", nullptr);
        stub.clear_calls();
        stub.answer("info", 0, "true\n");
        // The stub would answer true, so false can come only from the shortcut.
        EXPECT_FALSE(run([] { return runtime_rootless(); }));
        EXPECT_TRUE(stub.calls().empty());
    }
}

TEST(ContainerName, Prefix) { EXPECT_EQ(container_name("dev"), "tavrin-dev"); }

}  // namespace
}  // namespace tavrin
