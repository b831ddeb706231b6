// The port command (words "port" and "ports"): publish, ls/list, unpublish.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <string>

namespace tavrin {

rt::task<void> cmd_port(const Args& args);

// "http://<host name>:<port>/", the address shown for a published port.
std::string published_url(int host_port);

}  // namespace tavrin
