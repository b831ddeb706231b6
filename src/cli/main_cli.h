// The top of a command line: global flags, local or remote, and the report of
// whatever failed.
#pragma once

#include "runtime/rt.h"

#include <exception>
#include <string>
#include <vector>

namespace tavrin {

// Runs one command line (without the program name). Returns when the command
// finished without ending the process itself; failures are reported here and
// end the process with their status; a cancellation passes on.
rt::task<void> main_cli(std::vector<std::string> args);

// Reports an error raised on the local road and ends the process with its
// status; a closed standard stream ends the run quietly (returns normally);
// a cancellation is rethrown.
rt::task<void> report_local_error(std::exception_ptr e);

}  // namespace tavrin
