// Shell completion scripts for bash, zsh and fish.
#pragma once

#include "runtime/rt.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The command words the scripts offer for the first word: main words only
// (no aliases, no hosted-service words, nothing hidden), "hosts" included.
extern const std::array<std::string_view, 44> completion_words;

// The script for "bash", "zsh" or "fish" (without the final newline); none for
// any other shell word.
std::optional<std::string> completion_script(std::string_view shell);

// Prints the script for the shell named by the first positional.
rt::task<void> cmd_completion(std::vector<std::string> positionals);

}  // namespace tavrin
