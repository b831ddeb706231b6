// The runners through which every engine command of the tool runs, and the
// captured run of any other program. No other code starts the engine.
#pragma once

#include "runtime/rt.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// The result of a captured run. The bytes are kept as the program wrote them
// and decoded only when asked, so a caller that relays output passes binary
// data through unchanged and no capture is ever held twice.
struct CommandOutput {
    // Exit status; minus the signal number when a signal ended the program;
    // 127 when it could not be started or the run failed. Not an error as such:
    // the caller tests it.
    int code = 0;
    std::string out;  // raw bytes of standard output
    std::string err;  // raw bytes of standard error
    // Decoding rule: false (engine output) replaces each invalid sequence with
    // U+FFFD; true (other programs) turns a stream that is not valid UTF-8
    // into the empty text as a whole.
    bool strict = false;

    std::string stdout_text() const;
    std::string stderr_text() const;
    // The standard error text without surrounding spaces, tabs, CR and LF: what
    // a caller quotes after a message of its own.
    std::string stderr_trimmed() const;
    // Why a run that failed failed, for the end of a message: the trimmed
    // standard error, or when that is empty "exit status N" ("ended by
    // signal N"), so a message never ends with nothing.
    std::string failure_reason() const;
};

// Where a relayed run's output goes, one piece at a time as the program writes
// it, so nothing of it is held beyond the piece in hand. A sink that raises
// ends the run: the program's pipes are closed (its next write fails, as in any
// pipeline whose reader quit) and it is stopped, then the error passes on.
using OutputSink = std::function<rt::task<void>(std::string_view)>;
// A sink may also take the rest of its stream itself, so that bytes it no
// longer needs to see go on without passing through the tool (out_rest).
// Asked before each piece: true once it has taken the stream to its end,
// false to be given the next piece. It fails as the sink does.
using OutputRest = std::function<rt::task<bool>(rt::stream&)>;
struct OutputSinks {
    OutputSink out;
    OutputSink err;
    OutputRest out_rest;  // none: every piece goes to the sink
    OutputRest err_rest;
};

// The first `limit` bytes of what passes through it; the rest is dropped.
// What a relaying caller keeps of a stream for a record or a message.
struct OutputPrefix {
    size_t limit = 0;
    std::string bytes;
    void keep(std::string_view piece) {
        if (bytes.size() < limit) bytes.append(piece.substr(0, limit - bytes.size()));
    }
    bool full() const { return bytes.size() >= limit; }
};

// Ordered name/value pairs, as passed with "-e NAME=VALUE" (insertion order kept).
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Raised by a captured engine command that ran past the time limit.
struct EngineTimedOut : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A time limit for every captured engine command that follows (none: no
// limit). A command that runs longer is killed and its caller gets
// EngineTimedOut instead of an answer. For a command that must never hang on
// a wedged engine (housekeeping from cron); interactive commands set none.
void set_engine_time_limit(std::optional<int64_t> limit_ms);

// Whose silence an engine client's is: the engine's, for a step of the
// tool (told of when it lasts: tell_quiet_engine), or that of the command it
// runs, a user's command in a box or a follow of output, whose pace is the
// command's or its reader's and is never told of.
enum class Silence { engine, command };

// From now on an engine client of this call whose silence is the engine's
// and that has sent and taken nothing (it and its children; a few bytes of
// its own idle wakes aside) for `after_ms`
// is told on standard error, once for each such stretch, as "tavrin:
// <command> is still waiting: <engine> has not answered for N s". The call
// goes on waiting (a slow engine is a wait, not a failure; the engine may be
// held by another client's request about the box), but never in silence.
// `after_ms` of zero or less tells nothing more.
void tell_quiet_engine(std::string command, int64_t after_ms);

// The span of whole seconds (at least one) that the setting `knob` names,
// in milliseconds; none when it is unset or not such a number.
std::optional<int64_t> quiet_span_ms(const std::string& knob);

// How long any command's engine client may be silent before the command says
// so: TAVRIN_ENGINE_QUIET (quiet_span_ms), else a minute.
int64_t engine_quiet_ms();

// Runs the engine with `args` after its name, standard input inherited, both
// output streams captured. A program that cannot be started gives code 127 and
// the stderr "could not run the <engine> CLI; is it installed?".
rt::task<CommandOutput> docker_capture(std::vector<std::string> args);

// As docker_capture (standard input /dev/null), for an engine command that
// makes or changes an image the caller must be able to account for: the
// engine runs in a session of its own, and when the command is cancelled it
// is let finish for up to kFinishOnCancelMs before the cancellation passes
// on, so the caller's clean-up knows what exists (docker's daemon would go on
// with a commit whose client was stopped, and make the image after the
// clean-up looked).
inline constexpr int64_t kFinishOnCancelMs = 60000;
rt::task<CommandOutput> docker_capture_to_end(std::vector<std::string> args);

// A step of a change that a later command may have to settle (a rename, a
// restore's swap): a tool killed outright leaves the engine's client
// running, and the engine may still carry the step out after the tool is
// gone; so the change's intent names the client (its process id), and
// whoever settles the change waits for its end before judging what the step
// did. `seen` is told the client's id once it runs, and the client acts
// only once `seen` has ended (a client whose tool is killed before that ends
// doing nothing). As docker_capture (standard input /dev/null), or
// docker_capture_to_end with `to_end`.
using StepClientSeen = std::function<rt::task<void>(int pid)>;
rt::task<CommandOutput> docker_capture_step(std::vector<std::string> args, bool to_end, StepClientSeen seen);

// Runs the engine twice at once, the first run's standard output passed
// through `filter`, chunk by chunk, into the second run's standard input (the
// first one's input is /dev/null). Answers the first run when it failed,
// else the second; 127 as docker_capture when either cannot start.
rt::task<CommandOutput> docker_relay(std::vector<std::string> from, std::vector<std::string> to,
                                     std::function<std::string(std::string_view)> filter);

// A program of this machine (found through PATH) and the engine (`engine_args`
// after its name) joined the same way: the engine's output into the program
// with `engine_first`, else the program's output into the engine; through
// `filter` when one is given. A filter that raises ends both programs at
// once, and the answer is status 1 with the raised text as its error.
rt::task<CommandOutput> relay_with_engine(std::vector<std::string> local, std::vector<std::string> engine_args,
                                          bool engine_first,
                                          std::function<std::string(std::string_view)> filter = {});

// Runs the engine on the tool's own standard streams and answers its exit
// status (minus N for a death by signal N; a caller that ends the process with
// it passes it through rt::exit_status_of). 127, silently, when it cannot start.
rt::task<int> docker_inherit(std::vector<std::string> args, Silence silence = Silence::engine);

// As docker_inherit, but the engine's standard output is the tool's standard
// error descriptor itself, so a JSON result on standard output stays the only
// document and a terminal user sees the engine's progress display.
rt::task<int> docker_inherit_to_stderr(std::vector<std::string> args, Silence silence = Silence::engine);

// Captured run of any other program (by name, through PATH), strictly decoded.
// A program that cannot be started gives 127 and "<program> could not be started".
// Standard input is ours, or /dev/null with `null_input` (so a program that
// reads it cannot swallow input meant for what follows us in a script).
rt::task<CommandOutput> capture_command(std::string program, std::vector<std::string> args,
                                        bool null_input = false);

}  // namespace tavrin
