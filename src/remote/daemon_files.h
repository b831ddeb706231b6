// What identifies a daemon on this machine: its token file, the info object
// it hands to an installing client, the pid files of background daemons, and
// the recognition of a daemon (and of the owner of a listener) from /proc.
#pragma once

#include "runtime/rt.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// "serve-token" in the state directory.
std::string serve_token_path();

// The trimmed text of "serve-token". With `create` a missing or blank token is
// made first (32 lowercase hex digits, 0600); without it a missing one raises
// Failed(4, "this server has no tavrin token yet").
rt::task<std::string> serve_token(bool create);

// {"port","token","version"}, and "socket" with the daemon's Unix socket
// when it has one.
boost::json::value serve_info(int32_t port, const std::string& token, const std::string& socket = {});

// Records this process as the background daemon of `port`; never raises but
// cancellation.
rt::task<void> write_serve_pid(int32_t port);
// The recorded pid, 0 when there is none or the file holds no integer.
rt::task<int32_t> read_serve_pid(int32_t port);

// Whether a /proc/PID/cmdline text has a whole argument "serve" or "--daemon"
// and "--port" followed by the port (any daemon of the port, foreground too).
bool daemon_cmdline_of_port(std::string_view cmdline, int32_t port);
// Whether it has "serve", "--daemon", and "--port" followed by the port: the
// command line of a background daemon of that port.
bool serve_cmdline_of_port(std::string_view cmdline, int32_t port);

// The first process in /proc (this one excepted) whose command line is that of
// a daemon of `port`; 0 when none.
rt::task<int32_t> find_daemon_pid(int32_t port);
// Whether `pid` is a live background daemon of `port`.
rt::task<bool> is_serve_pid(int32_t pid, int32_t port);

// Whether `pid` is a live background daemon of `port` that this account
// started for this state folder: its owner is us and its environment names
// our state folder. Only such a daemon is ever stopped.
rt::task<bool> is_own_daemon(int32_t pid, int32_t port);
// The first such daemon in /proc (this process excepted); 0 when none.
rt::task<int32_t> find_own_daemon_pid(int32_t port);

// Runs `kill -TERM <pid>` on our standard streams; its outcome is not looked
// at and a kill that cannot start is ignored.
rt::task<void> send_sigterm(int32_t pid);

// Whether the listener that a connection to 127.0.0.1 reaches, among these
// listeners of one port, is a socket of user `uid`. False when no such
// listener is there.
bool loopback_listener_owned(const std::vector<rt::listening_socket>& listeners, unsigned uid);
// The same from the tables of /proc/net/tcp and tcp6 (given as texts, either
// may be empty).
bool loopback_listener_owned(std::string_view tcp, std::string_view tcp6, int32_t port, unsigned uid);
// The same from this machine's listeners, for this process's user. A token goes
// to a local port only when this holds, so that another user who took the
// port first cannot collect it.
rt::task<bool> loopback_listener_is_ours(int32_t port);

}  // namespace tavrin
