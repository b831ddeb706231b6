#include "ports/probes.h"

#include "cli/error.h"

namespace tavrin {

namespace {

bool valid_port_number(int port) { return port >= 0 && port <= 65535; }

}  // namespace

rt::task<bool> port_free(int port) {
    if (!valid_port_number(port)) co_return false;
    // A bind, never a listen: a listening probe, held for even a moment,
    // makes the listen of a forwarder another state directory starts on this
    // port just then fail. Reuse as the forwarder sets it: a port whose last
    // connections still linger in TIME_WAIT is one a forwarder can take.
    bool free = rt::tcp_bindable("0.0.0.0", port).value_or(false);
    // A listener on the IPv6 loopback or wildcard (another user's among them)
    // takes the port as much: a client of "localhost" may well reach it
    // there. A host without IPv6 has nothing to take it.
    if (free) free = rt::tcp_bindable("::", port).value_or(true);
    co_return free;
}

rt::task<bool> wait_for_port(int port, int tries) {
    for (int i = 0; i < tries; ++i) {
        bool open = co_await rt::local_port_open(port);
        if (open) co_return true;
        co_await rt::sleep_ms(100);
    }
    co_return false;
}

rt::task<int> free_local_port() {
    int port = 0;
    try {
        rt::tcp_listener listener = rt::tcp_listener::listen("127.0.0.1", 0, false);
        port = listener.port();
        listener.close();
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (port <= 0) throw Failed(1, "could not find a free local port");
    co_return port;
}

}  // namespace tavrin
