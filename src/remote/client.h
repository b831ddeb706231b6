// The client side of the daemon's wire.
#pragma once

#include "runtime/rt.h"

#include <cstdint>
#include <string>

namespace tavrin {

// Whether the daemon listening on 127.0.0.1 at `port` accepts `token`: it is
// asked to run `version --json`, and an exit frame means yes; a refusal or a
// connection that ends first means no. Raises the runtime's error when the
// port is no port, the connection cannot be made or a line cannot be sent.
rt::task<bool> serve_auth_ok(int32_t port, std::string token);

}  // namespace tavrin
