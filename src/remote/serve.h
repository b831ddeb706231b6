// The daemon's server: one task per connection, each running one command
// line of a client as a child of the tool's own executable.
#pragma once

#include "runtime/rt.h"

#include <cstdint>
#include <string>

namespace tavrin {

// Listens on bind:port (numeric addresses only; Failed(2, "bad bind address
// '<bind>:<port>'") otherwise) and, when `socket_path` is given, on a Unix
// socket there too (made anew; a failure to make it is logged and the daemon
// goes on with TCP alone). Serves until cancelled. From the moment it listens
// only SIGINT and SIGTERM cancel the process; SIGHUP keeps its default
// action. A failure to listen on the port is raised as it comes.
rt::task<void> serve_loop(std::string bind, int32_t port, std::string socket_path = {});

}  // namespace tavrin
