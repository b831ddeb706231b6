// The daemon's server: one task per connection, each running one command
// line of a client as a child of the tool's own executable.
#pragma once

#include "runtime/rt.h"

#include <cstdint>
#include <string>

namespace tavrin {

// Set (to "1") in the environment of the commands the daemon runs: they run
// on this machine whatever host is current or named, so a daemon that is
// itself a host of its own state directory never sends them back to itself.
inline constexpr const char* kServedEnv = "TAVRIN_SERVED";

// Listens on bind:port (numeric addresses only; Failed(2, "bad bind address
// '<bind>:<port>'") otherwise) and, with `private_socket`, on the daemon's
// Unix socket too (DaemonSocket: made anew once the port is ours, removed
// when serving ends; a failure to make it is logged and the daemon goes on
// with TCP alone). Serves until cancelled. From the moment it listens only
// SIGINT and SIGTERM cancel the process; SIGHUP keeps its default action. A
// failure to listen on the port is raised as it comes.
rt::task<void> serve_loop(std::string bind, int32_t port, bool private_socket = false);

}  // namespace tavrin
