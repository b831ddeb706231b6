// `run [--template T] [--name N] [--env K=V]... [--push DIR] [--cwd DIR]
// [--timeout SECS] [--keep] -- CMD...`: a throw-away box for one command.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

namespace tavrin {

// Makes the box, optionally pushes a host path into its home, runs the
// command on the terminal and removes the box again (kept with --keep when
// everything succeeded). Ends the process with the command's status; a
// failure of its own steps after the box exists is status 125.
rt::task<void> cmd_run(Args args);

}  // namespace tavrin
