// The ssh tunnels through which a host's daemon is reached: a background
// `ssh -N -L` forward per host, recorded by its pid in the host record.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <string>
#include <vector>

namespace tavrin {

// "127.0.0.1:<local_port>:<remote_socket>", or for a host without a socket
// "127.0.0.1:<local_port>:127.0.0.1:<remote_port>": the forward that the
// host's tunnel carries on its command line.
std::string forward_spec(const HostRecord& host);

// The twelve words after "ssh" that open the host's tunnel.
std::vector<std::string> tunnel_args(const HostRecord& host);

// Raises Failed(1, "bad ssh target '<target>'") for a target that ssh would
// read as an option.
void refuse_option_target(const std::string& target);

// The identity test: the recorded pid is a live process whose command line
// carries the host's forward. Only such a process is ever signalled.
rt::task<bool> tunnel_is_running(HostRecord host);

// Sends SIGTERM (through the `kill` program) to the host's tunnel when it
// passes the identity test; a failing kill is ignored.
rt::task<void> stop_tunnel(HostRecord host);

// Leaves a tunnel whose port answers (with a live recorded process, or none
// recorded) alone, and starts one otherwise.
rt::task<void> ensure_tunnel(HostRecord host);

// Opens the host's tunnel, replacing a running one, and saves the record
// with the new pid. Failed(4) for a host without an ssh target, Failed(1)
// when the log cannot be opened, ssh cannot start or the tunnel does not come
// up.
rt::task<void> start_tunnel(HostRecord host);

}  // namespace tavrin
