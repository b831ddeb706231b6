// Maps a local command word to the code that serves it: the command table.
#pragma once

#include "runtime/rt.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Runs the command `word` with the words after it: parses them with the
// command's flag lists (plus the common flags) and calls its handler. Prints
// nothing itself: failures pass on to the caller.
rt::task<void> dispatch(std::string word, std::vector<std::string> words);

// The words of the hosted service this tool does not have: always raises
// Failed(2) with the word and a hint of what to do instead.
rt::task<void> cmd_not_local(std::string word);

// True for every word (aliases included) the dispatcher knows, the hidden one
// included.
bool is_command_word(std::string_view word);

}  // namespace tavrin
