// The forwarder: this program run with the hidden word "__forward", one
// long-lived background process per published port, relaying every TCP
// connection of a host port to a port of the box's container address.
#pragma once

#include "runtime/rt.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// The words after "__forward": BOX HOSTPORT BOXPORT BINDADDR (more are
// ignored). Usage("bad internal forwarder invocation") with fewer; the ports
// are read with parse_port. Then runs the forwarder.
rt::task<void> cmd_forward(std::vector<std::string> words);

// Looks the container address up, listens on bind:host_port (address reuse)
// and serves connections until cancelled (SIGINT, SIGTERM). It relays only to
// its own box: the box is the one its record (found by this process's pid)
// names now, so a rename is followed, else the one it was started for. Each
// connection first checks that the box's first process is the one seen with
// the address (a read under /proc, no engine call); when it is gone the
// address is read again, and a box without one (stopped) has its connections
// closed rather than sent to whoever holds the old address. SIGHUP, and a
// connection to the known address that fails, read it again too.
// Failed(1, "container 'tavrin-<box>' has no address") without an address;
// Failed(1, forwarder_port_taken(host_port)) when another program holds the
// host port (it took it after publish found it free), the line publish looks
// for in the forwarder's log to choose again; the runtime's own error when
// the listen address does not parse or cannot be bound for another reason.
rt::task<void> run_forwarder(std::string box, int host_port, int box_port, std::string bind);
std::string forwarder_port_taken(int host_port);

// Where a forwarder relays to, shared by its connections: the box's address
// as last read ("" while it has none) and the box port, with the pid and
// start of the container's first process seen with that address (pid 0 when
// the engine did not tell it; then nothing is checked).
struct forward_target {
    std::string box;  // the name the forwarder was started with
    int host_port = 0;
    std::string address;
    int port = 0;
    int init_pid = 0;
    std::optional<uint64_t> init_start;
};

// Reads the target's box name (from its record) and address again; true when
// anything changed.
rt::task<bool> refresh_address(std::shared_ptr<forward_target> target);

// Serves one accepted client as serve_connection does, to the target's
// address while the box's first process lives; when it has gone or the
// connection fails, the address is read again (unless another connection
// already changed it) and, when it changed, tried there.
rt::task<void> serve_target(rt::stream client, std::shared_ptr<forward_target> target);

// How one direction of a forwarded connection ended.
enum class RelayEnd { Eof, Failed };

// Copies the source's data to the destination, one chunk of at most 64 KiB
// read and written in full at a time, until the source ends. A failed read or
// write ends it too. A read or write cut short because the connection was
// closed on purpose (`closing` set before the close) also counts as failed;
// any other cancellation passes through.
rt::task<RelayEnd> relay(rt::stream& source, rt::stream& destination, const bool& closing);

// Serves one accepted client: connects to address:port and relays both ways,
// passing each half-close on, until both directions have ended; a connection
// that cannot be made closes the client at once. Never fails but by
// cancellation.
rt::task<void> serve_connection(rt::stream client, std::string address, int port);

}  // namespace tavrin
