// Writing the built-in skills into the agents' skill folders under the home
// folder, and the report of what happened.
#pragma once

#include "runtime/rt.h"

#include <boost/json/array.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Installs `skills` (names of bundled_skill_names) for the agents `targets`
// (names of skill_targets), each distinct folder once, and prints the result
// (text lines, or the JSON document). Raises Failed(1) "could not create
// <root>" when a folder of an agent cannot be made (nothing printed), and
// Failed(1) "could not write <labels>" after printing when some skill failed.
rt::task<void> skills_install(std::vector<std::string> targets, std::vector<std::string> skills);

// Installs one skill into one agents' folder: "installed", "updated",
// "unchanged", "kept" (a SKILL.md without the marker is the user's own and
// nothing of that skill is touched) or "failed". Only cancellation raises.
rt::task<std::string> install_skill(std::string root, std::string skill);

// Whether a SKILL.md that reads as `text` is one the tool wrote: it holds the
// marker, or it is the start of `built_in` (empty included), what a write cut
// short by an earlier run left behind. Anything else is the user's own.
bool written_by_us(const std::optional<std::string>& text, std::string_view built_in);

boost::json::array json_list(const std::vector<std::string>& items);

}  // namespace tavrin
