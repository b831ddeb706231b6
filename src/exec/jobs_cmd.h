// `jobs ls|list|logs|wait|kill BOX [JOB]`: the background jobs of one box.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <string_view>

namespace tavrin {

// True for a --signal value: 1 to 16 of A-Z, 0-9, "+" and "-".
bool valid_job_signal(std::string_view signal);

// `logs` ends the process with the engine's status, `wait` (in text mode)
// with the job's; the others return.
rt::task<void> cmd_jobs(Args args);

}  // namespace tavrin
