// The `skills` command: list the built-in agent skills, or install them.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <string>
#include <vector>

namespace tavrin {

// `skills [list|ls]` and `skills install [-y] [--<agent>]... [--target
// A,B]... [--only S,T]...`.
rt::task<void> cmd_skills(Args args);

// Prints every skill with its description (a table, or the JSON array).
rt::task<void> skills_list();

// The chosen agents: the agent flags in table order, then the --target
// parts in the order given; all agents when none is chosen. Usage error for
// a part that names no agent.
std::vector<std::string> parse_targets(const Args& args);

// The chosen skills from --only; all of them when none is chosen. Usage error
// for a part that names no skill.
std::vector<std::string> parse_skills(const Args& args);

}  // namespace tavrin
