// A box's idle and run-time limits (kept in its record and applied when gc
// runs) and its container's CPU and memory limits (kept by the engine only).
#pragma once

#include "cli/args.h"
#include "engine/lookups.h"
#include "runtime/rt.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// tavrin auto-suspend BOX DURATION: how long the box may stay unused before gc
// pauses it (a bare number counts minutes; 0 turns it off).
rt::task<void> cmd_auto_suspend(Args args);

// tavrin max-run BOX MINUTES: how long the box may run after its last start or
// resume before gc pauses it (0 or less turns it off).
rt::task<void> cmd_max_run(Args args);

// tavrin resize BOX [--cpus C] [--memory M]: the engine's live update of the
// container; the record keeps nothing of it.
rt::task<void> cmd_resize(Args args);

// A memory size as the engines read it ("512m", "1.5g", "6MiB", "1024"), in
// bytes; none for any other text (exposed for tests).
std::optional<int64_t> memory_bytes(std::string_view text);

// The engine's update argv of a resize, given the container's limits as they
// stand (exposed for tests): docker gets a swap limit that lets the new
// memory limit through.
std::vector<std::string> resize_args(const std::string& engine, const std::string& box,
                                     const std::optional<std::string>& cpus,
                                     const std::optional<std::string>& memory,
                                     const ContainerLimits& now);

}  // namespace tavrin
