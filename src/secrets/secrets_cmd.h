// The `secrets` command: set, ls, rm, select, show and push.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <string>

namespace tavrin {

// Positional 0 is the subcommand; the only flag of its own is the bool "yes".
rt::task<void> cmd_secrets(const Args& args);

// One secret value from standard input: the first line of a pipe, or a line
// typed at a prompt on standard error with terminal echo off (echo is back on
// whichever way the read ends, an interrupt included). `name` serves only in
// the prompt. Raises Failed(1) for no input or an empty line.
rt::task<std::string> secret_value_from_stdin(std::string name);

}  // namespace tavrin
