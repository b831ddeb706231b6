// The box, snapshot and port-forward stores: one JSON file per record in the
// folders "boxes", "snapshots" and "ports" of the state directory.
//
// Every load reads its file anew and gives the caller a record of its own;
// nothing is cached or locked, and the last whole-file write wins. A file that
// cannot be read or decoded counts as absent, and listings leave it out.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// ---------------------------------------------------------------- boxes

// The box's record, keys missing from the stored object filled from the
// defaults of a new record. None when absent, undecodable, or the name breaks
// the box-name rule.
rt::task<std::optional<BoxConfig>> load_box(std::string name);
// As load_box; none raises Failed(4, "no such box '<name>'").
rt::task<BoxConfig> load_box_or_fail(std::string name);
// Writes boxes/<box.name>.json (folder created as needed). Failures raise.
rt::task<void> save_box(BoxConfig box);
// As save_box for callers that go on either way: false when the write failed.
// Only cancellation is raised.
rt::task<bool> try_save_box(BoxConfig box);
// Removes the record file; never fails.
rt::task<void> delete_box_config(std::string name);
// Every box record that loads, oldest `created_at` first.
rt::task<std::vector<BoxConfig>> all_boxes();
// Stamps `box.last_used_at` with now and saves it; failures other than
// cancellation are dropped (the caller's copy keeps the new stamp).
rt::task<void> touch_box(BoxConfig& box);
// -1, 0 or 1 by `created_at`.
int box_created_at_order(const BoxConfig& a, const BoxConfig& b);

// ---------------------------------------------------------------- snapshots

rt::task<std::optional<Snapshot>> load_snapshot(std::string name);
rt::task<void> save_snapshot(Snapshot snap);
rt::task<void> delete_snapshot_config(std::string name);
rt::task<std::vector<Snapshot>> all_snapshots();
int snapshot_created_at_order(const Snapshot& a, const Snapshot& b);

// ---------------------------------------------------------------- published ports

rt::task<std::optional<PortForward>> load_port_forward(std::string box, int32_t container_port);
// Writes ports/<box>-<container>.json. Failures raise.
rt::task<void> save_port_forward(PortForward record);
// Every port record of the folder that decodes, in the folder's own order.
rt::task<std::vector<PortForward>> all_port_forwards();

// ---------------------------------------------------------------- rename

// Moves what belongs to a box by name to its new name, best effort: the given
// port records of the old box (re-saved under the new name, old files
// removed), the job folder, and the history file. Only cancellation raises.
rt::task<void> migrate_box_records(std::string old_name, std::string new_name,
                                   std::vector<PortForward> ports);

// ---------------------------------------------------------------- env files

// The largest environment file read: anything the engine could take fits many
// times over, and /dev/zero must not fill the memory.
constexpr size_t kMaxEnvFileBytes = 16 * 1024 * 1024;

// NAME=value lines in order of first appearance (a repeated name replaces the
// value in place); blank lines, "#" comments and lines without a name are
// skipped. The path may be a FIFO or a process substitution. An unreadable
// file raises Failed(1, "cannot read env file '<path>'"), one over
// kMaxEnvFileBytes Usage("env file '<path>' is too large").
rt::task<TextMap> read_env_file(std::string path);

}  // namespace tavrin
