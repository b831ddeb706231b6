#include "files/snapshot.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/containers.h"
#include "engine/images.h"
#include "engine/lookups.h"
#include "engine/owner_gate.h"
#include "engine/swap.h"
#include "ports/unpublish.h"
#include "secrets/secret_store.h"
#include "store/boxes_store.h"

#include <algorithm>
#include <utility>

namespace tavrin {

namespace {

// The named snapshot (any source), else the newest whose source is the box.
rt::task<Snapshot> choose_snapshot(const Args& args, const BoxConfig& box) {
    if (std::optional<std::string> named = args.value("snapshot")) {
        if (!valid_snapshot_name(*named)) throw Usage("bad snapshot name '" + *named + "'");
        std::optional<Snapshot> snap = co_await load_snapshot(*named);
        if (!snap) throw Failed(4, "no such snapshot '" + *named + "'");
        co_return std::move(*snap);
    }
    std::vector<Snapshot> all = co_await all_snapshots();  // oldest first
    std::optional<Snapshot> newest;
    for (Snapshot& snap : all)
        if (snap.source == box.name) newest = std::move(snap);
    if (!newest) throw Failed(4, "no snapshot of '" + box.name + "' to restore");
    co_return std::move(*newest);
}

// Before anything is removed: a snapshot whose image is gone would leave the
// box with no container and nothing to make one from.
rt::task<void> require_snapshot_image(const Snapshot& snap) {
    ImageId found = co_await image_id(snap.image);
    if (found.id) {
        // Its name may hold another state folder's image by now.
        std::optional<std::string> elsewhere = co_await image_elsewhere(snap.image);
        if (elsewhere)
            throw Failed(1, "snapshot '" + snap.name + "': " + image_held_elsewhere_text(snap.image, *elsewhere) +
                                "; nothing was changed");
        co_return;
    }
    bool up = co_await docker_available();
    if (!up) {
        std::string message = co_await runtime_unreachable_message();
        throw Failed(1, message);
    }
    throw Failed(4, "the image '" + snap.image + "' of snapshot '" + snap.name +
                        "' is missing; nothing was changed");
}

// The arguments between the run's fixed head and the image: the box's
// environment first, then the secrets file, then the ports.
std::vector<std::string> restore_run_args(const BoxConfig& box, const std::optional<std::string>& secrets_file) {
    std::vector<std::string> extra{"-e", "HOME=/data/home", "-e", "TAVRIN_BOX=" + box.name};
    for (const auto& [key, value] : box.env) {
        extra.push_back("-e");
        extra.push_back(key + "=" + value);
    }
    if (secrets_file) {
        extra.push_back("--env-file");
        extra.push_back(*secrets_file);
    }
    for (const PortMap& p : box.ports) {
        extra.push_back("-p");
        extra.push_back(std::to_string(p.host) + ":" + std::to_string(p.container));
    }
    return extra;
}

// Adds each name of `more` that `names` lacks, at its end.
void add_missing(std::vector<std::string>& names, const std::vector<std::string>& more) {
    for (const std::string& name : more)
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The swap of a box's container for a new one, a step at a time. Whatever
// ends the restore part way, a signal's included, the object puts the box
// back as it was (before the new container took the box's name) or finishes
// the swap (after), on the spot and deaf to cancellation: the box always has
// a container that start and exec can use. A stage names the step under way,
// not the one done: a cut-off engine call is let run to its end, so whether
// its step happened is read from the engine's names, never assumed.
struct ContainerSwap {
    enum class Stage {
        none,
        creating,
        moving_old_aside,
        moving_new_in,
        stopping_old,
        starting,
        rolling_back,
        removing_old,
        done
    };
    std::string engine;
    std::string box_container;  // the box's engine name
    std::string fresh;          // the new container's name until the swap
    std::string aside;          // the old container's name during the swap
    bool had_old = true;        // the box had a container to move aside
    bool old_was_running = false;
    bool recorded = false;  // its intent is on disk (cleared as the swap ends)
    Stage stage = Stage::none;
    std::string box_name;

    ContainerSwap(std::string engine_, std::string box)
        : engine(std::move(engine_)), box_container(container_name(box)), box_name(box) {
        std::string unique = random_hex(6);
        fresh = box_container + ".new-" + unique;
        aside = box_container + ".old-" + unique;
    }
    ContainerSwap(const ContainerSwap&) = delete;
    ContainerSwap& operator=(const ContainerSwap&) = delete;
    ~ContainerSwap() {
        switch (stage) {
        case Stage::creating:
            run_engine_now(engine, {"rm", "-f", "-v", fresh});
            break;
        case Stage::moving_old_aside:
            // Fails harmlessly when the old container never left the name.
            run_engine_now(engine, {"rename", aside, box_container});
            run_engine_now(engine, {"rm", "-f", "-v", fresh});
            break;
        case Stage::moving_new_in:
            settle_new_in();
            break;
        case Stage::stopping_old:
        case Stage::starting:
            // Past the point of no return: the new container keeps the name.
            run_engine_now(engine, {"rm", "-f", "-v", aside});
            run_engine_now(engine, {"start", box_container});
            break;
        case Stage::rolling_back:
            roll_back();
            break;
        case Stage::removing_old:
            run_engine_now(engine, {"rm", "-f", "-v", aside});
            break;
        case Stage::none:
        case Stage::done:
            break;
        }
        // Put right here, on the spot: nothing is left for the next command.
        if (recorded) clear_swap_now(box_name);
    }

    // The new container was taking the box's name when the restore ended:
    // back as it was when it had not, done when it had.
    void settle_new_in() {
        if (!had_old) {
            // No container to go back to: a new one left unnamed goes; one
            // that took the name starts (the start fails harmlessly when
            // there is none).
            run_engine_now(engine, {"rm", "-f", "-v", fresh});
            run_engine_now(engine, {"start", box_container});
            return;
        }
        // The old container takes its name back while the name is free, so
        // the new one never had it.
        if (run_engine_now(engine, {"rename", aside, box_container}) == 0) {
            run_engine_now(engine, {"rm", "-f", "-v", fresh});
            return;
        }
        // The old container is removed only once a container is known to
        // hold the box's name: an engine that answers nothing leaves both.
        bool named = run_engine_now(engine, {"inspect", "--type", "container", "--format", "{{.Id}}",
                                             box_container}) == 0;
        if (!named) return;
        run_engine_now(engine, {"rm", "-f", "-v", aside});
        run_engine_now(engine, {"start", box_container});
    }

    // The new container would not start (a host port taken since, say): the
    // old one, stopped and aside, takes the box's name back and runs again
    // when it ran before. Should the name not come free, the new container
    // keeps it, so the box is never left without one.
    void roll_back() {
        if (run_engine_now(engine, {"rename", box_container, fresh}) != 0) {
            run_engine_now(engine, {"rm", "-f", "-v", aside});
            return;
        }
        if (run_engine_now(engine, {"rename", aside, box_container}) != 0) {
            run_engine_now(engine, {"rename", fresh, box_container});
            run_engine_now(engine, {"rm", "-f", "-v", aside});
            return;
        }
        run_engine_now(engine, {"rm", "-f", "-v", fresh});
        if (old_was_running) run_engine_now(engine, {"start", box_container});
    }
};

// The new container is made first under a name no box can have ("." is no
// box-name character), then the old one is renamed aside, the new one takes
// the box's name, the old one stops (freeing its ports), the new one starts
// and only then the old one goes. The secrets file is read by the engine when it makes the container
// and is gone once that has ended, however it ends.
rt::task<void> replace_container(const BoxConfig& box, const Snapshot& snap, std::vector<std::string>* delivered) {
    std::string engine = co_await container_runtime();
    ContainerSwap swap(engine, box.name);
    // On disk before each step that could leave something behind, so a kill
    // that no clean-up outlives is put right by the next command on the box.
    // Until the names change hands the old container is left as it is.
    SwapIntent intent{box.name, swap.fresh, swap.aside, false, "making", {}};
    co_await record_swap(intent);
    swap.recorded = true;
    co_await with_secret_env_file(box.secrets, [&](std::optional<std::string> secrets_file) -> rt::task<void> {
        std::vector<std::string> extra = restore_run_args(box, secrets_file);
        swap.stage = ContainerSwap::Stage::creating;
        CommandOutput made = co_await create_container_named(swap.fresh, box.name, snap.image, std::move(extra));
        if (made.code != 0) throw Failed(1, "could not restore the box: " + made.failure_reason());
    }, delivered);
    // The names the new container got are kept before it takes the box's
    // name, so no commit of it can miss one.
    if (box.secret_vars && !delivered->empty()) {
        BoxConfig kept = box;
        co_await try_update_box(kept, [delivered](BoxConfig& b) {
            if (b.secret_vars) add_missing(*b.secret_vars, *delivered);
        });
    }

    // Another state directory's container under the box's name (the box's
    // own is gone) is never moved aside, let alone removed.
    ContainerOwner before = co_await container_owner(box.name);
    std::optional<std::string> elsewhere = co_await other_state_folder(before);
    if (elsewhere) throw Failed(1, "could not restore the box: " + held_elsewhere_text(box.name, *elsewhere));
    swap.old_was_running = before.state == "running" || before.state == "paused";
    intent.old_was_running = swap.old_was_running;
    intent.phase = "swapping";
    co_await record_swap(intent);
    swap.stage = ContainerSwap::Stage::moving_old_aside;
    // By its ID: the container looked at, never one made under the name since.
    std::vector<std::string> step_aside{"rename", owner_target(before, box.name), swap.aside};
    CommandOutput aside = co_await swap_step(intent, std::move(step_aside));
    swap.had_old = aside.code == 0;
    if (!swap.had_old) {
        // A failure the engine answered: the old container never left the
        // name (after a rename killed part way, the clean-up looks).
        if (aside.code > 0) swap.stage = ContainerSwap::Stage::creating;
        std::string state = co_await container_state(box.name);
        if (state != "missing") throw Failed(1, "could not stop the box: " + aside.failure_reason());
    }
    swap.stage = ContainerSwap::Stage::moving_new_in;
    std::vector<std::string> step_in{"rename", swap.fresh, swap.box_container};
    CommandOutput named = co_await swap_step(intent, std::move(step_in));
    if (named.code != 0) {
        // Answered: the new container never took the name.
        if (named.code > 0)
            swap.stage = swap.had_old ? ContainerSwap::Stage::moving_old_aside : ContainerSwap::Stage::creating;
        throw Failed(1, "could not restore the box: " + named.failure_reason());
    }
    // The old container stops (freeing its ports) but stays until the new
    // one runs, so a start that fails can give the box its old one back.
    if (swap.had_old) {
        swap.stage = ContainerSwap::Stage::stopping_old;
        co_await stop_container_named(swap.aside);
    }
    swap.stage = ContainerSwap::Stage::starting;
    CommandOutput started = co_await start_container(box.name);
    if (started.code != 0) {
        // Answered: put the old container back. Cut off: the start may have
        // happened, so the new container keeps the name.
        if (started.code > 0 && swap.had_old) {
            intent.phase = "back";
            co_await record_swap(intent);
            swap.stage = ContainerSwap::Stage::rolling_back;
        } else if (started.code > 0) {
            swap.stage = ContainerSwap::Stage::done;
        }
        throw Failed(1, "could not restore the box: " + started.failure_reason());
    }
    if (swap.had_old) {
        swap.stage = ContainerSwap::Stage::removing_old;
        CommandOutput removed = co_await remove_container_named(swap.aside);
        // A removal that failed is tried once more as the swap ends.
        if (removed.code != 0) co_return;
    }
    swap.stage = ContainerSwap::Stage::done;
}

}  // namespace

rt::task<void> snapshot_restore(Args args, BoxConfig box) {
    Snapshot snap = co_await choose_snapshot(args, box);
    co_await require_snapshot_image(snap);
    bool confirmed = args.has("yes");
    if (!confirmed)
        confirmed = co_await confirmed_on_terminal("restore " + box.name + " from " + snap.name +
                                                   "? everything since then is lost");
    if (!confirmed) throw Failed(1, "not restored (pass --yes to confirm)");

    // The swap is one step under the box's lock, as rename and rm are (taken
    // after the answer, so a prompt never holds it): a second restore, an rm,
    // a stop or gc's expiry waits for it, then finds the box as it left it,
    // and never sees the container half swapped. The box is read again under
    // the lock: an rm or rename that came first has taken it away.
    LockedBox held = co_await lock_box_for_change(box.name);
    box = std::move(held.box);
    // A restore killed part way is put right before this one begins; one
    // that cannot be yet keeps its record, which this one would overwrite.
    co_await require_settled_swap(box.name);

    std::vector<std::string> delivered;
    co_await replace_container(box, snap, &delivered);
    // The new container has an address of its own: the box's forwarders
    // read it again.
    co_await signal_box_forwarders(box.name);

    int64_t now = rt::now_seconds();
    co_await try_update_box(box, [now, &delivered](BoxConfig& b) {
        // A record that never kept the names keeps none: the commit's wider
        // guess also covers what the old container had.
        if (b.secret_vars) add_missing(*b.secret_vars, delivered);
        b.paused_by.clear();
        b.running_since = now;
        b.last_used_at = now;
    });

    bool printed = co_await json_only(box.to_json());
    if (printed) co_return;
    co_await line("restored " + box.name + " from " + snap.name);
}

}  // namespace tavrin
