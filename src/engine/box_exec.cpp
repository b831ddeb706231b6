#include "engine/box_exec.h"

#include "engine/engine.h"
#include "engine/quiet_watch.h"
#include "engine/runner_parts.h"
#include "runtime/failure.h"
#include "runtime/utf8.h"

#include <algorithm>
#include <utility>

namespace tavrin {

using namespace runner_parts;

namespace {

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
// start goes to the error sink. Its runs are the user's commands, follows and
// reads whose pace is their reader's: a silence of theirs is not told of.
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

rt::task<int> exec_in_box(std::string box, std::vector<std::string> command,
                          std::optional<std::string> workdir, EnvPairs env, bool interactive,
                          bool terminal) {
    std::vector<std::string> args =
        exec_args(box, std::move(command), workdir, env, interactive, terminal);
    co_return co_await docker_inherit(std::move(args), Silence::command);
}

rt::task<int> exec_in_box_to_stderr(std::string box, std::vector<std::string> command,
                                    std::optional<std::string> workdir) {
    std::vector<std::string> args = exec_args(box, std::move(command), workdir, {}, false, false);
    co_return co_await docker_inherit_to_stderr(std::move(args), Silence::command);
}

rt::task<CommandOutput> exec_in_box_capture_argv(std::string box, std::vector<std::string> command,
                                                 std::optional<std::string> workdir, EnvPairs env,
                                                 bool interactive) {
    std::vector<std::string> args =
        exec_args(box, std::move(command), workdir, env, interactive, false);
    co_return co_await capture_engine(std::move(args), rt::stdio_mode::inherit, {}, nullptr, nullptr, Silence::command);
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
                                                std::string input, bool to_end, const StepClientSeen* seen) {
    std::vector<std::string> args = plain_exec_args(box, std::move(command));
    args.insert(args.begin() + 1, "-i");
    rt::spawn_options opts;
    if (to_end) opts.finish_on_cancel_ms = kFinishOnCancelMs;
    co_return co_await capture_engine(std::move(args), rt::stdio_mode::null, std::move(opts), &input, seen);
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

namespace runner_parts {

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

}  // namespace runner_parts

}  // namespace tavrin
