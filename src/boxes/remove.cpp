#include "boxes/remove.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/images.h"
#include "engine/lookups.h"
#include "engine/owner_gate.h"
#include "engine/state.h"
#include "engine/swap.h"
#include "ports/unpublish.h"
#include "runtime/failure.h"
#include "store/boxes_store.h"
#include "store/leases.h"
#include "store/state_dir.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>

namespace tavrin {

namespace json = boost::json;

namespace {

CliError no_such_box(const std::string& name) { return Failed(4, "no such box '" + name + "'"); }

// The box a command names: its record, whose `name` is used from then on. A
// record whose own name breaks the rule (a hand-edited file) is no box, so
// that name never reaches a path or the engine.
rt::task<BoxConfig> load_named_box(std::string name) {
    BoxConfig box = co_await load_box_or_fail(name);
    if (!valid_box_name(box.name)) throw no_such_box(name);
    co_return box;
}

}  // namespace

bool made_for_box(const ContainerOwner& owner, std::string_view name) { return owner.managed && owner.box == name; }

// ---------------------------------------------------------------- rename

namespace {

// Under the lock of the records: the record as it is now, written under the
// new name, the old one removed. Failed(1, "could not write <path>: <reason>")
// when the new record cannot be written (the old one then stays).
rt::task<BoxConfig> move_box_record(std::string old_name, std::string new_name) {
    rt::file_lock lock = co_await lock_boxes();
    std::optional<BoxConfig> box = co_await load_box(old_name);
    if (!box) throw Failed(4, "no such box '" + old_name + "'");
    std::optional<BoxConfig> taken = co_await load_box(new_name);
    if (taken) throw Failed(1, "box '" + new_name + "' already exists");
    box->name = new_name;
    std::string path = box_config_path(new_name);
    std::exception_ptr failure;
    try {
        co_await write_box_record(*box);
    } catch (...) {
        rt::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) throw Failed(1, "could not write " + path + ": " + rt::failure_reason(failure));
    co_await delete_box_record(old_name);
    co_return std::move(*box);
}

constexpr std::string_view kRenamePrefix = "rename-";
constexpr std::string_view kRenameSuffix = ".json";

std::string rename_intent_path(const std::string& old_name) {
    return path_join(intents_dir(), std::string(kRenamePrefix) + old_name + std::string(kRenameSuffix));
}

struct RenameIntent {
    std::string from, to;
    // The engine client of the rename once it runs (process_text): a
    // rename killed while its client ran is judged only once it has ended.
    std::string client;
};

rt::task<void> record_rename(const RenameIntent& intent) {
    json::object o;
    o["from"] = intent.from;
    o["to"] = intent.to;
    if (!intent.client.empty()) o["client"] = intent.client;
    co_await make_state_folder(intents_dir());
    co_await write_record(rename_intent_path(intent.from), json::serialize(o));
}

rt::task<std::vector<RenameIntent>> pending_renames() {
    std::vector<RenameIntent> found;
    std::vector<std::string> files = co_await list_dir(intents_dir());
    for (const std::string& file : files) {
        if (!file.starts_with(kRenamePrefix) || !file.ends_with(kRenameSuffix)) continue;
        std::optional<std::string> text = co_await read_text(path_join(intents_dir(), file));
        if (!text) continue;
        json::error_code ec;
        json::value doc = json::parse(*text, ec);
        const json::object* o = ec ? nullptr : doc.if_object();
        const json::value* from = o ? o->if_contains("from") : nullptr;
        const json::value* to = o ? o->if_contains("to") : nullptr;
        if (!from || !to || !from->is_string() || !to->is_string()) continue;
        RenameIntent intent{std::string(from->get_string()), std::string(to->get_string()), {}};
        if (const json::value* client = o->if_contains("client"); client && client->is_string())
            intent.client = std::string(client->get_string());
        // Only what a rename of this tool writes is acted on.
        if (valid_box_name(intent.from) && valid_box_name(intent.to) &&
            file == std::string(kRenamePrefix) + intent.from + std::string(kRenameSuffix))
            found.push_back(std::move(intent));
    }
    co_return found;
}

// Built outside a coroutine (g++ 12 miscompiles a lambda made in one that
// takes its locals): the intent, written again naming the client.
StepClientSeen note_rename_client(RenameIntent* intent) {
    return [intent](int pid) -> rt::task<void> {
        intent->client = process_text(pid);
        co_await record_rename(*intent);
    };
}

// Both names' locks, always in one order, so two renames that cross never
// wait for each other.
struct RenameLocks {
    rt::file_lock first, second;
};
rt::task<RenameLocks> lock_both(const std::string& a, const std::string& b) {
    const std::string& low = a < b ? a : b;
    const std::string& high = a < b ? b : a;
    rt::file_lock first = co_await wait_for_box(low);
    rt::file_lock second = co_await wait_for_box(high);
    co_return RenameLocks{std::move(first), std::move(second)};
}

// A rename killed between the engine's rename and the record's move: done
// when the container has the new name (the record follows it), undone
// otherwise. The caller holds both names' locks. Answers the box's name once
// settled; none when the intent is left for later.
rt::task<std::optional<std::string>> settle_rename(const RenameIntent& intent) {
    // The engine may still carry out the rename of a tool killed while its
    // client ran: until that client has ended, what the engine shows says
    // nothing of what the rename did.
    bool client_ended = co_await wait_for_process_end(intent.client, kBoxChangeWaitMs);
    if (!client_ended) co_return std::nullopt;
    std::string now_named = intent.from;
    BoxRecordRead old_record = co_await read_box_record(intent.from);
    BoxRecordRead new_record = co_await read_box_record(intent.to);
    if (old_record.box && !new_record.present) {
        ContainerOwner at_new = co_await container_owner(intent.to);
        std::string at_old = co_await container_state(intent.from);
        // An engine that does not answer leaves the intent for later.
        if (at_new.state == "unknown" || at_old == "unknown") co_return std::nullopt;
        // Another state directory's container under the new name was never
        // this rename's: the record stays where it is.
        std::optional<std::string> elsewhere = co_await other_state_folder(at_new);
        if (at_new.state != "missing" && !elsewhere && at_old == "missing") {
            co_await move_box_record(intent.from, intent.to);
            now_named = intent.to;
            try {
                std::vector<PortForward> ports = co_await all_port_forwards();
                co_await migrate_box_records(intent.from, intent.to, std::move(ports));
            } catch (...) {
                rt::rethrow_if_cancelled();
            }
        }
    } else if (new_record.box) {
        now_named = intent.to;
    }
    co_await rt::remove_path(rename_intent_path(intent.from));
    co_return now_named;
}

}  // namespace

rt::task<std::vector<std::string>> settle_renames(std::optional<std::string> name) {
    std::vector<RenameIntent> pending = co_await pending_renames();
    std::vector<std::string> settled;
    for (const RenameIntent& intent : pending) {
        if (name && intent.from != *name && intent.to != *name) continue;
        RenameLocks locks = co_await lock_both(intent.from, intent.to);
        std::optional<std::string> box = co_await settle_rename(intent);
        if (!box) continue;
        // The name the box does not have keeps no lock folder.
        co_await drop_lock_folder_of_absent(*box == intent.to ? intent.from : intent.to);
        settled.push_back(std::move(*box));
    }
    co_return settled;
}

rt::task<std::optional<std::string>> finish_engine_rename(std::string from, std::string to) {
    if (!valid_box_name(from) || !valid_box_name(to)) co_return std::nullopt;
    // A pending rename of either name is settle_renames' to judge.
    std::vector<RenameIntent> pending = co_await pending_renames();
    for (const RenameIntent& intent : pending)
        if (intent.from == from || intent.to == from || intent.from == to || intent.to == to) co_return std::nullopt;
    RenameLocks locks = co_await lock_both(from, to);
    // The same judgment as a rename's settling: the record moves only when
    // the container has the new name and none has the old one.
    RenameIntent intent{from, to, {}};
    std::optional<std::string> box = co_await settle_rename(intent);
    if (!box || *box != to) co_return std::nullopt;
    co_await drop_lock_folder_of_absent(from);
    co_return box;
}

namespace {

// The rename proper, under both names' locks.
rt::task<BoxConfig> rename_locked(std::string typed, std::string old_name, std::string new_name) {
    BoxConfig box = co_await load_named_box(typed);
    // The swap's containers carry the old name: they are put right first.
    co_await require_settled_swap(old_name);
    std::optional<BoxConfig> taken = co_await load_box(new_name);
    if (taken) throw Failed(1, "box '" + new_name + "' already exists");

    // The container first: until it has the new name nothing else is touched,
    // so a refusal by the engine leaves the box as it was.
    // Written first: a rename killed once the engine has renamed is finished
    // by the next command that names either box, or by gc.
    // Only a container of this state directory is renamed, and by its ID:
    // another one's under the old name (this box's own is gone) is not this
    // box's.
    ContainerOwner source = co_await container_owner(old_name);
    std::optional<std::string> held = co_await other_state_folder(source);
    if (held) throw Failed(1, "could not rename the container: " + held_elsewhere_text(old_name, *held));
    RenameIntent intent{old_name, new_name, {}};
    co_await record_rename(intent);
    std::vector<std::string> rename_args{"rename", owner_target(source, old_name), container_name(new_name)};
    CommandOutput r = co_await docker_capture_step(std::move(rename_args), false, note_rename_client(&intent));
    intent.client.clear();
    if (r.code != 0) {
        co_await settle_rename(intent);
        // The engine refuses a name another container holds: when another
        // state directory's does, that is what the user needs to know.
        ContainerOwner target = co_await container_owner(new_name);
        std::optional<std::string> elsewhere = co_await other_state_folder(target);
        if (elsewhere) throw Failed(1, held_elsewhere_text(new_name, *elsewhere) + "; choose another name");
        throw Failed(1, "could not rename the container: " + r.failure_reason());
    }

    std::exception_ptr failure;
    try {
        box = co_await move_box_record(old_name, new_name);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing half-renamed: the container gets its old name back.
        if (!rt::is_cancellation(failure)) {
            std::vector<std::string> back{"rename", container_name(new_name), container_name(old_name)};
            CommandOutput undone = co_await docker_capture(std::move(back));
            // Not renamed back: the intent stays, and the next command moves
            // the record after the container.
            if (undone.code == 0) co_await rt::remove_path(rename_intent_path(old_name));
        }
        std::rethrow_exception(failure);
    }

    try {
        std::vector<PortForward> ports = co_await all_port_forwards();
        co_await migrate_box_records(old_name, new_name, std::move(ports));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_await rt::remove_path(rename_intent_path(old_name));
    co_return box;
}

}  // namespace

rt::task<void> cmd_rename(Args args) {
    std::string typed = args.arg(0, "box name");
    co_await settle_renames(typed);
    BoxConfig box = co_await load_named_box(typed);
    std::string old_name = box.name;
    std::string new_name = args.arg(1, "new name");
    if (!valid_box_name(new_name)) throw Usage("bad box name '" + new_name + "'");
    co_await settle_renames(new_name);
    std::optional<BoxConfig> taken = co_await load_box(new_name);
    if (taken) throw Failed(1, "box '" + new_name + "' already exists");

    // The whole rename is one step under the locks of both names: an rm of
    // the box waits for it and then finds no box of the old name, rather
    // than reporting the removal of a box that lives on under the new one,
    // and gc never takes the container under its new name for one that no
    // record names.
    RenameLocks locks = co_await lock_both(old_name, new_name);
    std::exception_ptr failure;
    try {
        box = co_await rename_locked(typed, old_name, new_name);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The new name's lock folder was made for a box that did not come.
        if (!rt::is_cancellation(failure)) co_await drop_lock_folder_of_absent(new_name);
        std::rethrow_exception(failure);
    }
    // The old name names no box now; its leases moved with the box.
    co_await drop_lock_folder_of_absent(old_name);

    bool printed = co_await json_only(box.to_json());
    if (printed) co_return;
    co_await line("renamed to " + new_name);
}

// ---------------------------------------------------------------- rm

namespace {

// What rm removes: the box of a record; a record that does not decode (only
// rm can clear it away) with the container of its name; or a container the
// tool left under that name without a record.
struct Removable {
    std::string name;
    bool unreadable = false;  // the record file is there but does not decode
};

rt::task<Removable> removable_box(std::string typed) {
    BoxRecordRead read = co_await read_box_record(typed);
    if (read.box) {
        if (!valid_box_name(read.box->name)) throw no_such_box(typed);
        co_return Removable{read.box->name, false};
    }
    // A file is only read under a valid name, so this one names the box.
    if (read.present) co_return Removable{typed, true};
    // Nothing found or the name refused; only a valid name is looked up in
    // the engine. A container left under it without a record is removable
    // only when the tool made it for exactly that box, and for this state
    // directory: another one's container is never this one's to remove.
    if (!valid_box_name(typed)) throw no_such_box(typed);
    ContainerOwner owner = co_await container_owner(typed);
    std::optional<std::string> elsewhere = co_await other_state_folder(owner);
    if (elsewhere) throw with_note(no_such_box(typed), held_elsewhere_text(typed, *elsewhere));
    if (!made_for_box(owner, typed)) throw no_such_box(typed);
    co_return Removable{typed, false};
}

// Whether the container under the box's name is this state directory's;
// when another one's holds the name (the box's own is gone), says so, and
// it is left as it is.
rt::task<bool> leave_if_elsewhere(const ContainerOwner& owner, const std::string& name) {
    std::optional<std::string> elsewhere = co_await other_state_folder(owner);
    if (!elsewhere) co_return true;
    co_await warn_line("tavrin: " + held_elsewhere_text(name, *elsewhere) + "; it was left as it is");
    co_return false;
}

// The container of a box whose record does not decode: removed when the
// engine has one; true when it did. Anything but a clear "missing" from an
// engine that did not remove it fails, so the record is never dropped while
// its container may live on unseen.
rt::task<bool> remove_container_if_there(const std::string& name) {
    ContainerOwner owner = co_await container_owner(name);
    if (owner.state == "missing") co_return false;
    bool ours = co_await leave_if_elsewhere(owner, name);
    if (!ours) co_return false;
    CommandOutput r = co_await remove_container_named(owner_target(owner, name), true);
    if (r.code == 0) co_return true;
    std::string now = co_await container_state(name);
    co_await require_engine_state(now);
    if (now != "missing") throw Failed(1, "could not remove the container: " + r.failure_reason());
    co_return false;
}

rt::task<void> say_removed_unreadable(const std::string& name, bool container) {
    json::object doc;
    doc["removed"] = name;
    doc["unreadableRecord"] = box_config_path(name);
    doc["container"] = container;
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    std::string text = "removed the unreadable record " + box_config_path(name);
    text += container ? " and the container " + container_name(name)
                      : "; there was no container " + container_name(name);
    co_await line(text);
}

// An rm under way, on disk from before the engine's removal until the
// record has gone: a removal killed outright once the engine may have begun
// it is finished by the next command that lists or reads the box, or gc.
constexpr std::string_view kRemovePrefix = "remove-";
constexpr std::string_view kRemoveSuffix = ".json";

std::string removal_intent_path(const std::string& box) {
    return path_join(intents_dir(), std::string(kRemovePrefix) + box + std::string(kRemoveSuffix));
}

// The boxes with such a record.
rt::task<std::vector<std::string>> boxes_with_removals() {
    std::vector<std::string> boxes;
    std::vector<std::string> files = co_await list_dir(intents_dir());
    for (const std::string& file : files) {
        if (!file.starts_with(kRemovePrefix) || !file.ends_with(kRemoveSuffix)) continue;
        std::string box = file.substr(kRemovePrefix.size(), file.size() - kRemovePrefix.size() - kRemoveSuffix.size());
        if (valid_box_name(box)) boxes.push_back(std::move(box));
    }
    co_return boxes;
}

struct RemovalIntent {
    std::string box;
    std::string container;   // what the engine was told to remove (its ID when known)
    std::string fork_image;  // the unnamed image a fork's copy ran on, to go with it
    // The engine client of the removal once it runs (process_text): a
    // removal killed while its client ran is judged only once it has ended.
    std::string client;
};

rt::task<void> record_removal(const RemovalIntent& intent) {
    json::object o;
    o["box"] = intent.box;
    o["container"] = intent.container;
    if (!intent.fork_image.empty()) o["forkImage"] = intent.fork_image;
    if (!intent.client.empty()) o["client"] = intent.client;
    co_await make_state_folder(intents_dir());
    co_await write_record(removal_intent_path(intent.box), json::serialize(o));
}

// The removal of `box` a command left, as this tool wrote it; none when
// there is none, and one this tool did not write is cleared unread.
rt::task<std::optional<RemovalIntent>> read_removal(const std::string& box) {
    std::string path = removal_intent_path(box);
    std::optional<std::string> text = co_await read_text(path);
    if (!text) co_return std::nullopt;
    json::error_code ec;
    json::value doc = json::parse(*text, ec);
    const json::object* o = ec ? nullptr : doc.if_object();
    auto text_of = [&](std::string_view key) -> std::string {
        const json::value* v = o ? o->if_contains(key) : nullptr;
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    RemovalIntent intent{text_of("box"), text_of("container"), text_of("forkImage"), text_of("client")};
    if (intent.box != box || intent.container.empty()) {
        co_await rt::remove_path(path);
        co_return std::nullopt;
    }
    co_return intent;
}

// Built outside a coroutine (g++ 12 miscompiles a lambda made in one that
// takes its locals): the intent, written again naming the client.
StepClientSeen note_removal_client(RemovalIntent* intent) {
    return [intent](int pid) -> rt::task<void> {
        intent->client = process_text(pid);
        co_await record_removal(*intent);
    };
}

// What goes once the engine has removed the box's container: the record and
// the per-box records, the containers of a restore killed part way, and the
// image of a fork's copy; the intent last.
rt::task<void> finish_removal(const std::string& name, const std::string& fork_image) {
    co_await drop_swap(name);
    co_await delete_removed_box(name);
    co_await remove_box_port_logs(name);
    if (!fork_image.empty()) co_await remove_unnamed_image(fork_image);
    co_await rt::remove_path(removal_intent_path(name));
}

// A removal killed outright, under the box's lock: finished when the box's
// container is gone, undone (the intent alone goes) while it is still there.
// True when the box went; none while the engine's client still runs or the
// engine does not answer (the intent stays for the next look).
rt::task<std::optional<bool>> settle_removal(const RemovalIntent& intent) {
    bool client_ended = co_await wait_for_process_end(intent.client, kBoxChangeWaitMs);
    if (!client_ended) co_return std::nullopt;
    BoxRecordRead read = co_await read_box_record(intent.box);
    if (!read.present) {
        // The record went before the kill: only the rest is left to do.
        co_await finish_removal(intent.box, intent.fork_image);
        co_return true;
    }
    ContainerOwner owner = co_await container_owner(intent.box);
    if (owner.state == "unknown") co_return std::nullopt;
    // Another state folder's container under the name since is not the box's.
    std::optional<std::string> elsewhere = co_await other_state_folder(owner);
    bool gone = owner.state == "missing" || elsewhere.has_value();
    if (!gone) {
        co_await rt::remove_path(removal_intent_path(intent.box));
        co_return false;
    }
    co_await finish_removal(intent.box, intent.fork_image);
    co_return true;
}

}  // namespace

rt::task<bool> remove_box(std::string name, bool unreadable_record) {
    // A restore killed part way: its containers are put right first, so
    // none of them is left behind; those that cannot be go with the box.
    bool settled = co_await settle_swap(name);

    // Forwarders first, so none is left relaying to an address that is gone.
    try {
        co_await unpublish_box_ports(name);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }

    if (unreadable_record) {
        bool container = co_await remove_container_if_there(name);
        if (!settled) co_await drop_swap(name);
        co_await delete_removed_box(name);
        co_await remove_box_port_logs(name);
        co_return container;
    }

    // Only a container of this state directory goes, and by its ID: one
    // another state directory made under the name since is not touched.
    ContainerOwner owner = co_await container_owner(name);
    bool ours = co_await leave_if_elsewhere(owner, name);
    if (!ours) {
        if (!settled) co_await drop_swap(name);
        co_await delete_removed_box(name);
        co_return false;
    }
    // A fork's copy runs an image whose name went when the fork ended; the
    // image goes with the last copy that uses it.
    std::optional<BoxConfig> record = co_await load_box(name);
    std::optional<std::string> fork_image;
    if (record && record->image.starts_with("tavrin-fork-") && !owner.image.empty()) fork_image = owner.image;

    // On disk before the engine may begin: a kill from here on is finished
    // (or undone) by the next command that meets the box.
    RemovalIntent intent{name, owner_target(owner, name), fork_image.value_or(std::string()), {}};
    co_await record_removal(intent);
    CommandOutput r;
    std::exception_ptr failure;
    try {
        r = co_await remove_container_named(intent.container, true, note_removal_client(&intent));
        if (r.code != 0) {
            std::string state = co_await container_state(name);
            co_await require_engine_state(state);
            if (state != "missing") throw Failed(1, "could not remove the container: " + r.failure_reason());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failure this command lives to report keeps the record, as
        // before the removal began; only a signal leaves the intent, for the
        // next command to judge what the engine did.
        if (!rt::is_cancellation(failure)) co_await rt::remove_path(removal_intent_path(name));
        std::rethrow_exception(failure);
    }
    co_await finish_removal(name, intent.fork_image);
    co_return r.code == 0;
}

rt::task<std::vector<std::string>> settle_removals(std::optional<std::string> name) {
    std::vector<std::string> removed;
    std::vector<std::string> boxes = co_await boxes_with_removals();
    for (const std::string& box : boxes) {
        if (name && *name != box) continue;
        // A removal whose command still holds the box is that command's.
        std::optional<rt::file_lock> lock = co_await box_lock_if_free(box);
        if (!lock) continue;
        std::optional<RemovalIntent> intent = co_await read_removal(box);
        if (!intent) continue;
        std::optional<bool> gone = co_await settle_removal(*intent);
        if (gone && *gone) removed.push_back(box);
    }
    co_return removed;
}

rt::task<std::vector<std::string>> unsettled_changes() {
    std::vector<std::string> found;
    std::vector<std::string> swaps = co_await boxes_with_swaps();
    for (const std::string& box : swaps) {
        bool live = co_await box_change_under_way(box);
        if (!live) found.push_back("restore of box '" + box + "'");
    }
    std::vector<RenameIntent> renames = co_await pending_renames();
    for (const RenameIntent& intent : renames) {
        bool live = co_await box_change_under_way(intent.from);
        if (!live) found.push_back("rename of box '" + intent.from + "' to '" + intent.to + "'");
    }
    std::vector<std::string> removals = co_await boxes_with_removals();
    for (const std::string& box : removals) {
        bool live = co_await box_change_under_way(box);
        if (!live) found.push_back("rm of box '" + box + "'");
    }
    co_return found;
}

rt::task<void> cmd_rm(Args args) {
    std::string typed = args.arg(0, "box name");
    // A rename killed part way is settled first, so the box is found under
    // the name its container has.
    co_await settle_renames(typed);
    Removable found = co_await removable_box(typed);
    std::string name = found.name;

    bool confirmed = args.has("yes") || args.has("force");
    if (!confirmed) confirmed = co_await confirmed_on_terminal("remove box " + name + " and its files?");
    if (!confirmed) throw Failed(1, "not removed (pass --yes to confirm)");

    // The removal is one step under the box's lock (taken after the answer,
    // so a prompt never holds it), on the box as it is then: a rename that
    // came first has taken the box away from this name.
    rt::file_lock lock = co_await wait_for_box(name);
    found = co_await removable_box(name);
    name = found.name;
    bool container = co_await remove_box(name, found.unreadable);
    if (found.unreadable) {
        co_await say_removed_unreadable(name, container);
        co_return;
    }

    json::object doc;
    doc["removed"] = name;
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    co_await line("removed box " + name);
}

}  // namespace tavrin
