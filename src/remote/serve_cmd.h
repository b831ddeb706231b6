// The serve command: the daemon in the foreground or the background, its
// token, and keeping a background daemon running.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <cstdint>
#include <string>

namespace tavrin {

rt::task<void> cmd_serve(Args args);

// Starts `serve --daemon --port P --bind B` of our own executable, detached,
// in a session of its own with /dev/null as input, its output appended to
// "serve.log". Never waits for it; every failure is silent (the caller sees
// the port stay closed).
rt::task<void> start_daemon(std::string bind, int32_t port);

}  // namespace tavrin
