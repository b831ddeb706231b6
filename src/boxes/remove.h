// Changing a box's identity on the host: rename (container, record and every
// per-box file keyed by the name) and rm/delete (forwarders, container,
// record).
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// tavrin rename BOX NEW: renames the container first, then writes the record
// under NEW, removes the old one and moves port records, jobs and history.
rt::task<void> cmd_rename(Args args);

// A rename killed between the engine's rename and the record's move, of the
// box `name` under its old or new name (every one without a name): finished
// when the container has the new name, undone otherwise. Takes both names'
// locks, so the caller holds none.
rt::task<void> settle_renames(std::optional<std::string> name);

// tavrin rm BOX [--yes|--force]: asks first on a terminal; refuses without a
// terminal unless told yes. Also removes a container the tool made under a
// valid name whose record is gone (recognised by both of its labels), and a
// record that does not decode, with the container of its name when there is
// one (it says which it removed).
rt::task<void> cmd_rm(Args args);

// Whether the engine's JSON of a container's labels marks it as the tool's
// container of box `name`: "tavrin.managed" is "1" and "tavrin-name" is the name.
bool labels_name_box(std::string_view labels_json, std::string_view name);

}  // namespace tavrin
