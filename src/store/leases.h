// Leases: while a command of the tool works in or on a box's container (exec
// in every mode, shell, run, setup, the copies, files and cat, logs --follow,
// snapshot save, fork, disk, jobs, secrets push, port publish), it holds a
// lease on the box, a small file under <home>/leases/<box>/ naming its
// process. Housekeeping never pauses a box for
// idleness while a live lease stands: a pause would freeze the command (and
// under docker can wedge the container). A lease whose process is gone (a
// command killed outright) counts for nothing and is cleared by the next
// look.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <string>

namespace tavrin {

// A lease held by this process; its file goes with the object, so a road
// that ends by an error or a signal leaves none behind.
class BoxLease {
public:
    BoxLease() = default;
    explicit BoxLease(std::string path) : path_(std::move(path)) {}
    ~BoxLease() { drop(); }
    BoxLease(BoxLease&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    BoxLease& operator=(BoxLease&& o) noexcept;
    BoxLease(const BoxLease&) = delete;
    BoxLease& operator=(const BoxLease&) = delete;
    bool held() const { return !path_.empty(); }
    // Removes the lease file at once; idempotent.
    void drop() noexcept;

private:
    std::string path_;
};

// Takes a lease on `box` for this process, under the box's lock shared with
// the other commands taking theirs, so a housekeeping pass that holds the
// lock either has acted before it (and the command then finds the box
// paused by housekeeping and resumes it) or sees the lease. A change of the
// box in progress (an rm, a rename, a restore, a commit) is waited for as
// long as it lasts (share_box); a box that went meanwhile gets no lease.
// Under the lock one file is made, whatever the number of the box's leases.
// Best effort: a lease that cannot be written is none, and the command runs
// without it. Cancellation raises.
rt::task<BoxLease> take_box_lease(std::string box);

// Ends a command's use of the box: `last_used_at` is stamped with now (the
// idle time counts from the end of the command, not its start), then the
// lease goes. Failures other than cancellation and a busy lock are dropped.
rt::task<void> end_box_lease(BoxLease& lease, BoxConfig& box);

// Whether a live process holds a lease on `box`; lease files of processes
// that are gone are removed on the way. Only under the box's lock does a
// false answer hold until the caller acts.
rt::task<bool> box_has_live_lease(std::string box);

// The text a lease file holds for a process: "<pid> <start ticks>".
std::string lease_text(int pid, uint64_t start_ticks);
// Whether the text names a process that is still alive.
bool lease_text_alive(std::string_view text);
// The same text for a process that runs now, by its id; empty when it has
// ended. It names that process for good: a pid given to another process
// later has another start.
std::string process_text(int pid);
// Waits up to `limit_ms` for the process such a text names to end; false
// when it still runs then. An empty text names none.
rt::task<bool> wait_for_process_end(std::string text, int64_t limit_ms);

}  // namespace tavrin
