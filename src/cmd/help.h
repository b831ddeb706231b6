// The texts the tool prints about itself: usage, command synopses, version
// and the update hint.
#pragma once

#include "runtime/rt.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The general usage: title, command table, global flags, state directory.
rt::task<void> print_usage();

// The synopsis of one command word (exact, no aliases), or the line
// "no help for '<topic>'"; never a failure.
rt::task<void> print_command_help(std::string topic);

// The synopsis of a help topic; none for a word without one.
std::optional<std::string_view> command_synopsis(std::string_view topic);

// "tavrin 0.1.0", or its JSON form.
rt::task<void> cmd_version();

// How to update the tool; runs nothing.
rt::task<void> cmd_update();

}  // namespace tavrin
