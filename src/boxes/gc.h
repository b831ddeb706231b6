// Housekeeping: one pass over every box record that applies the limits a
// record carries (expiry, run-time limit, idle limit), at most one action per
// box, then one report. The limits act only here: the tool has no timer.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

enum class GcRule { None, Expiry, MaxRun, Idle };

// The word a rule's action is reported with: "delete", "max-run",
// "auto-pause" (empty for None).
std::string_view gc_action_word(GcRule rule);

// The rule that decides for `box` at time `now` (epoch seconds), the first of
// expiry, run-time limit and idle limit whose condition holds. Every boundary
// is inclusive. The idle rule needs the engine's state word of the container:
// without one (none) it never holds.
GcRule gc_rule(const BoxConfig& box, int64_t now, const std::optional<std::string>& engine_state);

// Whether deciding for `box` needs the engine's state word: only when neither
// record-only rule holds and the box has an idle limit.
bool gc_needs_state(const BoxConfig& box, int64_t now);

// How long gc waits for one engine command before it skips the box (the
// environment's TAVRIN_GC_ENGINE_TIMEOUT, whole seconds, overrides it).
inline constexpr int64_t kGcEngineLimitSecs = 60;

// tavrin gc [--dry-run]: `flags` are the bool flags given. The containers'
// states come from one engine listing for the whole pass; only a box due on
// it is looked at again under its lock (its state read once more) right
// before its action. A box in use (a command of the tool running in it, or a
// background job) is never paused for idleness. Only one pass runs at a time: a second ends with Failed(75,
// "another gc is running"); a dry run changes nothing and needs no claim.
rt::task<void> cmd_gc(std::map<std::string, bool> flags);

}  // namespace tavrin
