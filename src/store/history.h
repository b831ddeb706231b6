// Per-box command history: the exec runs of a box, one JSON line each, oldest
// first, in history/<box>.jsonl; readers take the last 200.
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

// Appends the entry as one line, under the lock of the history folder; once
// the file holds more than 400 lines, it is rewritten with the last 200. The
// file is private (0600): command output can hold secret values. When the
// line cannot be written (a full disk, a folder in the file's place), one
// warning line goes to stderr. Never raises but cancellation.
rt::task<void> record_history(std::string box, HistoryEntry entry);

// Up to `limit` entries, newest first, from the last 200 lines of the file
// (read from its end, only as far as needed); lines that do not decode are
// skipped.
rt::task<std::vector<HistoryEntry>> read_history(std::string box, int32_t limit);

}  // namespace tavrin
