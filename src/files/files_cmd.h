// `files BOX [PATH]` (also `cat`): what a box holds at a path, the listing of
// a directory or the bytes of a file.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

namespace tavrin {

rt::task<void> cmd_files(Args args);

}  // namespace tavrin
