// Reading the daemon's wire one line at a time, where a failed read (a broken
// connection, bytes that are not UTF-8, a line over the limit) counts as the
// end of the stream.
#pragma once

#include "runtime/rt.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// The next line, or none at the end of the stream or on a failed read; only
// cancellation raises.
rt::task<std::optional<std::string>> next_line(rt::stream& conn, size_t max_len = SIZE_MAX);

}  // namespace tavrin
