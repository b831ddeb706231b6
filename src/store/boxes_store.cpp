#include "store/boxes_store.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "runtime/failure.h"
#include "store/state_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>

namespace tavrin {

namespace json = boost::json;

namespace {

std::string boxes_dir() { return path_join(tavrin_home(), "boxes"); }
std::string snapshots_dir() { return path_join(tavrin_home(), "snapshots"); }
std::string ports_dir() { return path_join(tavrin_home(), "ports"); }

std::optional<json::value> parse_json(const std::string& text) {
    json::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

// A record written before some field existed still loads: each key the stored
// object lacks takes the value a new record would have, made now.
void complete_box_object(json::object& stored) {
    json::object defaults = new_box_config("", "", "").to_json();
    for (auto& kv : defaults)
        if (!stored.contains(kv.key())) stored[kv.key()] = kv.value();
}

template <class Record>
std::optional<Record> decode(const json::value& v) {
    try {
        return Record::from_json(v);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

// The record in `text`, or why it is none.
BoxRecordRead decode_box_text(const std::string& text) {
    BoxRecordRead read;
    read.present = true;
    auto v = parse_json(text);
    if (!v) {
        read.reason = "not a JSON document";
        return read;
    }
    if (v->is_object()) complete_box_object(v->get_object());
    try {
        read.box = BoxConfig::from_json(*v);
    } catch (const DecodeError& e) {
        read.reason = e.what();
    }
    return read;
}

template <class Record>
std::optional<Record> decode_text(const std::string& text) {
    auto v = parse_json(text);
    if (!v) return std::nullopt;
    return decode<Record>(*v);
}

// Entry names of a record folder that end in ".json", without that ending.
// Temporary files of a write in progress never end so.
rt::task<std::vector<std::string>> record_names(std::string dir) {
    std::vector<std::string> names;
    std::vector<std::string> entries = co_await list_dir(std::move(dir));
    for (auto& entry : entries)
        if (entry.size() > 5 && entry.ends_with(".json"))
            names.push_back(entry.substr(0, entry.size() - 5));
    co_return names;
}

template <class T>
int created_at_order(const T& a, const T& b) {
    return a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------- boxes

rt::task<BoxRecordRead> read_box_record(std::string name) {
    BoxRecordRead read;
    if (!valid_box_name(name)) co_return read;
    TextFile file = co_await read_text_file(box_config_path(name));
    if (!file.present) co_return read;
    if (!file.text) {
        read.present = true;
        read.reason = "it cannot be read as UTF-8 text";
        co_return read;
    }
    co_return decode_box_text(*file.text);
}

rt::task<std::optional<BoxConfig>> load_box(std::string name) {
    BoxRecordRead read = co_await read_box_record(std::move(name));
    co_return std::move(read.box);
}

rt::task<BoxConfig> load_box_or_fail(std::string name) {
    BoxRecordRead read = co_await read_box_record(name);
    if (read.box) co_return std::move(*read.box);
    // A box whose record is damaged still exists: saying otherwise would send
    // the user to create it anew over the record.
    if (read.present)
        throw Failed(1, "the record of box '" + name + "' is unreadable: '" + box_config_path(name) +
                            "': " + read.reason);
    throw Failed(4, "no such box '" + name + "'");
}

namespace {

CliError box_busy(const std::string& name) {
    return Busy("box '" + name + "' is busy: another command is changing it; try again");
}

// How a waiter holds the box: for a change, alone and for a bounded time; for
// a use, beside the other uses and for as long as a change lasts.
struct BoxHold {
    rt::lock_kind kind = rt::lock_kind::exclusive;
    std::optional<int64_t> wait_ms;  // none: while a change holds the box
    int64_t notice_after_ms = kBoxWaitNoticeMs;
};

// The longest single wait for the lock; a use waits chunk after chunk.
constexpr int64_t kUseWaitChunkMs = 3600 * 1000;

// The box's lock is its folder under leases, which an rm removes with the
// box and a rename may drop: a command that waited meanwhile holds the
// folder that went. Then the box as the change left it decides: one that
// has a record again (made anew) is locked afresh under its folder; one
// that has none is answered with the lock of the folder that went, which no
// later command can take (the caller finds no record and acts on that).
rt::task<rt::file_lock> hold_box(std::string name, BoxHold how) {
    std::string dir = box_leases_dir(name);
    const int64_t started = rt::now_millis();
    std::optional<int64_t> deadline;
    if (how.wait_ms) deadline = started + *how.wait_ms;
    bool told = false;
    for (;;) {
        co_await make_state_folder(dir);
        std::optional<rt::file_lock> lock;
        bool vanished = false;
        try {
            int64_t now = rt::now_millis();
            int64_t wait = deadline ? std::max<int64_t>(0, *deadline - now) : kUseWaitChunkMs;
            // A use that waits long says so once, then waits on.
            if (!deadline && !told) wait = std::max<int64_t>(0, started + how.notice_after_ms - now);
            lock = co_await rt::lock_path(dir, wait, how.kind);
        } catch (const std::system_error& e) {
            // Removed between its making and its opening.
            if (e.code() != std::errc::no_such_file_or_directory) throw;
            vanished = true;
        }
        if (!vanished && !lock) {
            if (deadline) throw box_busy(name);
            if (!told) {
                told = true;
                co_await warn_line("tavrin: still waiting: another command is changing box '" + name + "'");
            }
            continue;
        }
        if (lock && lock->still_at(dir)) co_return std::move(*lock);
        BoxRecordRead read = co_await read_box_record(name);
        if (lock && !read.present) co_return std::move(*lock);
        if (deadline && rt::now_millis() >= *deadline) throw box_busy(name);
    }
}

}  // namespace

rt::task<rt::file_lock> lock_box(std::string name) {
    co_return co_await hold_box(std::move(name), BoxHold{rt::lock_kind::exclusive, kStateLockTimeoutMs});
}

rt::task<rt::file_lock> wait_for_box(std::string name) {
    co_return co_await hold_box(std::move(name), BoxHold{rt::lock_kind::exclusive, kBoxChangeWaitMs});
}

rt::task<rt::file_lock> share_box(std::string name, int64_t notice_after_ms) {
    co_return co_await hold_box(std::move(name), BoxHold{rt::lock_kind::shared, std::nullopt, notice_after_ms});
}

rt::task<rt::file_lock> wait_out_box_change(std::string name) {
    co_return co_await hold_box(std::move(name), BoxHold{rt::lock_kind::exclusive, std::nullopt});
}

rt::task<std::optional<rt::file_lock>> box_lock_if_free(std::string name) {
    std::optional<rt::file_lock> lock;
    try {
        lock = co_await hold_box(std::move(name), BoxHold{rt::lock_kind::exclusive, 0});
    } catch (const CliError& e) {
        if (e.code != 75) throw;
    }
    co_return lock;
}

rt::task<bool> box_change_under_way(std::string name) {
    if (!valid_box_name(name)) co_return false;
    try {
        std::optional<rt::file_lock> lock = co_await rt::lock_path(box_leases_dir(name), 0);
        co_return !lock;
    } catch (const std::system_error& e) {
        // No lock folder: nothing holds it.
        if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
    co_return false;
}

rt::task<rt::file_lock> lock_new_box(std::string name) {
    std::string dir = box_leases_dir(name);
    int64_t deadline = rt::now_millis() + kBoxChangeWaitMs;
    for (;;) {
        BoxHold how{rt::lock_kind::exclusive, std::max<int64_t>(0, deadline - rt::now_millis())};
        rt::file_lock lock = co_await hold_box(name, how);
        if (lock.still_at(dir)) co_return lock;
        if (rt::now_millis() >= deadline) throw box_busy(name);
    }
}

rt::task<void> drop_lock_folder_of_absent(std::string name) {
    if (!valid_box_name(name)) co_return;
    BoxRecordRead read = co_await read_box_record(name);
    if (read.present) co_return;
    try {
        co_await rt::remove_tree(box_leases_dir(name));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<void> drop_empty_lock_folder_of_absent(std::string name) {
    if (!valid_box_name(name)) co_return;
    BoxRecordRead read = co_await read_box_record(name);
    if (read.present) co_return;
    try {
        // Only while no command holds the folder's lock: a create of the
        // name holds it, empty, while it makes the box, and gc must find
        // that lock where it looks.
        std::optional<rt::file_lock> held = co_await rt::lock_path(box_leases_dir(name), 0);
        if (!held) co_return;
        read = co_await read_box_record(name);
        if (read.present) co_return;
        co_await rt::remove_path(box_leases_dir(name));  // an empty folder only
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<bool> box_removed(std::string name) {
    if (!valid_box_name(name)) co_return false;
    try {
        // Held only to wait: a removal holds it to its end. A folder gone
        // with its box is a removal that has ended.
        std::optional<rt::file_lock> held = co_await rt::lock_path(box_leases_dir(name), kBoxChangeWaitMs);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    BoxRecordRead read = co_await read_box_record(std::move(name));
    co_return !read.present;
}

rt::task<LockedBox> lock_box_for_change(std::string name) {
    // Refused before any wait, and before a lock folder is made for a name
    // that names nothing.
    BoxConfig first = co_await load_box_or_fail(name);
    rt::file_lock lock = co_await wait_for_box(first.name);
    BoxConfig box = co_await load_box_or_fail(std::move(name));
    co_return LockedBox{std::move(lock), std::move(box)};
}

rt::task<rt::file_lock> lock_boxes() {
    // Any record path names the folder; the lock is the folder's.
    co_return co_await lock_state_file(path_join(boxes_dir(), "boxes.json"),
                                       "the box records are busy: other commands are changing them; try again");
}

rt::task<void> write_box_record(const BoxConfig& box) {
    std::string path = box_config_path(box.name);
    co_await make_state_folder(boxes_dir());
    co_await write_record(path, json::serialize(box.to_json()));
}

rt::task<void> save_box(BoxConfig box) {
    box_config_path(box.name);  // an invalid name fails before the lock
    rt::file_lock lock = co_await lock_boxes();
    co_await write_box_record(box);
}


rt::task<std::optional<std::string>> try_save_box(BoxConfig box) {
    std::exception_ptr failure;
    try {
        co_await save_box(std::move(box));
    } catch (...) {
        rt::rethrow_if_cancelled();
        if (is_busy_error(std::current_exception())) throw;
        failure = std::current_exception();
    }
    if (!failure) co_return std::nullopt;
    co_return rt::failure_reason(failure);
}

rt::task<std::optional<BoxConfig>> update_box(std::string name,
                                              std::function<void(BoxConfig&)> change) {
    if (!valid_box_name(name)) co_return std::nullopt;
    rt::file_lock lock = co_await lock_boxes();
    std::optional<BoxConfig> box = co_await load_box(name);
    if (!box) co_return std::nullopt;
    change(*box);
    co_await write_box_record(*box);
    co_return box;
}

rt::task<bool> try_update_box(BoxConfig& box, std::function<void(BoxConfig&)> change) {
    std::optional<BoxConfig> saved;
    try {
        saved = co_await update_box(box.name, change);
    } catch (...) {
        rt::rethrow_if_cancelled();
        if (is_busy_error(std::current_exception())) throw;
    }
    if (saved) {
        box = std::move(*saved);
        co_return true;
    }
    change(box);
    co_return false;
}

rt::task<void> delete_box_record(std::string name) {
    if (!valid_box_name(name)) co_return;
    try {
        co_await rt::remove_path(box_config_path(name));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<void> delete_box_config(std::string name) {
    if (!valid_box_name(name)) co_return;
    // Nothing to remove: no lock, and no folder made for one.
    bool there = co_await rt::path_exists(box_config_path(name));
    if (!there) co_return;
    // Under the lock of the records: a change read before the removal (a
    // command's last-use stamp) is written before it, never after it, so no
    // record comes back once its box is gone.
    std::optional<rt::file_lock> lock;
    try {
        lock = co_await lock_boxes();
    } catch (...) {
        rt::rethrow_if_cancelled();
        if (is_busy_error(std::current_exception())) throw;
    }
    co_await delete_box_record(std::move(name));
}

rt::task<void> delete_removed_box(std::string name) {
    if (!valid_box_name(name)) co_return;
    co_await delete_box_config(name);
    // The leases go with the box: those of commands killed in it, and the
    // folder whose lock the removal holds (a command waiting for it finds
    // the record gone).
    for (const std::string& dir : {box_jobs_dir(name), box_leases_dir(name)}) {
        try {
            co_await rt::remove_tree(dir);
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
    }
}

rt::task<std::vector<BoxConfig>> all_boxes() {
    std::vector<BoxConfig> boxes;
    std::string dir = boxes_dir();
    std::vector<std::string> names = co_await record_names(dir);
    for (auto& name : names) {
        BoxRecordRead read = co_await read_box_record(name);
        if (read.box) {
            boxes.push_back(std::move(*read.box));
            continue;
        }
        // A file whose name is no box name is no box record at all.
        if (!valid_box_name(name)) continue;
        if (!read.present) continue;  // removed since the listing
        // Left out of the listing, but never in silence: the box it held
        // still has a container, and its limits no longer apply.
        co_await warn_line("tavrin: skipping unreadable record '" + path_join(dir, name + ".json") +
                           "': " + read.reason);
    }
    std::stable_sort(boxes.begin(), boxes.end(), [](const BoxConfig& a, const BoxConfig& b) {
        return box_created_at_order(a, b) < 0;
    });
    co_return boxes;
}

rt::task<void> touch_box(BoxConfig& box) {
    int64_t now = rt::now_millis() / 1000;
    co_await try_update_box(box, [now](BoxConfig& b) { b.last_used_at = now; });
}

int box_created_at_order(const BoxConfig& a, const BoxConfig& b) { return created_at_order(a, b); }

// ---------------------------------------------------------------- snapshots

rt::task<std::optional<Snapshot>> load_snapshot(std::string name) {
    if (!valid_snapshot_name(name)) co_return std::nullopt;
    auto text = co_await read_text(snapshot_config_path(name));
    if (!text) co_return std::nullopt;
    co_return decode_text<Snapshot>(*text);
}

rt::task<void> save_snapshot(Snapshot snap) {
    std::string path = snapshot_config_path(snap.name);
    co_await make_state_folder(snapshots_dir());
    co_await write_record(path, json::serialize(snap.to_json()));
}

rt::task<void> delete_snapshot_config(std::string name) {
    if (!valid_snapshot_name(name)) co_return;
    try {
        co_await rt::remove_path(snapshot_config_path(name));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<std::vector<Snapshot>> all_snapshots() {
    std::vector<Snapshot> snaps;
    std::vector<std::string> names = co_await record_names(snapshots_dir());
    for (auto& name : names) {
        std::optional<Snapshot> snap = co_await load_snapshot(name);
        if (snap) snaps.push_back(std::move(*snap));
    }
    std::stable_sort(snaps.begin(), snaps.end(), [](const Snapshot& a, const Snapshot& b) {
        return snapshot_created_at_order(a, b) < 0;
    });
    co_return snaps;
}

int snapshot_created_at_order(const Snapshot& a, const Snapshot& b) { return created_at_order(a, b); }

// ---------------------------------------------------------------- published ports

rt::task<std::optional<PortForward>> load_port_forward(std::string box, int32_t container_port) {
    if (!valid_box_name(box)) co_return std::nullopt;
    auto text = co_await read_text(port_record_path(box, container_port));
    if (!text) co_return std::nullopt;
    co_return decode_text<PortForward>(*text);
}

rt::task<void> save_port_forward(PortForward record) {
    std::string path = port_record_path(record.box, record.container);
    co_await make_state_folder(ports_dir());
    co_await write_record(path, json::serialize(record.to_json()));
}

rt::task<std::vector<PortForward>> all_port_forwards() {
    std::vector<PortForward> records;
    std::string dir = ports_dir();
    std::vector<std::string> stems = co_await record_names(dir);
    for (auto& stem : stems) {
        auto text = co_await read_text(path_join(dir, stem + ".json"));
        if (!text) continue;
        if (auto rec = decode_text<PortForward>(*text)) records.push_back(std::move(*rec));
    }
    co_return records;
}

std::optional<PortForward> decode_port_forward(const std::string& text) {
    return decode_text<PortForward>(text);
}

rt::task<std::vector<int32_t>> box_port_files(std::string box) {
    std::vector<int32_t> ports;
    if (!valid_box_name(box)) co_return ports;
    std::vector<std::string> stems = co_await record_names(ports_dir());
    std::string prefix = box + "-";
    for (const std::string& stem : stems) {
        if (!stem.starts_with(prefix)) continue;
        std::string_view digits = std::string_view(stem).substr(prefix.size());
        int32_t port = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
        if (port < 1 || port > 65535 || std::to_string(port) != digits) continue;
        ports.push_back(port);
    }
    co_return ports;
}

// ---------------------------------------------------------------- rename

namespace {

// Renames `from` to `to` when `from` exists; every failure but cancellation
// leaves things as they are.
rt::task<void> move_if_present(std::string from, std::string to) {
    bool exists = false;
    try {
        exists = co_await rt::path_exists(from);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (!exists) co_return;
    try {
        co_await rt::rename_path(from, to);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

// A command still running in the box keeps it in use under its new name.
// The folders stay where they are: each is its box's lock.
rt::task<void> move_leases(std::string old_name, std::string new_name) {
    std::string from = box_leases_dir(old_name), to = box_leases_dir(new_name);
    std::vector<std::string> leases = co_await list_dir(from);
    if (leases.empty()) co_return;
    try {
        co_await make_state_folder(to);
    } catch (...) {
        rt::rethrow_if_cancelled();
        co_return;
    }
    for (const std::string& lease : leases) co_await move_if_present(path_join(from, lease), path_join(to, lease));
}

}  // namespace

rt::task<void> migrate_box_records(std::string old_name, std::string new_name,
                                   std::vector<PortForward> ports) {
    // Moving a name onto itself would save each port record and then remove
    // the very file it was saved to.
    if (old_name == new_name) co_return;
    if (!valid_box_name(old_name) || !valid_box_name(new_name)) co_return;

    for (auto& rec : ports) {
        if (rec.box != old_name) continue;
        std::string old_file = port_record_path(old_name, rec.container);
        rec.box = new_name;
        bool saved = false;
        try {
            co_await save_port_forward(rec);
            saved = true;
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        if (!saved) continue;
        try {
            co_await rt::remove_path(old_file);
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
    }

    co_await move_leases(old_name, new_name);
    co_await move_if_present(box_jobs_dir(old_name), box_jobs_dir(new_name));
    co_await move_if_present(box_history_path(old_name), box_history_path(new_name));
}

// ---------------------------------------------------------------- env files

rt::task<TextMap> read_env_file(std::string path) {
    UserText file = co_await read_user_text(path, kMaxEnvFileBytes);
    if (file.too_large) throw Usage("env file '" + path + "' is too large");
    if (!file.text) throw Failed(1, "cannot read env file '" + path + "'");
    const std::string& text = *file.text;
    TextMap vars;
    TextMapWriter writer(vars, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::string_view rest = text;
    for (size_t lines = 1;; ++lines) {
        // Millions of lines take a while: a signal must not wait for them.
        if (lines % 65536 == 0) rt::throw_if_cancel_requested();
        auto nl = rest.find('\n');
        std::string line = trim_space(rest.substr(0, nl));
        if (!line.empty() && line[0] != '#') {
            auto eq = line.find('=');
            if (eq != std::string_view::npos && eq != 0)
                writer.set(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    co_return vars;
}

}  // namespace tavrin
