#include "files/snapshot.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/containers.h"
#include "engine/images.h"
#include "engine/lookups.h"
#include "engine/owner_gate.h"
#include "engine/state.h"
#include "runtime/failure.h"
#include "secrets/secret_store.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

namespace tavrin {

namespace json = boost::json;

namespace {

// A snapshot name from the command line, before it names any file.
void check_snapshot_name(const std::string& name) {
    if (!valid_snapshot_name(name)) throw Usage("bad snapshot name '" + name + "'");
}

std::string snapshot_repository(const std::string& name) { return "tavrin-snap-" + name; }
std::string snapshot_image(const std::string& name) { return snapshot_repository(name) + ":latest"; }

// Writes the record; the failure that stopped it ("could not record the
// snapshot: " and the system's reason, a full disk say), none when it was
// written. Only cancellation is raised.
rt::task<std::optional<CliError>> try_save_snapshot(Snapshot snap) {
    std::exception_ptr failure;
    try {
        co_await save_snapshot(std::move(snap));
    } catch (...) {
        rt::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (!failure) co_return std::nullopt;
    co_return Failed(1, "could not record the snapshot: " + rt::failure_reason(failure));
}

// The record for a save or an import, written last: a record always names an
// image that was there when it was written.
rt::task<void> print_snapshot(const Snapshot& snap, std::string text) {
    bool printed = co_await json_only(snap.to_json());
    if (printed) co_return;
    co_await line(text);
}

rt::task<void> record_snapshot(const Snapshot& snap, std::string text) {
    std::optional<CliError> failed = co_await try_save_snapshot(snap);
    if (failed) throw *failed;
    co_await print_snapshot(snap, std::move(text));
}

rt::task<void> notice(std::string text) {
    try {
        co_await eline(text);
    } catch (...) {
        // A closed standard error must not stop the work it announces.
        rt::rethrow_if_cancelled();
    }
}

// Another record that names the same image, by its text or by the engine's
// ID of its image; none when there is none. The IDs of all the other images
// come from one engine run; only when one of them matches is each asked
// alone, to name the record.
rt::task<std::optional<std::string>> other_user_of(const std::string& name, const std::string& image,
                                                   const std::string& id) {
    std::vector<Snapshot> all = co_await all_snapshots();
    std::vector<Snapshot> others;
    for (Snapshot& other : all) {
        if (other.name == name) continue;
        if (normal_image_name(other.image) == normal_image_name(image)) co_return other.name;
        if (!other.image.starts_with('-')) others.push_back(std::move(other));
    }
    std::vector<std::string> images;
    for (const Snapshot& other : others)
        if (std::find(images.begin(), images.end(), other.image) == images.end()) images.push_back(other.image);
    std::vector<std::string> ids = co_await present_image_ids(std::move(images));
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) co_return std::nullopt;
    for (const Snapshot& other : others) {
        ImageId found = co_await image_id(other.image);
        if (found.id == id) co_return other.name;
    }
    co_return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- names

std::string default_snapshot_name(std::string_view box, int64_t epoch_seconds) {
    int64_t days = epoch_seconds / 86400;
    int64_t second_of_day = epoch_seconds - days * 86400;
    // Days since 1970-01-01 to the proleptic Gregorian calendar, counted in
    // 400-year eras that begin on 1 March, so the leap day ends a year.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
    int hour = static_cast<int>(second_of_day / 3600);
    int minute = static_cast<int>(second_of_day % 3600 / 60);
    return std::string(box) + "-" + std::to_string(year) + pad2(month) + pad2(day) + "-" + pad2(hour) +
           pad2(minute);
}

// ---------------------------------------------------------------- secrets in images

std::vector<std::string> secret_variables(const EnvPairs& env, const std::optional<TextMap>& store,
                                          const std::vector<std::string>& selected,
                                          const std::optional<std::vector<std::string>>& delivered) {
    auto among = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    auto holds_stored_value = [&](const std::string& value) {
        if (!store || value.empty()) return false;
        return std::any_of(store->begin(), store->end(), [&](const auto& pair) { return pair.second == value; });
    };
    std::vector<std::string> names;
    for (const auto& [name, value] : env) {
        if (!valid_secret_name(name)) continue;
        bool secret = false;
        if (delivered)
            secret = among(*delivered, name);
        else
            secret = among(selected, name) || (store && text_map_find(*store, name)) || holds_stored_value(value);
        if (secret) names.push_back(name);
    }
    return names;
}

ImagesInTheMaking::~ImagesInTheMaking() {
    for (const std::string& image : images) drop_image_name_now(engine, image);
    claim.drop();
}

std::string temporary_image_name() { return "tavrin-tmp-" + random_hex(8) + ":latest"; }

namespace {

// Only what the tool names itself is ever swept: a claim file could name any
// image (one edited by hand, an import's), and a dead claim's final snapshot
// name is swept only while no record holds it.
bool sweepable_image(const std::string& normal) {
    return normal.starts_with("tavrin-tmp-") || normal.starts_with("tavrin-fork-") ||
           normal.starts_with("tavrin-snap-") || normal.starts_with("sha256:");
}

bool names_image(const std::vector<std::string>& images, const std::string& normal) {
    return std::any_of(images.begin(), images.end(),
                       [&](const std::string& image) { return normal_image_name(image) == normal; });
}

// One image of a dead claim, looked at afresh and removed, under the lock of
// the claims: no save can take a claim or record its snapshot meanwhile. True
// when it is gone (or was never there); false when it must be looked at
// again later; none when the claim is no longer a dead one to sweep.
rt::task<std::optional<bool>> sweep_image(const std::string& claim, const std::string& image) {
    std::string normal = normal_image_name(image);
    if (image.empty() || image.front() == '-' || !sweepable_image(normal)) co_return true;
    // The name may hold another state folder's image since: not this
    // claim's to remove.
    std::optional<std::string> elsewhere = co_await image_elsewhere(image);
    if (elsewhere) co_return true;
    rt::file_lock lock = co_await lock_image_claims();
    bool dead = co_await claim_still_dead(claim);
    if (!dead) co_return std::nullopt;
    // A live save or fork is making an image of that name again.
    std::vector<std::string> live = co_await live_claimed_images();
    if (names_image(live, normal)) co_return false;
    std::vector<Snapshot> recorded = co_await all_snapshots();
    bool kept = std::any_of(recorded.begin(), recorded.end(),
                            [&](const Snapshot& snap) { return normal_image_name(snap.image) == normal; });
    if (kept) co_return true;
    if (normal.starts_with("sha256:")) {
        // An image a rewrite replaced: it goes only when no name holds it.
        co_await remove_unnamed_image(image);
        co_return true;
    }
    CommandOutput r = co_await drop_image_name(image);
    co_return r.code == 0;
}

}  // namespace

rt::task<void> sweep_dead_image_claims() {
    try {
        std::vector<DeadClaim> dead = co_await dead_image_claims();
        for (const DeadClaim& claim : dead) {
            bool all_gone = true;
            bool swept = true;
            for (const std::string& image : claim.images) {
                std::optional<bool> gone = co_await sweep_image(claim.path, image);
                if (!gone) {
                    swept = false;
                    break;
                }
                all_gone = all_gone && *gone;
            }
            // An engine call the dead process made may still be making one
            // of the images (a daemon's commit outlives the tool): the claim
            // stays until that cannot be, and the images it names are looked
            // for again by each sweep. One whose images the engine would not
            // let go of stays too.
            if (swept && all_gone && (claim.images.empty() || claim.age_secs >= kClaimSettleSecs))
                co_await remove_dead_claim(claim.path);
        }
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

namespace {

std::vector<std::string> unclaimed(std::vector<std::string> images, const std::vector<std::string>& live) {
    std::erase_if(images, [&](const std::string& image) { return names_image(live, normal_image_name(image)); });
    return images;
}

}  // namespace

rt::task<std::optional<std::vector<std::string>>> left_temporary_images() {
    std::optional<std::vector<std::string>> listed = co_await temporary_home_images();
    if (!listed || listed->empty()) co_return listed;
    std::vector<std::string> live = co_await live_claimed_images();
    co_return unclaimed(std::move(*listed), live);
}

rt::task<void> sweep_temporary_images() {
    try {
        std::optional<std::vector<std::string>> listed = co_await temporary_home_images();
        if (!listed || listed->empty()) co_return;
        // Under the lock no save takes a claim, so one whose claim is not
        // among the live ones now has ended.
        rt::file_lock lock = co_await lock_image_claims();
        std::vector<std::string> live = co_await live_claimed_images();
        for (const std::string& image : unclaimed(std::move(*listed), live)) {
            if (image.empty() || image.front() == '-') continue;
            co_await drop_image_name(image);
        }
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<std::optional<std::string>> commit_box_image(const BoxConfig& box_in, std::string image,
                                                      ImagesInTheMaking& making) {
    // The engine's commit copies the container's environment into the image;
    // a secret there would travel with the image and reach every box made
    // from it. Each such variable goes in empty: the boxes made from the image
    // get their own selection through the engine's environment file, which
    // overrides it.
    // The commit is a change of the box: a stop, rm, restore, resume or wake
    // of it waits until the commit has ended, and so do the commands that
    // use it. The record is read again under the box's lock.
    LockedBox held = co_await lock_box_for_change(box_in.name);
    const BoxConfig& box = held.box;
    ContainerEnv env = co_await container_env(box.name);
    if (!env.vars) co_return env.error;
    // The store is read only for a record that did not keep the names; one
    // that cannot be read fails the commit before it is made, since the
    // values it holds could not be looked for.
    std::optional<TextMap> store;
    if (!box.secret_vars) store = co_await load_secrets();
    std::vector<std::string> blank = secret_variables(*env.vars, store, box.secrets, box.secret_vars);
    // Listed before the engine is asked: a commit cut off half way may
    // still make the image.
    making.images.push_back(image);
    CommandOutput r = co_await commit_container(box.name, image, blank);
    held.lock.release();
    if (r.code != 0) co_return r.failure_reason();
    // Docker keeps a second copy of the environment that the commit's
    // changes do not reach; the image is rewritten under the same name, and
    // the image it replaces (values and all) is listed first.
    ImagesInTheMaking* listed = &making;
    std::optional<std::string> failure =
        co_await clear_image_env(image, std::move(blank), [listed](std::string id) -> rt::task<void> {
            listed->images.push_back(id);
            co_await listed->claim.add(std::move(id));
        });
    co_return failure;
}

// ---------------------------------------------------------------- the command

rt::task<void> cmd_snapshot(Args args) {
    std::string word = args.arg(0, "snapshot subcommand (save|ls|rm|import|restore)");
    if (word == "save") {
        // Held through the save, so gc never pauses the box while it is
        // read; a save is no use of the box.
        LeasedBox used = co_await lease_box(args.arg(1, "box name"));
        co_await snapshot_save(std::move(args), std::move(used.box));
    } else if (word == "ls" || word == "list") {
        std::vector<Snapshot> all = co_await all_snapshots();
        co_await snapshot_ls(std::move(all));
    } else if (word == "rm" || word == "delete") {
        std::string name = args.arg(1, "snapshot name");
        check_snapshot_name(name);
        std::optional<Snapshot> found = co_await load_snapshot(name);
        co_await snapshot_rm(std::move(args), std::move(name), std::move(found));
    } else if (word == "import") {
        std::string image = args.arg(1, "image");
        // The record keeps the text as the image's name, which every later
        // create, restore and rm hands to the engine: an archive or another
        // store in its place would be read anew each time and never removed.
        if (has_image_transport(image))
            throw Usage("snapshot import takes an image reference (NAME[:TAG] or NAME@DIGEST), not '" + image +
                        "'; load an archive into the engine first");
        std::optional<std::string> name = args.value("name");
        if (!name) throw Usage("--name is required");
        check_snapshot_name(*name);
        std::optional<Snapshot> found = co_await load_snapshot(*name);
        co_await snapshot_import(std::move(args), std::move(image), std::move(*name), std::move(found));
    } else if (word == "restore") {
        BoxConfig box = co_await load_box_or_fail(args.arg(1, "box name"));
        co_await snapshot_restore(std::move(args), std::move(box));
    } else {
        throw Usage("unknown snapshot subcommand '" + word + "'");
    }
}

bool savable_snapshot_name(std::string_view name) {
    return valid_snapshot_name(name) && valid_image_repository(snapshot_repository(std::string(name)));
}

// ---------------------------------------------------------------- save

rt::task<void> snapshot_save(Args args, BoxConfig box) {
    co_await require_committable(box);
    std::optional<std::string> given = args.value("name");
    std::string name = given ? *given : default_snapshot_name(box.name, rt::now_seconds());
    check_snapshot_name(name);
    // The image takes the name: one the engines would refuse is refused
    // here, before anything is read or made.
    if (!savable_snapshot_name(name))
        throw Usage("snapshot name '" + name + "' cannot name an image: use lowercase letters and digits, "
                    "joined by '.', '_', '__' or dashes");
    std::optional<Snapshot> taken = co_await load_snapshot(name);
    if (taken) throw Failed(1, "snapshot '" + name + "' already exists");

    std::string image = snapshot_image(name);
    std::string engine = co_await container_runtime();
    co_await sweep_dead_image_claims();
    co_await sweep_temporary_images();
    // Saves of one name exclude each other through the name's claim: one
    // makes the image, the others fail before they commit anything. The
    // record is read again under the claim, for a save that ended meanwhile.
    std::string temporary = temporary_image_name();
    std::vector<std::string> claimed{temporary, image};
    std::optional<ImageClaim> claim = co_await take_image_claim("snapshot-" + name, std::move(claimed));
    if (!claim) throw Failed(1, "snapshot '" + name + "' already exists");
    taken = co_await load_snapshot(name);
    if (taken) throw Failed(1, "snapshot '" + name + "' already exists");

    co_await notice("tavrin: saving " + box.name + " as " + name);
    // The commit goes to a name of this run alone, and the snapshot's name
    // comes only once no secret value is left in the image.
    ImagesInTheMaking making(engine, std::move(*claim), std::vector<std::string>());
    std::optional<std::string> failure = co_await commit_box_image(box, temporary, making);
    if (failure) throw Failed(1, "could not save the snapshot: " + *failure);
    // The image name is one space for every state folder on the engine: one
    // another folder's snapshot holds stays that folder's (the commit made
    // under this run's own name goes with the refusal).
    std::optional<std::string> elsewhere = co_await image_elsewhere(image);
    if (elsewhere)
        throw Failed(1, "could not save the snapshot: " + image_held_elsewhere_text(image, *elsewhere) +
                            "; choose another name");
    making.images.insert(making.images.begin(), image);
    CommandOutput tagged = co_await tag_image(temporary, image);
    if (tagged.code != 0) throw Failed(1, "could not save the snapshot: " + tagged.failure_reason());
    CommandOutput untagged = co_await drop_image_name(temporary);
    if (untagged.code == 0) std::erase(making.images, temporary);

    Snapshot snap{name, image, box.name, rt::now_seconds(), args.value("description").value_or("")};
    std::optional<CliError> failed = co_await try_save_snapshot(snap);
    if (failed) throw *failed;
    // The record holds the image now; the temporary name is gone already.
    making.images.clear();
    co_await print_snapshot(snap, "saved snapshot " + name + " from " + box.name);
}

// ---------------------------------------------------------------- ls

rt::task<void> snapshot_ls(std::vector<Snapshot> snapshots) {
    json::array doc;
    for (const Snapshot& snap : snapshots) doc.push_back(snap.to_json());
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    if (snapshots.empty()) {
        co_await line("no snapshots; save one with `tavrin snapshot save BOX`");
        co_return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Snapshot& snap : snapshots)
        rows.push_back({snap.name, snap.source, format_age(seconds_since(rt::now_seconds(), snap.created_at)), snap.description});
    std::vector<std::string> headers{"NAME", "SOURCE", "AGE", "DESCRIPTION"};
    co_await out(render_table(headers, rows));
}

// ---------------------------------------------------------------- import

rt::task<void> snapshot_import(Args args, std::string image, std::string name,
                               std::optional<Snapshot> existing) {
    if (existing) throw Failed(1, "snapshot '" + name + "' already exists");
    check_image(image);
    // A path to an archive, or any text no engine reads as an image, is no
    // image however often it is pulled.
    if (!valid_image_reference(image)) throw Failed(1, "'" + image + "' is no image reference");
    bool present = co_await image_exists(image);
    if (!present) {
        bool pulled = co_await pull_image(image);
        if (!pulled) throw Failed(75, "could not pull image '" + image + "'");
    }
    // Another folder's snapshot or fork image is that folder's to use and
    // remove: a record here naming it would let this folder's rm take it.
    std::optional<std::string> elsewhere = co_await image_elsewhere(image);
    if (elsewhere) throw Failed(1, "could not import: " + image_held_elsewhere_text(image, *elsewhere));
    Snapshot snap{name, image, "", rt::now_seconds(), args.value("description").value_or("")};
    co_await record_snapshot(snap, "imported " + image + " as snapshot " + name);
}

// ---------------------------------------------------------------- rm

namespace {

// A save names its image after the snapshot; an import keeps the user's.
// The tool's own image is one of the names saves give, however the engine
// spells it and however the record came to name it (an import of a saved
// snapshot's image names it too): it goes with the last record.
bool snapshot_image_made_here(const Snapshot& snap) {
    std::string normal = normal_image_name(snap.image);
    return !snap.image.starts_with('-') && normal.starts_with("tavrin-snap-") && normal.ends_with(":latest");
}

rt::task<void> print_removed(const std::string& name) {
    json::object doc;
    doc["removed"] = name;
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    co_await line("removed snapshot " + name);
}

}  // namespace

rt::task<void> snapshot_rm(Args args, std::string name, std::optional<Snapshot> existing) {
    if (!existing) throw Failed(4, "no such snapshot '" + name + "'");
    bool confirmed = args.has("yes");
    if (!confirmed) confirmed = co_await confirmed_on_terminal("delete snapshot " + name + "?");
    if (!confirmed) throw Failed(1, "not removed (pass --yes to confirm)");

    // The image goes only when the tool made it (a save names it after the
    // snapshot) and no other record names it; an imported image is the
    // user's own and stays. A record whose image is already gone goes
    // without it.
    const std::string& image = existing->image;
    if (!snapshot_image_made_here(*existing)) {
        co_await delete_snapshot_config(name);
        co_await notice("tavrin: image '" + image + "' kept: it was imported, not made by tavrin");
        co_await print_removed(name);
        co_return;
    }
    ImageId found = co_await image_id(image);
    if (found.id) {
        // Only an image labelled for this folder goes: the name may be
        // another folder's image by now (saved there since), or one made
        // before images carried the label.
        ImageOwner owner = co_await image_owner(image);
        bool ours = owner.home && co_await names_this_state_folder(*owner.home);
        std::optional<std::string> other;
        if (ours) other = co_await other_user_of(name, image, *found.id);
        if (!ours && owner.home) {
            co_await notice("tavrin: image '" + image + "' kept: it belongs to the state folder " + *owner.home);
        } else if (!ours) {
            co_await notice("tavrin: image '" + image + "' kept: it carries no state folder's label");
        } else if (other) {
            co_await notice("tavrin: image '" + image + "' kept: snapshot '" + *other + "' uses it");
        } else {
            CommandOutput r = co_await remove_image(image);
            if (r.code != 0) throw Failed(1, "could not delete the image: " + r.failure_reason());
        }
    } else {
        bool up = co_await docker_available();
        if (!up) throw Failed(1, "could not delete the image: " + found.error);
        co_await notice("tavrin: image '" + image + "' was already gone");
    }
    co_await delete_snapshot_config(name);
    co_await print_removed(name);
}

}  // namespace tavrin
