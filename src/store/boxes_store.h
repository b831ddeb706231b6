// The box, snapshot and port-forward stores: one JSON file per record in the
// folders "boxes", "snapshots" and "ports" of the state directory.
//
// Every load reads its file anew and gives the caller a record of its own;
// nothing is cached. A command that changes a box record does it under the
// lock of the boxes folder, on the record read afresh there, so no change of
// another command is lost. A file that cannot be read or decoded counts as
// absent for load_box; load_box_or_fail and the listing of every box say so.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// ---------------------------------------------------------------- boxes

// What reading a box's record file found: the record, or whether a file was
// there at all and why it does not decode.
struct BoxRecordRead {
    std::optional<BoxConfig> box;
    bool present = false;  // a file is there (whether or not it decodes)
    std::string reason;    // why a present file gave no record
};
rt::task<BoxRecordRead> read_box_record(std::string name);

// The box's record, keys missing from the stored object filled from the
// defaults of a new record. None when absent, undecodable, or the name breaks
// the box-name rule.
rt::task<std::optional<BoxConfig>> load_box(std::string name);
// As load_box; none raises Failed(4, "no such box '<name>'"), and a record
// file that is there but does not decode Failed(1, "the record of box
// '<name>' is unreadable: '<path>': <reason>").
rt::task<BoxConfig> load_box_or_fail(std::string name);
// Writes boxes/<box.name>.json (folder created as needed) under the lock.
// For a new record; a change to an existing one goes through update_box.
// Failures raise.
rt::task<void> save_box(BoxConfig box);
// As save_box for callers that go on either way: the system's reason when
// the write failed (a full disk, say), none when it was written. Only
// cancellation and a busy lock are raised.
rt::task<std::optional<std::string>> try_save_box(BoxConfig box);

// Under the lock: reads the record of `name` afresh, applies `change` and
// writes it. None, with nothing written, when the record is not there (or
// does not decode). Write failures raise, as does a busy lock.
rt::task<std::optional<BoxConfig>> update_box(std::string name,
                                              std::function<void(BoxConfig&)> change);
// For the best-effort writes after an engine action: applies `change` as
// update_box does and, when it was saved, gives `box` the record as saved (a
// change that another command made meanwhile included). When it could not be
// saved, `change` is still applied to `box` itself; answers false. Only
// cancellation and a busy lock are raised.
rt::task<bool> try_update_box(BoxConfig& box, std::function<void(BoxConfig&)> change);

// For a command that must write box records as one step (rename): the lock of
// the boxes folder, and the write that takes no lock of its own while the
// caller holds it.
rt::task<rt::file_lock> lock_boxes();
rt::task<void> write_box_record(const BoxConfig& box);
// Removes the record file under the lock of the records; never fails but for
// a busy lock.
rt::task<void> delete_box_config(std::string name);
// The same removal for a caller that holds the lock of the records.
rt::task<void> delete_box_record(std::string name);
// Removes what the state directory keeps of a box that is gone: its record,
// its job records, so a new box of the same name starts with none of the
// old one's jobs, and its leases. Never fails.
rt::task<void> delete_removed_box(std::string name);
// The lock of one box, held by a command that must act on the box as one step
// (rm, rename, gc's actions), and shared while a command's lease on it is
// taken (share_box), so a box never changes name or goes while another
// command acts on it. Taken
// before the lock of the boxes folder, never after it. A box removed (or
// renamed away) while the caller waited leaves it holding a lock no later
// command takes, and no record to act on. lock_box waits for it as long as
// for a state file (housekeeping, which leaves a busy box for its next
// pass); Busy("box '<name>' is busy: another command is changing it; try
// again") when it is not free by then.
rt::task<rt::file_lock> lock_box(std::string name);

