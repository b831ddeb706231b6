#include "store/leases.h"

#include "cli/text.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <charconv>

namespace tavrin {

BoxLease& BoxLease::operator=(BoxLease&& o) noexcept {
    if (this != &o) {
        drop();
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}

void BoxLease::drop() noexcept {
    if (path_.empty()) return;
    rt::remove_file_now(path_);
    path_.clear();
}

std::string lease_text(int pid, uint64_t start_ticks) {
    return std::to_string(pid) + " " + std::to_string(start_ticks) + "\n";
}

bool lease_text_alive(std::string_view text) {
    int pid = 0;
    uint64_t start = 0;
    const char* end = text.data() + text.size();
    auto [p1, e1] = std::from_chars(text.data(), end, pid);
    if (e1 != std::errc() || p1 == end || *p1 != ' ') return false;
    auto [p2, e2] = std::from_chars(p1 + 1, end, start);
    if (e2 != std::errc()) return false;
    std::optional<uint64_t> now_start = rt::process_start_ticks(pid);
    return now_start && *now_start == start;
}

std::string process_text(int pid) {
    std::optional<uint64_t> start = rt::process_start_ticks(pid);
    return start ? lease_text(pid, *start) : std::string();
}

rt::task<bool> wait_for_process_end(std::string text, int64_t limit_ms) {
    int64_t deadline = rt::now_millis() + limit_ms;
    while (!text.empty() && lease_text_alive(text)) {
        if (rt::now_millis() >= deadline) co_return false;
        co_await rt::sleep_ms(50);
    }
    co_return true;
}

namespace {

// The lease files of processes that are gone, removed. Needs no lock: a
// process that is gone never comes back. Another command may be writing its
// lease meanwhile, though: only a whole one (its line ended) is judged.
rt::task<void> clear_dead_leases(std::string dir) {
    std::vector<std::string> names = co_await list_dir(dir);
    for (const std::string& name : names) {
        std::string path = path_join(dir, name);
        std::optional<std::string> text = co_await read_text(path);
        if (text && text->ends_with('\n') && !lease_text_alive(*text)) rt::remove_file_now(path);
    }
}

}  // namespace

rt::task<BoxLease> take_box_lease(std::string box) {
    std::optional<uint64_t> start = rt::process_start_ticks(rt::process_id());
    if (!start) co_return BoxLease();
    std::string dir = box_leases_dir(box);
    // Leases of commands killed outright go at the next lease taken, not
    // only at gc's next look; before the lock, which then covers one file's
    // making however many leases the box has.
    co_await clear_dead_leases(dir);
    std::optional<rt::file_lock> lock;
    try {
        // Shared with the other commands that use the box, and waited for
        // while a change holds it: a command that meets an rm, a rename, a
        // commit or a pause by gc acts on what that left.
        lock = co_await share_box(box);
    } catch (...) {
        // A state directory that cannot be written (read-only, full) stops
        // no command.
        rt::rethrow_if_cancelled();
    }
    if (!lock) co_return BoxLease();
    // The box went while this command waited (removed, or renamed away):
    // nothing to lease, and the caller finds no record.
    if (!lock->still_at(dir)) co_return BoxLease();
    std::string path;
    bool made = false;
    try {
        path = path_join(dir, std::to_string(rt::process_id()) + "-" + hex_encode(rt::random_bytes(8)));
        co_await rt::create_file(path, lease_text(rt::process_id(), *start), 0644);
        made = true;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return made ? BoxLease(std::move(path)) : BoxLease();
}

rt::task<void> end_box_lease(BoxLease& lease, BoxConfig& box) {
    // Stamped before the lease goes, so no pass sees the box unleased with
    // the stamp of the command's start.
    co_await touch_box(box);
    lease.drop();
}

rt::task<bool> box_has_live_lease(std::string box) {
    std::string dir = box_leases_dir(box);
    std::vector<std::string> names = co_await list_dir(dir);
    bool live = false;
    for (const std::string& name : names) {
        std::string path = path_join(dir, name);
        // The folder itself is the lock; it holds lease files only, and a
        // write in progress never shows half a lease (each is written whole
        // before the lock is let go).
        std::optional<std::string> text = co_await read_text(path);
        if (!text) continue;
        if (lease_text_alive(*text)) {
            live = true;
            continue;
        }
        rt::remove_file_now(path);
    }
    co_return live;
}

}  // namespace tavrin
