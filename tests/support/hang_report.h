// What a run killed past its time bound was waiting for, told in its
// failure's message: a hang met once on a loaded machine is then a finding.
#pragma once

#include <string>
#include <vector>

namespace tavrin::test {

// Taken while the run still lives (before it is killed): the run's processes,
// each with its command line, state and wait channel, and with them the
// processes of the state folders the run names (TAVRIN_HOME, and the
// server's of a `-H` test, TAVRIN_TEST_SERVER_HOME) with theirs; a stack of
// every thread of each of those that is the tool (gdb, bounded in time); and,
// in the test environment, the engine's containers of the run (labelled with
// those folders, or named by its words or its processes' words) with their
// exec sessions and processes. `argv` and `env` are the run's.
std::string hang_report(int pid, const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace tavrin::test