// How long a command that changes a box (restore, rm, rename, start, stop,
// a snapshot's or a fork's commit and the like) waits for another change of
// the box in progress to end: a restore of a large box takes a while, and on
// a loaded machine an engine's rm or pause can take longer than a state
// file's wait.
inline constexpr int64_t kBoxChangeWaitMs = 120000;
// The box's lock, waited for up to kBoxChangeWaitMs; the same Busy failure
// as lock_box when it is not free by then.
rt::task<rt::file_lock> wait_for_box(std::string name);
// The lock of a name a box is about to be made under, held by its creation
// from the name's checks to its record, so that a container the creation
// runs meanwhile is judged by others (gc, rm) only once it is recorded or
// gone: as wait_for_box, and never the lock of a folder that went while it
// waited, which a later command would not take.
rt::task<rt::file_lock> lock_new_box(std::string name);

// The box's lock when no command holds it now; none when one does (a change
// of the box is under way, and is that command's to finish).
rt::task<std::optional<rt::file_lock>> box_lock_if_free(std::string name);
// Whether a command holds the box's lock now. Never makes the lock folder.
rt::task<bool> box_change_under_way(std::string name);

// How long a command that only uses a box waits for a change before it says
// on standard error that it still waits.
inline constexpr int64_t kBoxWaitNoticeMs = 60000;
// For a command that only uses the box (exec, cp, a snapshot's save and the
// like) while it takes its lease: the box's lock shared with every other
// such command, so uses never wait on one another, and waited for as long as
// a change of the box holds it, never failing busy. Once it has waited
// `notice_after_ms` it says so on standard error, once, and waits on. A
// cancelling signal ends the wait.
rt::task<rt::file_lock> share_box(std::string name, int64_t notice_after_ms = kBoxWaitNoticeMs);
// The same wait, for the lock alone: for a small change a command that uses
// the box makes on its way (the wake of a box housekeeping paused).
rt::task<rt::file_lock> wait_out_box_change(std::string name);

// The lock folder of a name that has no record (a rename that did not
// happen took it), removed; a name with a record keeps its folder. Never
// fails but by cancellation.
rt::task<void> drop_lock_folder_of_absent(std::string name);

// The same for a folder that holds nothing (no lease of a command still at
// work): what a command that found the box gone leaves. Never fails but by
// cancellation.
rt::task<void> drop_empty_lock_folder_of_absent(std::string name);

// For a command whose work in the box failed: waits for a change of the box
// in progress (an rm, say) to end, then answers whether the box's record is
// gone, so a command that lost a race with rm can say "no such box". Never
// makes the box's lock folder.
rt::task<bool> box_removed(std::string name);

// A box held for a change of its container (restore, start, stop, pause and
// the like): its lock (wait_for_box), and its record read afresh under it, so
// a command that changed or removed the box meanwhile is seen. Fails as
// load_box_or_fail does, before and after the wait.
struct LockedBox {
    rt::file_lock lock;
    BoxConfig box;
};
rt::task<LockedBox> lock_box_for_change(std::string name);

// Every box record that loads, oldest `created_at` first. Each record file
// that is there but does not decode is reported on standard error
// ("tavrin: skipping unreadable record '<path>': <reason>") and left out.
rt::task<std::vector<BoxConfig>> all_boxes();
// Stamps `last_used_at` with now on the stored record (try_update_box);
// failures other than cancellation and a busy lock are dropped (the caller's
// copy has the new stamp either way).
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
// A port record's text decoded; none when it is no record (a publish's
// claim, an empty or cut-short file).
std::optional<PortForward> decode_port_forward(const std::string& text);
// The box ports of the files that the ports folder holds under this box's
// name ("<box>-<port>.json"), whatever is in them; a box whose name is the
// start of another's ("web" and "web-2") gets only its own.
rt::task<std::vector<int32_t>> box_port_files(std::string box);

// ---------------------------------------------------------------- rename

// Moves what belongs to a box by name to its new name, best effort: the given
// port records of the old box (re-saved under the new name, old files
// removed), the leases of commands still running in it, the job folder, and
// the history file. Only cancellation raises.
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
