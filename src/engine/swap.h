// The swap of a box's container for a new one (restore) as a record on disk:
// what the swap is about to do is written before each engine step that could
// leave something behind, so that when the tool is killed part way (SIGKILL,
// a crash) the next command that changes the box, or gc, puts the box back
// as it was or finishes the swap from what the engine shows.
#pragma once

#include "engine/engine.h"
#include "runtime/rt.h"

#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct SwapIntent {
    std::string box;
    std::string fresh;  // the new container's name until it takes the box's
    std::string aside;  // the old container's name while it steps aside
    bool old_was_running = false;
    // "making": the new container is being made, the old one keeps the name;
    // "swapping": the names are changing hands, or have; "back": the new
    // container would not start and the old one is taking its name back.
    std::string phase = "making";
    // The engine client of the step under way, once it runs (process_text
    // of leases.h): a swap killed while it ran is judged only once it has
    // ended.
    std::string client;
};

// "<state directory>/intents/swap-<box>.json".
std::string swap_intent_path(const std::string& box);
// Written whole before the step it announces; a failure to write raises, so
// no step runs that could not be put right.
rt::task<void> record_swap(const SwapIntent& intent);
// A step of the swap through the engine (docker_capture_to_end), its client
// written into the intent as soon as it runs.
rt::task<CommandOutput> swap_step(SwapIntent& intent, std::vector<std::string> args);
rt::task<void> clear_swap(std::string box);
// On a road a signal is ending: the record goes on the spot.
void clear_swap_now(const std::string& box) noexcept;

// The swap of `box` a killed command left, put right from the engine's names
// and cleared; nothing when there is none. The caller holds the box's lock.
// An engine that does not answer, or refuses a step, leaves the record for
// the next command: the answer is then false (true: no record is left).
rt::task<bool> settle_swap(std::string box);
// What must not stand on a swap that is still to be put right (a second
// restore would overwrite its record, a rename would move the box's name
// away from it): raises Failed(1) naming the box.
rt::task<void> require_settled_swap(std::string box);
// Before a command uses `box`: a swap a killed command left is put right
// first, under the box's lock (so a restore under way is waited for, and the
// command then finds the box as it left it); raises as require_settled_swap.
// Nothing is done, and no lock taken, while the box has no record of a swap.
rt::task<void> settle_swap_before_use(std::string box);
// For a box that goes: the swap's two other containers go too, whatever
// state they are in, and the record with them; a record stays while the
// engine has not removed both.
rt::task<void> drop_swap(std::string box);
// The boxes with such a record (gc settles each).
rt::task<std::vector<std::string>> boxes_with_swaps();

// What the engine shows of the three names (exposed for tests): which
// exist, and what to do about it, as engine argument lists in order.
struct SwapSight {
    bool box = false, fresh = false, aside = false;
};
std::vector<std::vector<std::string>> swap_repair(const SwapIntent& intent, const SwapSight& seen);

}  // namespace tavrin
