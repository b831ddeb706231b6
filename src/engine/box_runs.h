// Runs in a box that the tool ends itself when their reader or user goes
// away: the mark they carry and the ending of them.
#pragma once

#include "runtime/rt.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// A run in the box that must end when its reader or user goes away: the
// engine keeps a program running when its client is gone. It carries a
// token of hex digits in its environment: its shell text begins with
// box_run_mark(token), which passes the token to the programs it starts
// (one that takes the shell's place with `exec`), or box_run_command(token,
// command) starts the command with the token already in its environment (a
// shell that goes on running programs of its own). Once the run has told its
// pid, that pid ends it; the token finds every process of it.
std::string box_run_mark(std::string_view token);
std::vector<std::string> box_run_command(std::string_view token, std::vector<std::string> command);
// Ends such a run: by `pid` when it is known, else by the token. Interrupted,
// the tool must end at once, so the end is left to an engine run of its own
// that the tool does not wait for (`engine` is the engine program, named
// before: once cancelled, nothing can be awaited).
rt::task<void> end_box_run(const std::string& engine, const std::string& box, const std::string& pid,
                           const std::string& token, bool interrupted);
// The shell text that ends the processes carrying a token (`sh -c TEXT sh
// TOKEN LOOKS`): it looks up to LOOKS times, 200 ms apart, and ends with the
// first look that found one (exposed for tests).
std::string_view end_by_token_script();
// Such a run's first line "<pid> <letter>" taken apart, the letter one of
// `letters`; none when the line is not one (a message of the engine's own).
std::optional<std::pair<std::string, char>> box_run_header(std::string_view line, std::string_view letters);

}  // namespace tavrin
