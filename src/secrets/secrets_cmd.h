// The `secrets` command: set, ls, rm, select, show and push.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <string>

namespace tavrin {

// Positional 0 is the subcommand; the only flag of its own is the bool "yes".
rt::task<void> cmd_secrets(const Args& args);

// One secret value from standard input: all of a pipe, or a line typed at a
// prompt on standard error with terminal echo off (echo is back on whichever
// way the read ends, an interrupt included), less the one line feed that ends
// it. `name` serves only in the prompt. Raises Failed(1) for no input, an
// empty value, and a value that is not one line of UTF-8 text (a line feed or
// carriage return inside it, or more lines pasted at the prompt), so nothing
// is ever stored cut.
rt::task<std::string> secret_value_from_stdin(std::string name);

}  // namespace tavrin
