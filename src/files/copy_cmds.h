// The commands that copy between the host and one box: cp (either way, one
// side written BOX:PATH), push (host to box) and pull (box to host). Each
// gates the box, then hands the copy to push_path or pull_path.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

namespace tavrin {

// `cp [-r] [-p] SRC DST`: exactly one side a box reference. A push counts as
// use of the box (its idle time restarts); a pull does not.
rt::task<void> cmd_cp(Args args);

// `push BOX LOCAL [REMOTE] [-p]`.
rt::task<void> cmd_push(Args args);

// `pull BOX REMOTE [LOCAL]`.
rt::task<void> cmd_pull(Args args);

}  // namespace tavrin
