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
// of the host record and answers the status the process ends with: the
// remote command's status (a death by signal N as 128+N), or ssh's on the
// interactive road. Without a record it raises Failed(4) naming the host and
// how to add it, before anything starts.
rt::task<int> remote_run(std::optional<HostRecord> host, std::string name,
                         std::vector<std::string> argv);

// A shell in a box on the server's terminal: `ssh -t` runs the server's
// tavrin with the same words. Answers ssh's exit status.
rt::task<int> ssh_interactive(HostRecord host, std::vector<std::string> argv);

}  // namespace tavrin
