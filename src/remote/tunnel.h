// The ssh tunnels through which a host's daemon is reached: a background
// `ssh -L` forward per host, recorded by its pid in the host record.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <string>
#include <vector>

namespace tavrin {

// "tunnel-<name>.log" in the state directory: the output of the host's ssh.
std::string tunnel_log(const std::string& name);

// "127.0.0.1:<local_port>:<remote_socket>", or for a host without a socket
// "127.0.0.1:<local_port>:127.0.0.1:<remote_port>": the forward that the
// host's tunnel carries on its command line.
std::string forward_spec(const HostRecord& host);

// How a tunnel's ssh runs. `session`: with a session on the server (`cat`
// reading the tunnel's endless input), which makes OpenSSH turn Nagle's
// algorithm off at both ends. `forward_only`: `-N`, no session at all, for
// the roads where a session cannot live (the user's ssh config gives ssh no
// input, the key's forced command replaces `cat`); each command then waits
// for a delayed acknowledgement at its end.
enum class tunnel_form { session, forward_only };

// The words after "ssh" that open the host's tunnel in that form. Nothing in
// them overrides what the user's ssh config says about the connection (its
// ciphers, say), and the tunnel always has a connection of its own: a
// ControlMaster of the user's would take the forward and hide it.
std::vector<std::string> tunnel_args(const HostRecord& host, tunnel_form form);

// Raises Failed(1, "bad ssh target '<target>'") for a target that ssh would
// read as an option.
void refuse_option_target(const std::string& target);

// The words after "ssh" that say what every one of the tool's own runs needs
// whatever the user's ssh config says: no terminal, no remote command but the
// one given, no local command, none of the user's forwards. The rest of that
// config (keys, ports, ciphers, jump hosts) still applies.
std::vector<std::string> own_run_options();

// "ssh", `own_run_options()`, a connect time-out, the target and the command:
// one ssh run of the tool's own that runs `command` on the server. Raises as
// `refuse_option_target` does.
std::vector<std::string> ssh_run_argv(const std::string& target, std::string command);

// The forwarding lines of the user's ssh config for `target`
// ("LocalForward 127.0.0.1:8080 ...", "RemoteForward ...",
// "DynamicForward ..."), as ssh resolves them. The tunnel's ssh cannot leave
// them out without dropping its own forward, so it opens them too.
rt::task<std::vector<std::string>> config_forwards(std::string target);
// The lines joined for a message.
std::string forwards_text(const std::vector<std::string>& lines);

// The identity test: the recorded pid is a live process whose command line
// carries the host's forward and which holds the listener of the host's local
// port. Only such a process is ever signalled, and only it counts as the
// host's tunnel.
rt::task<bool> tunnel_is_running(HostRecord host);

// The host's lock, held by whatever starts, replaces or stops its tunnel
// (`host add`, a revival, `host rm`), so that one ssh runs per host and it is
// the one recorded. Failed(75) when another command kept it for too long.
rt::task<rt::file_lock> lock_host(std::string name);

// Sends SIGTERM (through the `kill` program) to the host's tunnel when it
// passes the identity test; a failing kill is ignored.
rt::task<void> stop_tunnel(HostRecord host);

// Leaves a working tunnel alone (the recorded one passes the identity test,
// or none is recorded and the port answers). Otherwise, under the host's lock,
// reads the record again and starts the tunnel unless another command has
// done so meanwhile. `host` becomes the record as stored; Failed(4) when the
// host was removed meanwhile.
rt::task<void> ensure_tunnel(HostRecord& host);

// Opens the host's tunnel in a session of its own, replacing a running one,
// and saves the record with the new pid (also set in `host`). The session
// form is tried first and kept only when its `cat` is seen echoing the
// tunnel's input; otherwise the forward-only form runs. The caller holds
// the host's lock. Failed(4) for a host without an ssh target, Failed(1) when
// the log cannot be opened, ssh cannot start or the tunnel does not come up;
// an ssh that did not come up is stopped again.
rt::task<void> start_tunnel(HostRecord& host);

}  // namespace tavrin
