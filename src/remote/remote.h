// The remote road of a command line: what the frame calls when a line runs on
// another server.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// Runs argv (a leading "--json" included when JSON output is on) on the server
// of the host record and answers the remote exit status. Without a record it
// raises Failed(4) naming the host and how to add it.
rt::task<int> remote_run(std::optional<HostRecord> host, std::string name,
                         std::vector<std::string> argv);

}  // namespace tavrin
