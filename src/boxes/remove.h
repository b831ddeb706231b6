// Changing a box's identity on the host: rename (container, record and every
// per-box file keyed by the name) and rm/delete (forwarders, container,
// record).
#pragma once

#include "cli/args.h"
#include "engine/owner_gate.h"
#include "runtime/rt.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// tavrin rename BOX NEW: renames the container first, then writes the record
// under NEW, removes the old one and moves port records, jobs and history.
rt::task<void> cmd_rename(Args args);

// A rename killed between the engine's rename and the record's move, of the
// box `name` under its old or new name (every one without a name): finished
// when the container has the new name, undone otherwise. Takes both names'
// locks, so the caller holds none. Answers the names of the boxes settled
// (the name each has now), in the order settled.
rt::task<std::vector<std::string>> settle_renames(std::optional<std::string> name);

// A container of this state directory under the name of box `to`, which has
// no record, whose name label names box `from`, which has one: the engine
// renamed it after the tool that asked for it was gone. When `from`'s own
// container is gone (and no rename of either name is pending), the rename is
// finished: the record follows the container. Takes both names' locks.
// Answers `to` when it did.
rt::task<std::optional<std::string>> finish_engine_rename(std::string from, std::string to);

// tavrin rm BOX [--yes|--force]: asks first on a terminal; refuses without a
// terminal unless told yes. Also removes a container the tool made under a
// valid name whose record is gone (recognised by both of its labels), and a
// record that does not decode, with the container of its name when there is
// one (it says which it removed).
rt::task<void> cmd_rm(Args args);

// The removal of box `name` as rm makes it, and gc when the box expires, on
// the record as it is under the box's lock, which the caller holds (with
// `unreadable_record`, a record file that is there but does not decode):
// the containers of a restore killed part way are put right, or go with the
// box; the forwarders stop; the container goes, with the image a fork's copy
// ran on; then the record and the box's per-box records. True when the
// engine removed a container of that name. A container the engine did not
// remove and still has keeps the record and raises Failed(1): what
// engine_silent_message says when the engine does not answer, else "could
// not remove the container: <the engine's words>".
rt::task<bool> remove_box(std::string name, bool unreadable_record);

// An rm (or gc's removal of an expired box) killed outright once the engine
// may have begun removing the container, of box `name` (every one without a
// name): finished when the container is gone (the record and the per-box
// records go), undone when it is still there. A box whose lock another
// command holds is left to it. Answers the boxes that went.
rt::task<std::vector<std::string>> settle_removals(std::optional<std::string> name);

// The changes of boxes that a command killed outright left unsettled (no
// command holds the box): "restore of box 'a'", "rename of box 'a' to 'b'",
// "rm of box 'a'".
rt::task<std::vector<std::string>> unsettled_changes();

// Whether a container's labels mark it as the tool's container of box
// `name`: "tavrin.managed" is "1" and "tavrin-name" is the name.
bool made_for_box(const ContainerOwner& owner, std::string_view name);

}  // namespace tavrin
