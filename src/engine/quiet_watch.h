// The watch of engine clients that stay silent: a command whose engine
// neither takes nor gives anything for a while says that it still waits.
#pragma once

#include "runtime/rt.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::runner_parts {

// Watches the engine clients `pids` (with their children) for silence, when
// the command asked to be told (tell_quiet_engine), for as long as it lives.
class QuietWatch {
public:
    explicit QuietWatch(std::vector<int> pids);

private:
    rt::task_group watch_;  // cancelled when it goes
};

}  // namespace tavrin::runner_parts
