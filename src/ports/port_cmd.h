// The port command (words "port" and "ports"): publish, ls/list, unpublish.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <string>

namespace tavrin {

rt::task<void> cmd_port(const Args& args);

// The state `port ls` shows for a record: "dead" when its forwarder is gone;
// else by the box's engine state: "live" while it runs, "paused" while frozen
// (connections wait), "unknown" when the engine gave no answer, "stopped"
// otherwise (the forwarder refuses connections).
std::string port_state(bool forwarder_live, const std::string& box_state);

// "http://<host name>:<port>/", the address shown for a published port.
std::string published_url(int host_port);

}  // namespace tavrin
