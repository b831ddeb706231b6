// The commands that copy between the host and one box: cp (either way, one
// side written BOX:PATH), push (host to box) and pull (box to host). Each
// gates the box, then hands the copy to push_path or pull_path.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <string>

namespace tavrin {

// `cp [-r] [-p] SRC DST`: exactly one side a box reference. A push counts as
// use of the box (its idle time restarts); a pull does not.
rt::task<void> cmd_cp(Args args);

// `push BOX LOCAL [REMOTE] [-p]`.
rt::task<void> cmd_push(Args args);

// `pull BOX REMOTE [LOCAL]`.
rt::task<void> cmd_pull(Args args);

// The confirmations of the three commands, as text or JSON. A transfer with
// a box on another host prints the same ones, naming the user's own paths.
rt::task<void> say_copied(const std::string& src, const std::string& dst);
rt::task<void> say_pushed(const std::string& local, const std::string& box);
rt::task<void> say_pulled(const std::string& box, const std::string& remote);

}  // namespace tavrin
