// The pieces the engine room's runners are made of, shared by its own
// sources (the runners, the runs in a box, the probes of the engine); no code
// outside src/engine uses them.
#pragma once

#include "engine/runners.h"
#include "runtime/rt.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::runner_parts {

// The options of a run of `argv`: an interrupt ends the tool without waiting
// for the client of a run that nothing after it depends on (a look, a
// command in a box); any other run is waited for. A run let finish on a
// cancel keeps its wait.
rt::spawn_options stop_options(const std::vector<std::string>& argv, rt::spawn_options opts = {});

// `argv` with standard input inherited (or /dev/null) and both output streams
// in pipes. Raises when the program cannot be started.
rt::child_process spawn_piped(const std::vector<std::string>& argv, rt::stdio_mode input,
                              rt::spawn_options opts = {});

// One output pipe of a child to its sink, piece by piece, until end of file
// or until the sink took the rest itself. When the sink fails, both pipes
// are closed first, then the error passes on.
rt::task<void> relay_pipe(rt::stream& pipe, const OutputSink& sink, const OutputRest& rest,
                          rt::child_process& child);

// Relays both output streams of the child side by side (with `feed` as its
// standard input) and answers its status. Raises when a read or the wait
// fails or a sink raises; the child is stopped and reaped on every road.
rt::task<int> relay_child(rt::child_process& child, const OutputSinks& sinks, const std::string* feed = nullptr);

// Runs `argv` with both output streams held whole. With `limit_ms`, a child
// still running after it is killed and `timed_out` set (the output read so
// far is kept). With `answered`, a client that has not ended a while after
// its output says the answer is whole is stopped, and the run answers 0.
// `seen` is told the child's id before its end is awaited. An
// `engine_client` is watched for silence (see tell_quiet_engine). Raises as
// spawn_piped and relay_child do.
rt::task<CommandOutput> run_captured(std::vector<std::string> argv,
                                     rt::stdio_mode input = rt::stdio_mode::inherit,
                                     std::optional<int64_t> limit_ms = std::nullopt,
                                     bool* timed_out = nullptr, rt::spawn_options opts = {},
                                     const std::string* feed = nullptr,
                                     const std::function<bool(std::string_view)>* answered = nullptr,
                                     const StepClientSeen* seen = nullptr, bool engine_client = false);

// The engine program for a run, once the boxes the call names have passed
// the gate.
rt::task<std::string> engine_for_run();

// `program` followed by `args`.
std::vector<std::string> with_program(std::string program, std::vector<std::string> args);

// The error text of an engine program that could not be started.
std::string engine_missing(const std::string& engine);

// The engine with `args`, its output captured (standard input `input`, or
// `feed`), under the time limit when one is set (EngineTimedOut past it),
// watched for silence when it is the engine's. A step's client waits to act until `seen` is told its
// id. An engine that cannot start gives 127 and its message; docker's own
// line about an exec that could not start is moved to the error stream.
rt::task<CommandOutput> capture_engine(std::vector<std::string> args, rt::stdio_mode input,
                                       rt::spawn_options opts, const std::string* feed = nullptr,
                                       const StepClientSeen* seen = nullptr, Silence silence = Silence::engine);

// docker's exec writes why the command could not start ("OCI runtime exec
// failed: ...") on the command's standard output, as one line, and ends
// with a failing status. Whether output that began so may still be such a
// line, and whether it is one.
bool may_be_engine_line(std::string_view out);
bool is_engine_line(std::string_view out);

}  // namespace tavrin::runner_parts
