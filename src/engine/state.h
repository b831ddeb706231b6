// The box state model: the state a user sees, whether a box may take commands
// now (waking a box that housekeeping paused), whether it may be committed, and
// the liveness of processes the tool started.
#pragma once

#include "runtime/rt.h"
#include "store/leases.h"
#include "store/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The shown state of an engine state word and the record's `paused_by`:
// running, paused, auto-paused, stopped, restarting, lost, unknown, or any
// other engine word unchanged.
std::string display_state(std::string_view engine_state, std::string_view paused_by);

// One engine state read of the box, shown.
rt::task<std::string> box_state(const BoxConfig& box);

// Why a box whose container is gone cannot be used, and what to do.
std::string no_container_reason(const std::string& name);

// For a command that acts on the box's container: a state the engine did not
// give ("unknown") fails with engine_silent_message, so an engine that does
// not answer is never taken for a word about the box.
rt::task<void> require_engine_state(const std::string& state);

// After the engine started a box's container (create, start, restart,
// resume): `state` is its state word read once since. A container that is
// not running (its init or keep-alive could not start, say) fails with
// Failed(1, "box '<name>' stopped right after it started: " and
// container_stop_reason). "unknown" passes: no answer tells nothing.
rt::task<void> require_stayed_up(const std::string& box, const std::string& state);

// After the engine started (or restarted) a box's container: its state word
// once the keep-alive has got past making the home folder, or has ended. While
// the listing shows the keep-alive's shell still at work it is asked again
// (for up to a minute: a loaded machine is slow, not broken). Then a container
// that is not running fails as require_stayed_up says. A listing that tells
// neither falls back to one state look.
rt::task<std::string> state_after_start(const std::string& box);

// The engine state word of each box (as container_state gives it), in order:
// one inspect for a single box, one listing of every container for several.
rt::task<std::vector<std::string>> engine_states(const std::vector<BoxConfig>& boxes);
// The shown state of each box, read as engine_states reads them.
rt::task<std::vector<std::string>> box_states(const std::vector<BoxConfig>& boxes);
// None when the box may take commands. A box paused by housekeeping ("auto") is
// resumed first; the caller's record then has an empty `paused_by`,
// `running_since` and `last_used_at` set to now, and is saved. This is the one
// road by which a command wakes such a box: the wake is made under the box's
// lock, on the record and state read again there, so many commands that need
// the box at once wake it once and the others use it; an unpause the engine
// refuses while the box runs is no failure.
rt::task<std::optional<std::string>> box_blocked_reason(BoxConfig& box);

// box_blocked_reason, raising Failed(1, reason) when there is one.
rt::task<void> require_usable(BoxConfig& box);

// A box a command works in or on: the lease the command holds on it, and its
// record as read once the lease was taken.
struct LeasedBox {
    BoxLease lease;
    BoxConfig box;
};

// For a command that works in or on the box's container: takes the lease,
// then reads the record it acts on. A gc pass holds the box's lock from its
// look to its mark, so it has either paused the box and marked it before
// (the record read here says so, and box_blocked_reason resumes it) or sees
// the lease and leaves the box alone. A record read before the lease could
// show a box that gc paused a moment later as paused by the user. A box
// without a record, or with one that does not decode, fails as
// load_box_or_fail fails, before any lease is taken. The lease goes with the
// object; end_box_lease ends it as use of the box.
rt::task<LeasedBox> lease_box(std::string name);

// lease_box, then require_usable on the record read under the lease.
rt::task<LeasedBox> use_box(std::string name);

// Raises Failed(4) when the box has no container and Failed(1) when the engine
// does not answer; a stopped or paused box passes, untouched.
rt::task<void> require_committable(const BoxConfig& box);

// True while the process exists and has not ended (rt::pid_alive): a zombie
// (exited, not yet reaped) counts as dead. Ids below 1 are never alive.
rt::task<bool> process_alive(int32_t pid);

}  // namespace tavrin
