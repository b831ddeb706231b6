// Interactive shells in a box (the words ssh, shell and mosh): the box's login
// shell, or a command, on the user's own terminal.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The command words of a shell line: those after "--", then the positional
// words after the box name.
std::vector<std::string> shell_words(const Args& args);

// What runs in the box: no words, the login shell itself; one word, a command
// line for the login shell; more, the words run directly.
std::vector<std::string> shell_argv(const std::vector<std::string>& words, std::string_view shell);

// `ssh BOX [-- CMD...]`. Ends the process with the shell's (or command's)
// status; raises CliError when the box cannot take commands.
rt::task<void> cmd_ssh(Args args);

}  // namespace tavrin
