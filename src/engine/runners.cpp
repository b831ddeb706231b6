#include "engine/runners.h"

#include "cli/text.h"
#include "engine/engine.h"
#include "engine/owner_gate.h"
#include "engine/quiet_watch.h"
#include "engine/runner_parts.h"
#include "runtime/failure.h"
#include "runtime/utf8.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <utility>

namespace tavrin {

namespace {

std::string decode(const std::string& bytes, bool strict) {
    if (strict) return rt::utf8::valid(bytes) ? bytes : std::string();
    return rt::utf8::lossy(bytes);
}

// The limit every captured engine command gets while one is set.
std::optional<int64_t> g_engine_time_limit_ms;

// An engine relaying a large output writes faster than reads of a default
// pipe keep up with: each side would wake the other every 64 KiB. A larger
// pipe, and reads to match, wake them less often; the memory held stays one
// piece.
constexpr int kRelayPipeBytes = 1 << 20;
constexpr size_t kRelayPieceBytes = 256 * 1024;

// How long the output pipes get to reach their end once the child has
// ended. All it wrote is in them by then; a process it left behind that
// still holds them open (a helper the engine program started) must not hold
// the command for as long as that process lives.
constexpr int64_t kPipesAfterEndMs = 10000;

// A box command whose output tells that it has ended (its answer is whole)
// ends its engine client too, as a rule. docker's exec client can go on
// waiting for the end of a stream the engine never closes once the command
// in the box has ended; after this long with the whole answer in hand, that
// client is stopped and the answer stands.
constexpr int64_t kAnswerLookMs = 100;
constexpr int64_t kClientAfterAnswerMs = 10000;

OutputSink append_to(std::string& bytes) {
    return [&bytes](std::string_view piece) -> rt::task<void> {
        bytes.append(piece);
        co_return;
    };
}

// The engine's verbs whose run nothing after an interrupt depends on: looks,
// and commands run in a box (whose box side, where it must end with the
// tool, is ended by a run of its own: end_box_run). An interrupt ends the
// tool without waiting for such a run's client to exit. A run that makes,
// changes or copies something (run, create, rm, rename, cp, commit, load,
// ...) is waited for, as is any program other than the engine (a tar
// unpacking into a folder the clean-up removes): the clean-up that follows
// an interrupt must see what it left.
bool end_not_awaited(const std::vector<std::string>& argv) {
    if (argv.size() < 2 || (argv[0] != "docker" && argv[0] != "podman")) return false;
    static const std::string_view looks[] = {"exec", "logs",  "inspect", "ps",    "info",  "version",
                                             "images", "port", "top",    "stats", "events"};
    const std::string& verb = argv[1];
    if (std::find(std::begin(looks), std::end(looks), verb) != std::end(looks)) return true;
    if ((verb == "container" || verb == "image") && argv.size() > 2) {
        const std::string& what = argv[2];
        return what == "inspect" || what == "ls" || what == "list" || what == "exists";
    }
    return false;
}

}  // namespace

namespace runner_parts {

// One output pipe of a child to its sink, piece by piece (one buffer for the
// whole stream), until end of file or until the sink took the rest itself.
// When the sink fails, both pipes are closed first, so the child is not left
// writing into a pipe nobody drains while it is stopped.
rt::task<void> relay_pipe(rt::stream& pipe, const OutputSink& sink, const OutputRest& rest,
                          rt::child_process& child) {
    std::unique_ptr<char[]> buf;
    for (;;) {
        bool taken = false;
        std::exception_ptr failure;
        try {
            if (rest) taken = co_await rest(pipe);
        } catch (...) {
            failure = std::current_exception();
        }
        if (taken) co_return;
        if (!failure) {
            if (!buf) buf = std::make_unique_for_overwrite<char[]>(kRelayPieceBytes);
            size_t n = co_await pipe.read_into({buf.get(), kRelayPieceBytes});
            if (n == 0) co_return;
            try {
                co_await sink(std::string_view(buf.get(), n));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            child.out().close();
            child.err().close();
            std::rethrow_exception(failure);
        }
    }
}

// The options of a run of `argv`: see end_not_awaited. A run let finish on
// a cancel keeps its wait.
rt::spawn_options stop_options(const std::vector<std::string>& argv, rt::spawn_options opts) {
    opts.stop_without_waiting = opts.finish_on_cancel_ms == 0 && end_not_awaited(argv);
    return opts;
}

// `argv` with standard input inherited (or /dev/null) and both output streams
// in pipes. Raises when the program cannot be started.
rt::child_process spawn_piped(const std::vector<std::string>& argv, rt::stdio_mode input,
                              rt::spawn_options opts) {
    rt::pipe_options pipes;
    pipes.in = input;
    pipes.out = rt::stdio_mode::pipe;
    pipes.err = rt::stdio_mode::pipe;
    pipes.pipe_bytes = kRelayPipeBytes;
    return rt::spawn(argv, pipes, stop_options(argv, std::move(opts)));
}

// Relays both output streams of the child side by side (a child filling one
// pipe never blocks on the other) and answers its status. Raises when a read
// or the wait fails or a sink raises; the child is stopped and reaped on
// every road.
rt::task<int> relay_child(rt::child_process& child, const OutputSinks& sinks,
                          const std::string* feed) {
    int code = 0;
    rt::task_group group;
    if (feed) {
        // The input goes in beside the reads, so a child that answers before
        // it has read everything never blocks on a full output pipe. A child
        // that ends without reading it all is not a failure of ours: its
        // status tells.
        group.spawn([&child, feed]() -> rt::task<void> {
            try {
                co_await child.in().write_all(*feed);
            } catch (...) {
                // Cut short: the child sees the end of its input at once,
                // so one let finish on a cancel never waits for the rest.
                child.in().close();
                rt::rethrow_if_cancelled();
            }
            child.in().close();
        });
    }
    group.spawn([&]() -> rt::task<void> { co_await relay_pipe(child.out(), sinks.out, sinks.out_rest, child); });
    group.spawn([&]() -> rt::task<void> { co_await relay_pipe(child.err(), sinks.err, sinks.err_rest, child); });
    rt::task_group after_end;
    group.spawn([&]() -> rt::task<void> {
        code = co_await child.wait();
        after_end.spawn([&]() -> rt::task<void> {
            co_await rt::sleep_ms(kPipesAfterEndMs);
            group.cancel();
        });
    });
    co_await group.join();
    after_end.cancel();
    co_await after_end.join();
    co_return code;
}

// Runs `argv` with both output streams held whole. With `limit_ms`, a child
// still running after it is killed and `timed_out` set (the output read so
// far is kept). Raises as spawn_piped and relay_child do.
rt::task<CommandOutput> run_captured(std::vector<std::string> argv,
                                     rt::stdio_mode input, std::optional<int64_t> limit_ms, bool* timed_out,
                                     rt::spawn_options opts, const std::string* feed,
                                     const std::function<bool(std::string_view)>* answered,
                                     const StepClientSeen* seen, bool engine_client) {
    rt::child_process child = spawn_piped(argv, feed ? rt::stdio_mode::pipe : input, std::move(opts));
    std::optional<QuietWatch> quiet;
    if (engine_client) quiet.emplace(std::vector<int>{child.pid()});
    // Told before the end is awaited: the output waits in the pipes meanwhile.
    if (seen && *seen) co_await (*seen)(child.pid());
    CommandOutput result;
    OutputSinks hold{append_to(result.out), append_to(result.err), {}, {}};
    if (answered) {
        // The answer is whole once its output says so: the client that
        // still has not ended a while later is not waited for.
        rt::task_group work;
        rt::task_group watch;
        bool kept = false;
        watch.spawn([&]() -> rt::task<void> {
            while (!(*answered)(result.out)) co_await rt::sleep_ms(kAnswerLookMs);
            co_await rt::sleep_ms(kClientAfterAnswerMs);
            kept = true;
            child.signal(SIGKILL);
        });
        work.spawn([&]() -> rt::task<void> {
            result.code = co_await relay_child(child, hold, feed);
            watch.cancel();
        });
        co_await work.join();
        co_await watch.join();
        if (kept) result.code = 0;
        co_return result;
    }
    if (!limit_ms) {
        result.code = co_await relay_child(child, hold, feed);
        co_return result;
    }
    rt::task_group work;
    rt::task_group clock;
    bool expired = false;
    int64_t ms = *limit_ms;
    clock.spawn([&child, &work, &expired, ms]() -> rt::task<void> {
        co_await rt::sleep_ms(ms);
        expired = true;
        child.signal(SIGKILL);
        // A process the engine left behind may hold the pipes open: the
        // reads end here too.
        work.cancel();
    });
    work.spawn([&]() -> rt::task<void> {
        result.code = co_await relay_child(child, hold, feed);
        clock.cancel();
    });
    co_await work.join();
    co_await clock.join();
    if (timed_out) *timed_out = expired;
    co_return result;
}

// The engine program for a run, once the boxes the call names have passed
// the gate.
rt::task<std::string> engine_for_run() {
    co_await run_box_gate();
    co_return co_await container_runtime();
}

std::vector<std::string> with_program(std::string program, std::vector<std::string> args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(std::move(program));
    for (auto& a : args) argv.push_back(std::move(a));
    return argv;
}

std::string engine_missing(const std::string& engine) {
    return "could not run the " + engine + " CLI; is it installed?";
}

}  // namespace runner_parts

using namespace runner_parts;

std::string CommandOutput::stdout_text() const { return decode(out, strict); }
std::string CommandOutput::stderr_text() const { return decode(err, strict); }
std::string CommandOutput::stderr_trimmed() const { return trim_space(stderr_text()); }
std::string CommandOutput::failure_reason() const {
    std::string said = stderr_trimmed();
    if (!said.empty()) return said;
    if (code < 0) return "ended by signal " + std::to_string(-code);
    return "exit status " + std::to_string(code);
}

void set_engine_time_limit(std::optional<int64_t> limit_ms) { g_engine_time_limit_ms = limit_ms; }

namespace runner_parts {

rt::task<CommandOutput> capture_engine(std::vector<std::string> args, rt::stdio_mode input,
                                       rt::spawn_options opts, const std::string* feed,
                                       const StepClientSeen* seen, Silence silence) {
    std::string engine = co_await engine_for_run();
    std::vector<std::string> argv = with_program(engine, std::move(args));
    // A step whose client the caller names first: the client waits for a
    // word on its input, given once the caller has named it, and ends doing
    // nothing when the input ends first (the tool was killed meanwhile). So
    // no client ever acts that its change's intent does not name. The
    // shell's `read` takes its line byte by byte from a pipe, so input fed
    // after the word reaches the client whole.
    std::string go = "go\n";
    if (seen) {
        argv.insert(argv.begin(), {"/bin/sh", "-c", "IFS= read -r go && [ \"$go\" = go ] && exec \"$@\"", "sh"});
        if (feed) go += *feed;
        feed = &go;
    }
    std::optional<int64_t> limit = g_engine_time_limit_ms;
    bool timed_out = false;
    try {
        CommandOutput result =
            co_await run_captured(std::move(argv), input, limit, &timed_out, std::move(opts), feed, nullptr, seen,
                                  silence == Silence::engine);
        // docker's line about an exec that could not start is its error.
        if (!timed_out && engine == "docker" && result.code != 0 && is_engine_line(result.out)) {
            result.err = std::move(result.out) + result.err;
            result.out.clear();
        }
        if (!timed_out) co_return result;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (timed_out)
        throw EngineTimedOut("the " + engine + " CLI did not answer within " +
                             std::to_string(*limit / 1000) + " s");
    CommandOutput failed;
    failed.code = 127;
    failed.err = engine_missing(engine);
    co_return failed;
}

}  // namespace runner_parts

rt::task<CommandOutput> docker_capture(std::vector<std::string> args) {
    co_return co_await capture_engine(std::move(args), rt::stdio_mode::inherit, {});
}

rt::task<CommandOutput> docker_capture_to_end(std::vector<std::string> args) {
    rt::spawn_options opts;
    opts.finish_on_cancel_ms = kFinishOnCancelMs;
    co_return co_await capture_engine(std::move(args), rt::stdio_mode::null, std::move(opts));
}

rt::task<CommandOutput> docker_capture_step(std::vector<std::string> args, bool to_end, StepClientSeen seen) {
    rt::spawn_options opts;
    if (to_end) opts.finish_on_cancel_ms = kFinishOnCancelMs;
    co_return co_await capture_engine(std::move(args), rt::stdio_mode::null, std::move(opts), nullptr, &seen);
}

namespace {

// Two programs joined by a pipe through us: see docker_relay. `missing` is
// the error text when either cannot be started.
rt::task<CommandOutput> relay_pair(std::vector<std::string> from, std::vector<std::string> to,
                                   std::function<std::string(std::string_view)> filter, std::string missing) {
    CommandOutput result;
    try {
        rt::pipe_options out_only{rt::stdio_mode::null, rt::stdio_mode::pipe, rt::stdio_mode::pipe};
        rt::pipe_options in_too{rt::stdio_mode::pipe, rt::stdio_mode::pipe, rt::stdio_mode::pipe};
        rt::child_process source = rt::spawn(from, out_only, stop_options(from));
        rt::child_process sink = rt::spawn(to, in_too, stop_options(to));
        QuietWatch quiet({source.pid(), sink.pid()});
        CommandOutput first, second;
        std::string stopped;  // why the filter stopped the stream
        rt::task_group group;
        group.spawn([&]() -> rt::task<void> {
            try {
                for (;;) {
                    std::string chunk = co_await source.out().read_some();
                    if (chunk.empty()) break;
                    std::string passed;
                    try {
                        passed = filter(chunk);
                    } catch (const std::exception& e) {
                        stopped = e.what();
                    }
                    if (!stopped.empty()) {
                        // Neither side goes on: the sink must not take what
                        // was refused as a stream cut short but whole.
                        source.signal(SIGTERM);
                        sink.signal(SIGTERM);
                        break;
                    }
                    if (!passed.empty()) co_await sink.in().write_all(passed);
                }
            } catch (...) {
                // A reader that went away has its own exit status to tell.
                rt::rethrow_if_cancelled();
            }
            // Either end closed ends the other: the source stops on a broken
            // pipe, the sink sees the end of its input.
            source.out().close();
            sink.in().close();
        });
        group.spawn([&]() -> rt::task<void> { first.err = co_await source.err().read_all(); });
        group.spawn([&]() -> rt::task<void> { second.out = co_await sink.out().read_all(); });
        group.spawn([&]() -> rt::task<void> { second.err = co_await sink.err().read_all(); });
        group.spawn([&]() -> rt::task<void> { first.code = co_await source.wait(); });
        group.spawn([&]() -> rt::task<void> { second.code = co_await sink.wait(); });
        co_await group.join();
        if (!stopped.empty()) {
            CommandOutput refused;
            refused.code = 1;
            refused.err = std::move(stopped);
            co_return refused;
        }
        co_return first.code != 0 ? first : second;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    result.code = 127;
    result.err = std::move(missing);
    co_return result;
}

}  // namespace

rt::task<CommandOutput> docker_relay(std::vector<std::string> from, std::vector<std::string> to,
                                     std::function<std::string(std::string_view)> filter) {
    std::string engine = co_await engine_for_run();
    co_return co_await relay_pair(with_program(engine, std::move(from)), with_program(engine, std::move(to)),
                                  std::move(filter), "could not run the " + engine + " CLI; is it installed?");
}

rt::task<CommandOutput> relay_with_engine(std::vector<std::string> local, std::vector<std::string> engine_args,
                                          bool engine_first, std::function<std::string(std::string_view)> filter) {
    std::string engine = co_await engine_for_run();
    std::string missing = "could not run " + (local.empty() ? std::string() : local[0]) + " and the " + engine + " CLI";
    std::vector<std::string> engine_argv = with_program(engine, std::move(engine_args));
    if (!filter) filter = [](std::string_view chunk) { return std::string(chunk); };
    if (engine_first)
        co_return co_await relay_pair(std::move(engine_argv), std::move(local), std::move(filter), std::move(missing));
    co_return co_await relay_pair(std::move(local), std::move(engine_argv), std::move(filter), std::move(missing));
}

rt::task<int> docker_inherit(std::vector<std::string> args, Silence silence) {
    std::string engine = co_await engine_for_run();
    std::vector<std::string> argv = with_program(engine, std::move(args));
    int code = 127;
    try {
        rt::child_process child = rt::spawn(argv, {}, stop_options(argv));
        std::optional<QuietWatch> quiet;
        if (silence == Silence::engine) quiet.emplace(std::vector<int>{child.pid()});
        code = co_await child.wait();
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return code;
}

// Kept apart from docker_inherit on purpose: a shared coroutine taking its
// pipe options by value as a temporary is freed twice by g++ 12.
rt::task<int> docker_inherit_to_stderr(std::vector<std::string> args, Silence silence) {
    std::string engine = co_await engine_for_run();
    std::vector<std::string> argv = with_program(engine, std::move(args));
    int code = 127;
    try {
        // The tool's standard error itself, no copy: the engine sees the
        // terminal (and shows its own progress display), and a closed
        // standard error is the engine's business, not a failed pull.
        rt::pipe_options pipes;
        pipes.out = rt::stdio_mode::to_stderr;
        rt::child_process child = rt::spawn(argv, pipes, stop_options(argv));
        std::optional<QuietWatch> quiet;
        if (silence == Silence::engine) quiet.emplace(std::vector<int>{child.pid()});
        code = co_await child.wait();
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return code;
}

rt::task<CommandOutput> capture_command(std::string program, std::vector<std::string> args,
                                        bool null_input) {
    std::vector<std::string> argv = with_program(program, std::move(args));
    CommandOutput result;
    try {
        result = co_await run_captured(std::move(argv), null_input ? rt::stdio_mode::null : rt::stdio_mode::inherit);
    } catch (...) {
        rt::rethrow_if_cancelled();
        result = CommandOutput{};
        result.code = 127;
        result.err = program + " could not be started";
    }
    result.strict = true;
    co_return result;
}

}  // namespace tavrin
