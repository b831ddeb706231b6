// The daemon's TCP server: one task per connection, each running one command
// line of a client as a child of the tool's own executable.
#pragma once

#include "runtime/rt.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace tavrin {

// Listens on bind:port (numeric addresses only; Failed(2, "bad bind address
// '<bind>:<port>'") otherwise) and serves until cancelled. From the moment it
// listens only SIGINT and SIGTERM cancel the process; SIGHUP keeps its
// default action. A failure to listen is raised as it comes.
rt::task<void> serve_loop(std::string bind, int32_t port);

// Speaks the daemon side of one connection from the token to the close.
// Raises nothing but cancellation.
rt::task<void> serve_connection(rt::stream& conn);

// Writes one frame as a whole line while holding the write slot; a failed
// write is ignored.
rt::task<void> send_frame(rt::stream& conn, rt::semaphore& slot, const boost::json::object& frame);

// The same for a line already made (a frame with its line feed).
rt::task<void> send_line(rt::stream& conn, rt::semaphore& slot, std::string text);

// Relays one of the child's output pipes as frames under `key` ("out" or
// "err") until end of file.
rt::task<void> pump_child_to_client(rt::stream& conn, rt::semaphore& slot, std::string key,
                                    rt::stream& pipe);

// Writes the client's input frames to the child's standard input until the
// input ends, then closes it.
rt::task<void> pump_client_to_child(rt::stream& conn, rt::stream& child_in);

}  // namespace tavrin
