// Reading a box's command history back: the history listing and the replay
// of one recorded run (output).
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"
#include "store/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The --limit value: a signed 32-bit integer in the tool's integer syntax
// (sign, 0x/0o/0b prefix, underscores between digits); usage error otherwise.
int32_t parse_history_limit(std::string_view text);

// One table row: ID, WHEN (age at `now`), EXIT, TOOK, COMMAND.
std::vector<std::string> history_row(const HistoryEntry& entry, int64_t now);

// The entry `output` shows: the newest without an id; with one, the oldest of
// the entries (given newest first) that carry it. None when there is none.
std::optional<HistoryEntry> pick_history_entry(const std::vector<HistoryEntry>& newest_first,
                                               const std::optional<std::string>& id);

// `history BOX [--limit N]`: the newest runs, as a table or a JSON array.
rt::task<void> cmd_history(Args args);

// `output BOX [ID]`: replays a recorded run's output and ends the process with
// its recorded status; in JSON mode prints the entry and returns.
rt::task<void> cmd_output(Args args);

}  // namespace tavrin
