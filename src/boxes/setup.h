// The setup file: a script of the user's run once inside a new box.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <string>

namespace tavrin {

// The setup file at `path` (read on this machine), whole. Raises Failed(1)
// when it cannot be read or holds more than 16 MiB. Read before the box is
// made, so a missing file leaves nothing behind.
rt::task<std::string> read_setup_file(std::string path);

// Copies `script` into the box as /data/.tavrin/setup.sh and runs it there
// with the box's shell in /data/home, its output on the terminal (on standard
// error in JSON mode). Stores its exit status in `box.setup_exit` and saves
// the record (best effort). Returns when the script exited 0; otherwise raises
// Failed with the script's status (after a line on standard error), or
// Failed(1) when the script never ran. The box is never removed here.
rt::task<void> run_setup_file(BoxConfig& box, std::string script);

}  // namespace tavrin
