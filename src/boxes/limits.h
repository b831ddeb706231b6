// A box's idle and run-time limits (kept in its record and applied when gc
// runs) and its container's CPU and memory limits (kept by the engine only).
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

namespace tavrin {

// tavrin auto-suspend BOX DURATION: how long the box may stay unused before gc
// pauses it (a bare number counts minutes; 0 turns it off).
rt::task<void> cmd_auto_suspend(Args args);

// tavrin max-run BOX MINUTES: how long the box may run after its last start or
// resume before gc pauses it (0 or less turns it off).
rt::task<void> cmd_max_run(Args args);

// tavrin resize BOX [--cpus C] [--memory M]: the engine's live update of the
// container; the record keeps nothing of it.
rt::task<void> cmd_resize(Args args);

}  // namespace tavrin
