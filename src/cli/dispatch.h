// Maps a local command word to the code that serves it.
#pragma once

#include "runtime/rt.h"

#include <string>
#include <vector>

namespace tavrin {

// Runs the command `word` with the words after it. Prints nothing itself:
// failures pass on to the caller.
rt::task<void> dispatch(std::string word, std::vector<std::string> words);

}  // namespace tavrin
