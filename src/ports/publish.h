// Publishing a port of a running box: a host port is chosen, a forwarder is
// started in the background and recorded, and the publish waits until it
// listens.
#pragma once

#include "cli/error.h"
#include "runtime/rt.h"
#include "store/records.h"

#include <string>

namespace tavrin {

// The ports tried, in order, when the preferred host port is taken.
inline constexpr int kHostPortSearchFirst = 10000;
inline constexpr int kHostPortSearchLast = 19999;

// The preferred port when port_free says so. Else, with `exact` (the user
// named the port), host_port_in_use; without it, the first free port of the
// search range, looked for from `search_from` up and then on from the range's
// start, and Failed(1, "no free host port") when none is.
rt::task<int> allocate_host_port(int preferred, bool exact, int search_from = kHostPortSearchFirst);

// The log file of the forwarders of a box port: <state dir>/port-<box>-<port>.log.
std::string forwarder_log_path(const std::string& box, int box_port);

// The failure of a host port the user named that something else holds.
CliError host_port_in_use(int host_port);

// Publishes `box_port` of a running box on a host port (the preferred one
// when free) bound to `bind`, and answers the record as saved. With `exact`
// (the user named the port) only the preferred port will do: when it is taken,
// even by a publish running at the same moment, the publish fails with
// host_port_in_use. Every failure is Failed(1) with the reason; a forwarder
// that did not come up is signalled and leaves no record behind.
rt::task<PortForward> publish_port(BoxConfig box, int box_port, int preferred_host_port,
                                   std::string bind, bool exact = false);

}  // namespace tavrin
