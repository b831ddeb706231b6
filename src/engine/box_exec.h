// Commands run in a box through the engine's exec: the words as the box
// must get them, and the runs on the tool's streams, captured or relayed.
#pragma once

#include "engine/runners.h"
#include "runtime/rt.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The command words as the engine's exec must carry them so that the box gets
// them byte for byte. The engines hand exec words on as JSON text, which turns
// bytes that are not UTF-8 into U+FFFD; so a command holding such a word runs
// through "sh -c" with every word escaped in ASCII and decoded in the box.
// Commands of UTF-8 words are returned as they are.
std::vector<std::string> box_command_words(std::vector<std::string> command);

// The engine's exec of a command in a box, on the tool's standard streams:
// "exec", ["-i"], ["-t"], "-w", workdir (default /data/home), "-e" NAME=VALUE
// per pair, the container, the command words. `terminal` is for the
// interactive shell only. Answers the exit status as docker_inherit does.
rt::task<int> exec_in_box(std::string box, std::vector<std::string> command,
                          std::optional<std::string> workdir = std::nullopt, EnvPairs env = {},
                          bool interactive = false, bool terminal = false);

// As exec_in_box (not interactive, no environment), with the command's
// standard output on the tool's standard error: for output that must not mix
// with a JSON result on standard output.
rt::task<int> exec_in_box_to_stderr(std::string box, std::vector<std::string> command,
                                    std::optional<std::string> workdir);

// The same arguments (never "-t"), captured; with `interactive` the command
// reads the tool's standard input.
rt::task<CommandOutput> exec_in_box_capture_argv(std::string box,
                                                 std::vector<std::string> command,
                                                 std::optional<std::string> workdir = std::nullopt,
                                                 EnvPairs env = {}, bool interactive = false);

// "exec", the container, the command words: the image's working directory and
// the container's environment.
rt::task<CommandOutput> exec_in_box_capture(std::string box, std::vector<std::string> command);

// As exec_in_box_capture, for a command whose output tells when it is whole
// (`answered`): an engine client that has not ended 10 s after that is
// stopped, and the run answers status 0 with that output.
rt::task<CommandOutput> exec_in_box_answer(std::string box, std::vector<std::string> command,
                                           std::function<bool(std::string_view)> answered);

// As exec_in_box_capture, with "-i" and `input` as the command's standard
// input (then its end): for bytes the box must get without a file of the
// host, which a copy through the engine would need.
// With `to_end` the run is let finish when the command is cancelled, as
// docker_capture_to_end's is, so the caller's clean-up sees what it wrote;
// `seen`, when given, is told its client first, as docker_capture_step's.
rt::task<CommandOutput> exec_in_box_capture_fed(std::string box, std::vector<std::string> command,
                                                std::string input, bool to_end = false,
                                                const StepClientSeen* seen = nullptr);

// "exec", the container, the command words, with the command's standard
// output written to the host file `path` (made or emptied) and its standard
// error captured; standard input is /dev/null. A file that cannot be opened,
// or an engine that cannot start, gives 127 and the reason.
rt::task<CommandOutput> exec_in_box_to_file(std::string box, std::vector<std::string> command,
                                            std::string path);

// The same two runs with their output relayed to `sinks` as it comes instead of
// held: the exit status as the captures answer it. An engine program that
// cannot be started gives 127, its message passed to the error sink.
rt::task<int> exec_in_box_relay_argv(std::string box, std::vector<std::string> command,
                                     std::optional<std::string> workdir, EnvPairs env,
                                     bool interactive, OutputSinks sinks);
rt::task<int> exec_in_box_relay(std::string box, std::vector<std::string> command,
                                OutputSinks sinks);

// exec_in_box_relay's run with its standard output the tool's own: the
// engine writes there itself, so no byte of it passes through the tool (a
// large file costs what the engine's own exec costs). Only the error stream
// is relayed to `err`. A reader of our output that went away ends the
// engine by SIGPIPE: the status is then -SIGPIPE.
rt::task<int> exec_in_box_output_direct(std::string box, std::vector<std::string> command, OutputSink err);


}  // namespace tavrin
