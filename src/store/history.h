// Per-box command history: the last 200 exec runs of a box, one JSON line each,
// oldest first, in history/<box>.jsonl.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

// Builds the entry of a finished run (id "c<millis % 100000>", words joined
// with blanks, each output cut to 65536 bytes) and appends it. Never raises
// but cancellation.
rt::task<void> record_exec(std::string box, std::vector<std::string> words, int32_t exit_code,
                           int64_t started_at, int64_t duration_ms, std::string stdout_text,
                           std::string stderr_text);

// Appends the entry, keeping the newest 200 lines. A history file that is
// there but cannot be read is left as it is: the entry is dropped with one
// warning line on stderr. Never raises but cancellation.
rt::task<void> record_history(std::string box, HistoryEntry entry);

// Up to `limit` entries, newest first; lines that do not decode are skipped.
rt::task<std::vector<HistoryEntry>> read_history(std::string box, int32_t limit);

}  // namespace tavrin
