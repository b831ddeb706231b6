// The lifecycle words: start, stop, suspend/pause, resume, wake,
// restart/recover.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <string>

namespace tavrin {

// Moves the box named by positional 0 between running, paused and stopped,
// keeps `paused_by` and `running_since` current, and prints the state after
// (or the record in JSON mode). `word` is the command word as typed.
rt::task<void> cmd_lifecycle(std::string word, Args args);

}  // namespace tavrin
