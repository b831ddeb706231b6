// Running one command inside an existing box: the argument vector every
// in-box command is built with, and the exec command (captured or streamed,
// recorded in the box's history).
#pragma once

#include "cli/args.h"
#include "engine/engine.h"
#include "runtime/rt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The longest --timeout: the in-box `timeout` wrapper keeps a command from
// holding its box (and the caller) for longer than this.
inline constexpr int64_t kMaxExecTimeoutSecs = 600;

// The vector to run inside a box: "timeout -k 5 <N>s" in front when a time
// limit is given; then one word W is a command line for the login shell
// (`shell -lc W`), while several words run directly, without a shell.
std::vector<std::string> exec_argv(const std::vector<std::string>& words,
                                   std::optional<int64_t> timeout_secs, std::string_view shell);

// The --env values in the order given: a name given twice keeps its first
// place and takes the last value. Usage errors for a value that is no
// NAME=VALUE or a name that cannot be an environment variable.
EnvPairs parse_exec_env(const std::vector<std::string>& values);

// The --timeout value: whole seconds from 1 to 600, a bare number counting
// as seconds. Usage errors otherwise.
int64_t parse_exec_timeout(std::string_view text);

// The status a time-limited command reports: 124, or 137/143 from the kill
// that ends an overrun, all mean the limit ended it.
int32_t exec_status_after_timeout(int32_t status, bool limited);

// What a history entry keeps of a captured stream: its decoded text, cut to
// the history's limit. Only a prefix is decoded, so a huge output is never
// copied whole just to be cut.
std::string history_text(std::string_view raw);

// `exec BOX [flags] -- CMD...`. Ends the process with the command's status
// (after printing its output and recording it); raises CliError before the
// command runs.
rt::task<void> cmd_exec(Args args);

}  // namespace tavrin
