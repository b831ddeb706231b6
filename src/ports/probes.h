// TCP port probes of this host: whether a port can be listened on, a wait for
// something to accept connections on a loopback port, and a port the kernel
// picks. Publishing uses the first; the remote servers use the others for
// their tunnels and daemons.
#pragma once

#include "runtime/rt.h"

namespace tavrin {

// True when listeners with address reuse can be opened on 0.0.0.0 and on ::
// at this port (each is closed again at once; a host without IPv6 needs the
// first only). Another listener on any address of the port, 127.0.0.1 or
// ::1 alone included, makes it false; so does a port outside 0-65535. Only
// cancellation raises.
rt::task<bool> port_free(int port);

// Up to `tries` rounds of rt::local_port_open, 100 ms apart: true at the first
// success, false after the last failed round and its sleep.
rt::task<bool> wait_for_port(int port, int tries = 100);

// A loopback port that the kernel chose for a listener on 127.0.0.1:0, free
// when given back (nothing holds it). Failed(1, "could not find a free local
// port") when no listener could be opened.
rt::task<int> free_local_port();

}  // namespace tavrin
