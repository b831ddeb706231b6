// The forwarder: this program run with the hidden word "__forward", one
// long-lived background process per published port, relaying every TCP
// connection of a host port to a port of the box's container address.
#pragma once

#include "runtime/rt.h"

#include <memory>
#include <string>
#include <vector>

namespace tavrin {

// The words after "__forward": BOX HOSTPORT BOXPORT BINDADDR (more are
// ignored). Usage("bad internal forwarder invocation") with fewer; the ports
// are read with parse_port. Then runs the forwarder.
rt::task<void> cmd_forward(std::vector<std::string> words);

// Looks the container address up, listens on bind:host_port (address reuse)
// and serves connections until cancelled (SIGINT, SIGTERM). SIGHUP makes it
// read the address again for the connections that follow, as does a
// connection to the old address that fails. Failed(1, "container
// 'tavrin-<box>' has no address") without an address; the runtime's own error
// when the listen address does not parse or cannot be bound.
rt::task<void> run_forwarder(std::string box, int host_port, int box_port, std::string bind);

// Where a forwarder relays to: the box's container address as last read, and
// the box port. Shared by the connections of one forwarder.
struct forward_target {
    std::string box;
    std::string address;
    int port = 0;
};

// Serves one accepted client as serve_connection does, to the target's
// address; when that connection fails, the address is read again (unless
// another connection already changed it) and, when it changed, tried there.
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
