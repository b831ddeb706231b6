#include "engine/engine.h"

#include "cli/output.h"
#include "cli/text.h"
#include "engine/owner_gate.h"
#include "runtime/failure.h"
#include "runtime/utf8.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include <unistd.h>

namespace tavrin {

namespace {

std::string decode(const std::string& bytes, bool strict) {
    if (strict) return rt::utf8::valid(bytes) ? bytes : std::string();
    return rt::utf8::lossy(bytes);
}

// The limit every captured engine command gets while one is set.
std::optional<int64_t> g_engine_time_limit_ms;

// Who is told of an engine client that stays silent: see tell_quiet_engine.
struct QuietNotice {
    std::string command;
    int64_t after_ms = 0;
};
std::optional<QuietNotice> g_quiet_notice;

// Says so once each time the clients `pids` (with their children) have read
// and written nothing for the notice's span; ends when they are gone.
rt::task<void> tell_while_quiet(std::vector<int> pids, QuietNotice notice) {
    using clock = std::chrono::steady_clock;
    const int64_t look_ms = std::clamp<int64_t>(notice.after_ms / 5, 200, 5000);
    auto measure = [&pids] { return rt::tree_io_bytes(pids); };
    // Most clients end before the first look: they cost nothing.
    co_await rt::sleep_ms(look_ms);
    std::optional<uint64_t> last = measure();
    clock::time_point since = clock::now();
    bool told = false;
    while (last) {
        co_await rt::sleep_ms(look_ms);
        std::optional<uint64_t> now = measure();
        if (now != last) {
            last = now;
            since = clock::now();
            told = false;
            continue;
        }
        const int64_t quiet_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since).count();
        if (told || quiet_ms < notice.after_ms) continue;
        told = true;
        const std::string engine = co_await container_runtime();
        co_await warn_line("tavrin: " + notice.command + " is still waiting: " + engine + " has not answered for " +
                           std::to_string(quiet_ms / 1000) + " s");
    }
}

// Watches engine clients for silence (when asked: tell_quiet_engine) for as
// long as it lives.
class QuietWatch {
public:
    explicit QuietWatch(std::vector<int> pids) {
        if (!g_quiet_notice) return;
        watch_.spawn([pids = std::move(pids), notice = *g_quiet_notice]() -> rt::task<void> {
            co_await tell_while_quiet(pids, notice);
        });
    }

private:
    rt::task_group watch_;  // cancelled when it goes
};

// An engine relaying a large output writes faster than reads of a default
// pipe keep up with: each side would wake the other every 64 KiB. A larger
// pipe, and reads to match, wake them less often; the memory held stays one
// piece.
constexpr int kRelayPipeBytes = 1 << 20;
constexpr size_t kRelayPieceBytes = 256 * 1024;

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

// The options of a run of `argv`: see end_not_awaited. A run let finish on
// a cancel keeps its wait.
rt::spawn_options stop_options(const std::vector<std::string>& argv, rt::spawn_options opts = {}) {
    opts.stop_without_waiting = opts.finish_on_cancel_ms == 0 && end_not_awaited(argv);
    return opts;
}

// `argv` with standard input inherited (or /dev/null) and both output streams
// in pipes. Raises when the program cannot be started.
rt::child_process spawn_piped(const std::vector<std::string>& argv, rt::stdio_mode input,
                              rt::spawn_options opts = {}) {
    rt::pipe_options pipes;
    pipes.in = input;
    pipes.out = rt::stdio_mode::pipe;
    pipes.err = rt::stdio_mode::pipe;
    pipes.pipe_bytes = kRelayPipeBytes;
    return rt::spawn(argv, pipes, stop_options(argv, std::move(opts)));
}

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

// Relays both output streams of the child side by side (a child filling one
// pipe never blocks on the other) and answers its status. Raises when a read
// or the wait fails or a sink raises; the child is stopped and reaped on
// every road.
rt::task<int> relay_child(rt::child_process& child, const OutputSinks& sinks,
                          const std::string* feed = nullptr) {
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

OutputSink append_to(std::string& bytes) {
    return [&bytes](std::string_view piece) -> rt::task<void> {
        bytes.append(piece);
        co_return;
    };
}

// Runs `argv` with both output streams held whole. With `limit_ms`, a child
// still running after it is killed and `timed_out` set (the output read so
// far is kept). Raises as spawn_piped and relay_child do.
rt::task<CommandOutput> run_captured(std::vector<std::string> argv,
                                     rt::stdio_mode input = rt::stdio_mode::inherit,
                                     std::optional<int64_t> limit_ms = std::nullopt,
                                     bool* timed_out = nullptr, rt::spawn_options opts = {},
                                     const std::string* feed = nullptr,
                                     const std::function<bool(std::string_view)>* answered = nullptr,
                                     const StepClientSeen* seen = nullptr, bool engine_client = false) {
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

// Decodes each word from its escaped form, then runs the decoded command in
// place of the shell. printf's "%b" turns "\0NNN" back into the byte; the "x"
// keeps trailing newlines from the command substitution.
constexpr const char* kDecodeWordsScript =
    "for a do v=$(printf '%bx' \"$a\"); set -- \"$@\" \"${v%x}\"; shift; done; exec \"$@\"";

std::vector<std::string> exec_args(const std::string& box, std::vector<std::string> command,
                                   const std::optional<std::string>& workdir, const EnvPairs& env,
                                   bool interactive, bool terminal) {
    std::vector<std::string> args{"exec"};
    if (interactive) args.push_back("-i");
    if (terminal) args.push_back("-t");
    args.push_back("-w");
    args.push_back(workdir ? *workdir : "/data/home");
    for (const auto& [name, value] : env) {
        args.push_back("-e");
        args.push_back(name + "=" + value);
    }
    args.push_back(container_name(box));
    for (auto& word : box_command_words(std::move(command))) args.push_back(std::move(word));
    return args;
}

std::vector<std::string> plain_exec_args(const std::string& box, std::vector<std::string> command) {
    std::vector<std::string> args{"exec", container_name(box)};
    for (auto& word : box_command_words(std::move(command))) args.push_back(std::move(word));
    return args;
}

std::string engine_missing(const std::string& engine) {
    return "could not run the " + engine + " CLI; is it installed?";
}

// docker's exec writes why the command could not start on the command's
// standard output, as one line, and ends with a failing status: "OCI runtime
// exec failed: ..." when the process could not be made, "cannot exec in a
// stopped state: unknown" (or paused) when the container stopped or was
// paused under it. Those words are the engine's, never the command's.
constexpr std::string_view kDockerExecFailures[] = {"OCI runtime ", "cannot exec in a "};
constexpr size_t kEngineLineLimit = 64 * 1024;

// Whether output that began so may still be such a line.
bool may_be_engine_line(std::string_view out) {
    if (out.size() > kEngineLineLimit) return false;
    size_t nl = out.find('\n');
    if (nl != std::string_view::npos && nl != out.size() - 1) return false;
    for (std::string_view start : kDockerExecFailures) {
        if (out.size() < start.size() ? start.starts_with(out) : out.starts_with(start)) return true;
    }
    return false;
}

bool is_engine_line(std::string_view out) {
    if (!may_be_engine_line(out)) return false;
    for (std::string_view start : kDockerExecFailures)
        if (out.starts_with(start)) return true;
    return false;
}

// The start of a relayed standard output, held while it may be the engine's
// line; what it turns out to be goes on once that is known.
struct HeldStart {
    std::string bytes;
    bool decided = false;
};

// The sinks that hold the start (built outside a coroutine: see the note on
// lambdas in the lifecycle commands).
OutputSinks holding_start(const OutputSinks& sinks, HeldStart* held) {
    OutputSinks held_sinks = sinks;
    OutputSink out = sinks.out;
    held_sinks.out = [held, out](std::string_view piece) -> rt::task<void> {
        if (held->decided) {
            co_await out(piece);
            co_return;
        }
        held->bytes.append(piece);
        if (may_be_engine_line(held->bytes)) co_return;
        held->decided = true;
        std::string bytes = std::move(held->bytes);
        held->bytes.clear();
        co_await out(bytes);
    };
    if (sinks.out_rest) {
        OutputRest rest = sinks.out_rest;
        held_sinks.out_rest = [held, rest](rt::stream& from) -> rt::task<bool> {
            if (!held->decided) co_return false;
            co_return co_await rest(from);
        };
    }
    return held_sinks;
}

// The engine with `args`, its output relayed. Only a start that fails is the
// engine's absence (127 and its message on the error sink); a sink's error is
// the caller's and passes on. docker's own line about an exec that could not
// start goes to the error sink.
rt::task<int> docker_relay(std::vector<std::string> args, const OutputSinks& sinks) {
    std::string engine = co_await engine_for_run();
    std::vector<std::string> argv = with_program(engine, std::move(args));
    rt::child_process child;
    bool started = true;
    try {
        child = spawn_piped(argv, rt::stdio_mode::inherit);
    } catch (...) {
        rt::rethrow_if_cancelled();
        started = false;
    }
    if (!started) {
        co_await sinks.err(engine_missing(engine));
        co_return 127;
    }
    if (engine != "docker") co_return co_await relay_child(child, sinks);
    HeldStart held;
    int code = co_await relay_child(child, holding_start(sinks, &held));
    if (!held.decided && !held.bytes.empty()) {
        if (code != 0 && is_engine_line(held.bytes))
            co_await sinks.err(held.bytes);
        else
            co_await sinks.out(held.bytes);
    }
    co_return code;
}

}  // namespace

std::vector<std::string> box_command_words(std::vector<std::string> command) {
    bool all_text = std::all_of(command.begin(), command.end(),
                                [](const std::string& w) { return rt::utf8::valid(w); });
    if (all_text) return command;
    std::vector<std::string> words{"sh", "-c", kDecodeWordsScript, "sh"};
    words.reserve(command.size() + words.size());
    for (const std::string& w : command) {
        std::string escaped;
        escaped.reserve(w.size());
        for (unsigned char c : w) {
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                escaped.push_back(static_cast<char>(c));
                continue;
            }
            const char octal[] = {'\\', '0', static_cast<char>('0' + (c >> 6)),
                                  static_cast<char>('0' + ((c >> 3) & 7)),
                                  static_cast<char>('0' + (c & 7))};
            escaped.append(octal, sizeof octal);
        }
        words.push_back(std::move(escaped));
    }
    return words;
}

std::string CommandOutput::stdout_text() const { return decode(out, strict); }
std::string CommandOutput::stderr_text() const { return decode(err, strict); }
std::string CommandOutput::stderr_trimmed() const { return trim_space(stderr_text()); }
std::string CommandOutput::failure_reason() const {
    std::string said = stderr_trimmed();
    if (!said.empty()) return said;
    if (code < 0) return "ended by signal " + std::to_string(-code);
    return "exit status " + std::to_string(code);
}

std::string choose_runtime(const std::optional<std::string>& env_value,
                           const std::function<bool(const std::string&)>& exists) {
    if (env_value) {
        std::string word = trim_space(*env_value);
        if (word == "docker" || word == "podman") return word;
    }
    for (const char* path : {"/usr/bin/docker", "/usr/local/bin/docker", "/bin/docker",
                             "/snap/bin/docker"})
        if (exists(path)) return "docker";
    for (const char* path : {"/usr/bin/podman", "/usr/local/bin/podman", "/bin/podman"})
        if (exists(path)) return "podman";
    return "docker";
}

rt::task<std::string> container_runtime() {
    std::optional<std::string> env_value = rt::get_env("TAVRIN_RUNTIME");
    if (env_value) {
        std::string word = trim_space(*env_value);
        if (word == "docker" || word == "podman") co_return word;
    }
    // Probed anew on every engine command: an engine installed or removed
    // meanwhile counts from the next command on.
    std::string probed = co_await rt::blocking([] {
        return choose_runtime(std::nullopt, [](const std::string& path) {
            std::error_code ec;
            return std::filesystem::exists(path, ec);
        });
    });
    co_return probed;
}

std::string container_name(std::string_view box) { return "tavrin-" + std::string(box); }

void set_engine_time_limit(std::optional<int64_t> limit_ms) { g_engine_time_limit_ms = limit_ms; }

void tell_quiet_engine(std::string command, int64_t after_ms) {
    g_quiet_notice = QuietNotice{std::move(command), after_ms};
}

namespace {

rt::task<CommandOutput> capture_engine(std::vector<std::string> args, rt::stdio_mode input,
                                       rt::spawn_options opts, const std::string* feed = nullptr,
                                       const StepClientSeen* seen = nullptr) {
    std::string engine = co_await engine_for_run();
    std::vector<std::string> argv = with_program(engine, std::move(args));
    // A step whose client the caller names first: the client waits for a
    // word on its input, given once the caller has named it, and ends doing
    // nothing when the input ends first (the tool was killed meanwhile). So
    // no client ever acts that its change's intent does not name.
    const std::string go = "go\n";
    if (seen) {
        argv.insert(argv.begin(), {"/bin/sh", "-c", "IFS= read -r go && [ \"$go\" = go ] && exec \"$@\"", "sh"});
        feed = &go;
    }
    std::optional<int64_t> limit = g_engine_time_limit_ms;
    bool timed_out = false;
    try {
        CommandOutput result =
            co_await run_captured(std::move(argv), input, limit, &timed_out, std::move(opts), feed, nullptr, seen, true);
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

}  // namespace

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

rt::task<int> docker_inherit(std::vector<std::string> args) {
    std::string engine = co_await engine_for_run();
    std::vector<std::string> argv = with_program(engine, std::move(args));
    try {
        rt::spawn_options opts = stop_options(argv);
        co_return co_await rt::run_inherit(std::move(argv), std::move(opts));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return 127;
}

rt::task<int> docker_inherit_to_stderr(std::vector<std::string> args) {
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

rt::task<int> exec_in_box(std::string box, std::vector<std::string> command,
                          std::optional<std::string> workdir, EnvPairs env, bool interactive,
                          bool terminal) {
    std::vector<std::string> args =
        exec_args(box, std::move(command), workdir, env, interactive, terminal);
    co_return co_await docker_inherit(std::move(args));
}

rt::task<int> exec_in_box_to_stderr(std::string box, std::vector<std::string> command,
                                    std::optional<std::string> workdir) {
    std::vector<std::string> args = exec_args(box, std::move(command), workdir, {}, false, false);
    co_return co_await docker_inherit_to_stderr(std::move(args));
}

rt::task<CommandOutput> exec_in_box_capture_argv(std::string box, std::vector<std::string> command,
                                                 std::optional<std::string> workdir, EnvPairs env,
                                                 bool interactive) {
    std::vector<std::string> args =
        exec_args(box, std::move(command), workdir, env, interactive, false);
    co_return co_await docker_capture(std::move(args));
}

rt::task<CommandOutput> exec_in_box_capture(std::string box, std::vector<std::string> command) {
    co_return co_await docker_capture(plain_exec_args(box, std::move(command)));
}

rt::task<CommandOutput> exec_in_box_answer(std::string box, std::vector<std::string> command,
                                           std::function<bool(std::string_view)> answered) {
    std::string engine = co_await engine_for_run();
    std::vector<std::string> argv = with_program(engine, plain_exec_args(box, std::move(command)));
    CommandOutput result;
    try {
        co_return co_await run_captured(std::move(argv), rt::stdio_mode::inherit, std::nullopt, nullptr, {}, nullptr,
                                        &answered, nullptr, true);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    result.code = 127;
    result.err = engine_missing(engine);
    co_return result;
}

rt::task<CommandOutput> exec_in_box_capture_fed(std::string box, std::vector<std::string> command,
                                                std::string input, bool to_end) {
    std::vector<std::string> args = plain_exec_args(box, std::move(command));
    args.insert(args.begin() + 1, "-i");
    rt::spawn_options opts;
    if (to_end) opts.finish_on_cancel_ms = kFinishOnCancelMs;
    co_return co_await capture_engine(std::move(args), rt::stdio_mode::null, std::move(opts), &input);
}

rt::task<int> exec_in_box_relay_argv(std::string box, std::vector<std::string> command,
                                     std::optional<std::string> workdir, EnvPairs env,
                                     bool interactive, OutputSinks sinks) {
    std::vector<std::string> args =
        exec_args(box, std::move(command), workdir, env, interactive, false);
    co_return co_await docker_relay(std::move(args), sinks);
}

rt::task<int> exec_in_box_relay(std::string box, std::vector<std::string> command,
                                OutputSinks sinks) {
    co_return co_await docker_relay(plain_exec_args(box, std::move(command)), sinks);
}

rt::task<int> exec_in_box_output_direct(std::string box, std::vector<std::string> command, OutputSink err) {
    std::string engine = co_await engine_for_run();
    std::vector<std::string> argv = with_program(engine, plain_exec_args(box, std::move(command)));
    rt::child_process child;
    bool started = true;
    try {
        rt::pipe_options pipes;
        pipes.in = rt::stdio_mode::null;
        pipes.out = rt::stdio_mode::inherit;
        pipes.err = rt::stdio_mode::pipe;
        child = rt::spawn(argv, pipes, stop_options(argv));
    } catch (...) {
        rt::rethrow_if_cancelled();
        started = false;
    }
    if (!started) {
        co_await err(engine_missing(engine));
        co_return 127;
    }
    int code = 0;
    rt::task_group group;
    group.spawn([&]() -> rt::task<void> { co_await relay_pipe(child.err(), err, {}, child); });
    group.spawn([&]() -> rt::task<void> { code = co_await child.wait(); });
    co_await group.join();
    co_return code;
}

rt::task<CommandOutput> exec_in_box_to_file(std::string box, std::vector<std::string> command,
                                            std::string path) {
    std::string engine = co_await engine_for_run();
    std::vector<std::string> argv = with_program(engine, plain_exec_args(box, std::move(command)));
    CommandOutput result;
    try {
        rt::pipe_options pipes;
        pipes.in = rt::stdio_mode::null;
        pipes.out = rt::stdio_mode::to_file;
        pipes.path = std::move(path);
        pipes.err = rt::stdio_mode::pipe;
        rt::child_process child = rt::spawn(argv, pipes, stop_options(argv));
        QuietWatch quiet({child.pid()});
        rt::task_group group;
        group.spawn([&]() -> rt::task<void> { result.err = co_await child.err().read_all(); });
        group.spawn([&]() -> rt::task<void> { result.code = co_await child.wait(); });
        co_await group.join();
        co_return result;
    } catch (...) {
        rt::rethrow_if_cancelled();
        result = CommandOutput{};
        result.code = 127;
        result.err = rt::failure_text(std::current_exception());
    }
    co_return result;
}

rt::task<bool> docker_available() {
    std::vector<std::string> args{"info"};
    CommandOutput r = co_await docker_capture(std::move(args));
    co_return r.code == 0;
}

namespace {
// Long enough for podman's `info` on a busy machine (several seconds under
// load), short enough that a hung engine leaves the failure to be reported
// soon.
constexpr int64_t kOtherEngineProbeMs = 30000;
}  // namespace

rt::task<std::optional<std::string>> other_engine_answering(std::string chosen) {
    std::string other = chosen == "podman" ? "docker" : "podman";
    // A listing needs the service (docker's daemon, podman's storage or its
    // remote service) as `info` does, at a tenth of its cost: podman's `info`
    // asks the package manager for its helpers' versions, which on a busy
    // machine can outlast the probe's bound. The filter matches nothing, so
    // the answer stays small; `--latest` would be refused by a remote podman.
    std::vector<std::string> argv{other, "ps", "--quiet", "--filter", "label=tavrin.probe-matches-nothing"};
    bool timed_out = false;
    int code = 127;
    try {
        CommandOutput r = co_await run_captured(std::move(argv), rt::stdio_mode::null, kOtherEngineProbeMs, &timed_out);
        code = r.code;
    } catch (...) {
        // Not installed, or not startable: nothing to suggest.
        rt::rethrow_if_cancelled();
    }
    if (timed_out || code != 0) co_return std::nullopt;
    co_return other;
}

std::string other_engine_hint(const std::optional<std::string>& other) {
    if (!other) return "";
    return *other + " answers: export TAVRIN_RUNTIME=" + *other;
}

rt::task<std::string> runtime_unreachable_message() {
    std::string engine = co_await engine_for_run();
    std::optional<std::string> other = co_await other_engine_answering(engine);
    if (!other) co_return "the container runtime is not reachable; run `tavrin doctor`";
    co_return "the container runtime is not reachable; " + other_engine_hint(other);
}

std::string engine_info_trouble(std::string_view out, std::string_view err) {
    std::string said = trim_space(err);
    std::string first = trim_space(std::string_view(said).substr(0, said.find('\n')));
    if (!first.empty() && first != "errors pretty printing info") return first;
    // docker with a client configuration reports the server's trouble among
    // its report on standard output, and only that it could not print it on
    // standard error.
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string line = trim_space(out.substr(at, end == std::string_view::npos ? out.npos : end - at));
        if (line.starts_with("ERROR: ")) return trim_space(std::string_view(line).substr(7));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return first;
}

rt::task<std::string> engine_silent_message() {
    std::string engine = co_await engine_for_run();
    // What the engine itself says when asked directly (docker's "Cannot
    // connect to the Docker daemon at ..."), the line that names the
    // trouble; none when it answers now or cannot be started at all.
    std::string said;
    std::vector<std::string> argv{engine, "info"};
    bool timed_out = false;
    try {
        CommandOutput r = co_await run_captured(std::move(argv), rt::stdio_mode::null, kOtherEngineProbeMs,
                                                &timed_out);
        if (timed_out) {
            said = engine + " info gave no answer within " + std::to_string(kOtherEngineProbeMs / 1000) + " s";
        } else if (r.code != 0) {
            said = engine_info_trouble(r.stdout_text(), r.stderr_text());
        }
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    std::optional<std::string> other = co_await other_engine_answering(engine);
    std::string text = "the container runtime is not answering";
    if (!said.empty()) text += " (" + said + ")";
    co_return text + "; " + (other ? other_engine_hint(other) : "check it with `tavrin doctor`");
}

rt::task<bool> runtime_rootless() {
    std::string engine = co_await engine_for_run();
    if (engine != "podman") co_return false;
    // podman run by root on this machine is rootful; "info" would say so at
    // the cost of several seconds of CPU (it asks the package manager). Only
    // a podman that may speak to a service elsewhere is asked.
    if (::geteuid() == 0 && !std::getenv("CONTAINER_HOST") && !std::getenv("CONTAINER_CONNECTION"))
        co_return false;
    std::vector<std::string> args{"info", "--format", "{{.Host.Security.Rootless}}"};
    CommandOutput r = co_await docker_capture(std::move(args));
    co_return r.code == 0 && trim_space(r.stdout_text()) == "true";
}

}  // namespace tavrin
