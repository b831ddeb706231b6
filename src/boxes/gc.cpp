#include "boxes/gc.h"

#include "boxes/leftovers.h"
#include "boxes/remove.h"

#include "cli/args.h"
#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/lookups.h"
#include "engine/owner_gate.h"
#include "engine/swap.h"
#include "files/snapshot.h"
#include "store/boxes_store.h"
#include "store/leases.h"
#include "store/state_dir.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

namespace tavrin {

namespace json = boost::json;

namespace {

GcRule record_rule(const BoxConfig& box, int64_t now) {
    if (box.delete_at >= 1 && box.delete_at <= now) return GcRule::Expiry;
    if (box.max_run_secs >= 1 && box.running_since >= 1 &&
        seconds_since(now, box.running_since) >= box.max_run_secs)
        return GcRule::MaxRun;
    return GcRule::None;
}

struct GcDone {
    std::string box;
    GcRule rule;
};

// A change of a box that a killed command left part way and the pass put
// right: the box (by the name it has now) and what was settled.
struct GcSettled {
    std::string box;
    std::string_view action;  // "rename-settled", "restore-settled" or "rm-settled"
};

// The pause of either limit; true when the engine paused the container. The
// record says the box is paused by housekeeping before the engine pauses it:
// a pass killed between the two leaves a paused box that the next command
// wakes, where the other order left one that looked paused by the user and
// that nothing woke. A mark on a box still running misleads nobody (its
// state is the engine's) and goes when the pause does not happen. The
// run-time limit also stops the box's clock, once the pause is done, so a
// box the engine did not pause keeps its limit. Writes are on the record as
// it is now: a change another command made since the pass began stays.
rt::task<bool> pause_box_for(BoxConfig box, GcRule rule) {
    std::string before = box.paused_by;
    std::function<void(BoxConfig&)> mark = [](BoxConfig& b) { b.paused_by = "auto"; };
    std::function<void(BoxConfig&)> unmark = [before](BoxConfig& b) { b.paused_by = before; };
    std::function<void(BoxConfig&)> stop_clock = [](BoxConfig& b) { b.running_since = 0; };
    bool marked = co_await try_update_box(box, mark);
    // Unmarked, a pause would leave a box that looked paused by the user:
    // the box is skipped, and the pass says why.
    if (!marked) throw Failed(1, "could not write " + box_config_path(box.name));
    // An engine that does not answer in time may still pause the box: the
    // mark stays for the command that finds it paused.
    CommandOutput r = co_await pause_container(box.name);
    bool paused = r.code == 0;
    if (!paused) co_await try_update_box(box, unmark);
    if (paused && rule == GcRule::MaxRun) co_await try_update_box(box, stop_clock);
    co_return paused;
}

// What the box's background jobs tell of its use: whether one still runs
// (its process does, a zombie aside, or its script, which is about to write
// the exit status), else when the last of them ended: its exit file's time,
// or for a job lost without one the last write to its log. One engine call,
// made only for a box that has job records at all.
constexpr std::string_view kJobsProbe =
    "cd /data/.tavrin/jobs 2>/dev/null || exit 0; last=0; "
    "for f in *.pid; do [ -e \"$f\" ] || continue; j=${f%.pid}; e=$j.exit; "
    "if [ ! -s \"$e\" ]; then "
    "p=$(cat \"$f\" 2>/dev/null); case $p in ''|*[!0-9]*) p=0;; esac; "
    "s=$(cat /proc/$p/stat 2>/dev/null) && { s=${s##*)}; set -- $s; [ \"$1\" = Z ] || { echo running; exit 0; }; }; "
    "grep -qs \"/$j[.]sh\" /proc/[0-9]*/cmdline && { echo running; exit 0; }; "
    "[ -s \"$e\" ] || e=$j.log; fi; "
    "t=$(stat -c %Y \"$e\" 2>/dev/null || date -r \"$e\" +%s 2>/dev/null); "
    "case $t in ''|*[!0-9]*) ;; *) [ \"$t\" -gt \"$last\" ] && last=$t;; esac; done; echo \"ended $last\"";

struct JobsUse {
    bool running = false;
    int64_t ended_at = 0;  // epoch seconds; 0 when no job is known to have ended
};

rt::task<JobsUse> jobs_use_in(const std::string& name) {
    JobsUse use;
    std::vector<std::string> records = co_await list_dir(box_jobs_dir(name));
    bool any = std::any_of(records.begin(), records.end(),
                           [](const std::string& f) { return f.ends_with(".json"); });
    if (!any) co_return use;
    std::vector<std::string> probe{"sh", "-c", std::string(kJobsProbe)};
    CommandOutput r = co_await exec_in_box_capture(name, std::move(probe));
    if (r.code != 0) co_return use;
    std::string answer = trim_space(r.stdout_text());
    use.running = answer == "running";
    if (answer.starts_with("ended ")) {
        std::string_view digits = std::string_view(answer).substr(6);
        int64_t t = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t);
        if (ec == std::errc() && end == digits.data() + digits.size() && t > 0) use.ended_at = t;
    }
    co_return use;
}

// In use is not idle: a command of the tool running in the box (its lease)
// or a background job of it still running. A job that ended after the
// record's last use was the last use: `box` takes its end (and in a run,
// which may write, so does the record, best effort, so later passes need
// not look again).
rt::task<bool> box_in_use(BoxConfig& box, bool dry_run) {
    bool leased = co_await box_has_live_lease(box.name);
    if (leased) co_return true;
    JobsUse jobs = co_await jobs_use_in(box.name);
    if (jobs.running) co_return true;
    if (jobs.ended_at > box.last_used_at) {
        box.last_used_at = jobs.ended_at;
        if (!dry_run) {
            int64_t ended = jobs.ended_at;
            co_await try_update_box(box, [ended](BoxConfig& b) { b.last_used_at = std::max(b.last_used_at, ended); });
        }
    }
    co_return false;
}

// The box's record read afresh (the caller holds the box's lock, so no
// command changes it meanwhile): `box` becomes the fresh record; false when
// the record is gone.
rt::task<bool> reread(BoxConfig& box) {
    BoxRecordRead read = co_await read_box_record(box.name);
    if (!read.box || read.box->name != box.name) co_return false;
    box = std::move(*read.box);
    co_return true;
}

// What the pass's one listing of the engine's containers says of a box
// (none when the engine gave no listing).
using Seen = std::optional<ListedBox>;

rt::task<void> say_left_alone(const std::string& box, const std::string& elsewhere) {
    co_await warn_line("tavrin: gc left box '" + box + "' alone: " + held_elsewhere_text(box, elsewhere));
}

// The rule that decides for the box now, under its lock: the fresh record
// with the state the pass's listing gave (`listed`, none when the box did
// not need it). Only a box still due on that reading costs engine calls: a
// run reads the state (and owner) of a box it would pause once more, since
// the listing may be old by now; a dry run changes nothing and keeps the
// listing's word (`seen`), so it names a pause only where the run would
// make one: of a running container of this state directory. An idle box in
// use is not idle.
rt::task<GcRule> decide_now(BoxConfig& box, int64_t now, const std::optional<std::string>& listed,
                            const Seen& seen, bool dry_run) {
    bool there = co_await reread(box);
    if (!there) co_return GcRule::None;
    GcRule rule = gc_rule(box, now, listed);
    const bool pause = rule == GcRule::Idle || rule == GcRule::MaxRun;
    if (pause && dry_run && seen) {
        if (seen->elsewhere) {
            co_await say_left_alone(box.name, *seen->elsewhere);
            co_return GcRule::None;
        }
        // The engine pauses only a running container.
        if (!seen->container || seen->container->state != "running") co_return GcRule::None;
    }
    // A pause goes only to a container of this state directory: when the
    // box's own is gone and another state directory's holds the name, the
    // box is left alone (and shows as lost).
    if (pause && !dry_run) {
        ContainerOwner owner = co_await container_owner(box.name);
        std::optional<std::string> elsewhere = co_await other_state_folder(owner);
        if (elsewhere) {
            co_await say_left_alone(box.name, *elsewhere);
            co_return GcRule::None;
        }
        if (rule == GcRule::MaxRun) co_return rule;
        // The engine may have taken its time: a use stamped meanwhile (a
        // command that ended just now) counts.
        there = co_await reread(box);
        if (!there) co_return GcRule::None;
        rule = gc_rule(box, now, owner.state);
    }
    if (rule == GcRule::Idle) {
        bool in_use = co_await box_in_use(box, dry_run);
        // Idle counts from the end of the box's last job.
        if (in_use || gc_rule(box, now, "running") != GcRule::Idle) rule = GcRule::None;
    }
    co_return rule;
}

// Looks at one box again under its lock and carries out what is due; answers
// what to report (None: nothing).
rt::task<GcRule> visit_box(BoxConfig box, int64_t now, std::optional<std::string> listed, Seen seen,
                          bool dry_run) {
    rt::file_lock lock = co_await lock_box(box.name);
    GcRule rule = co_await decide_now(box, now, listed, seen, dry_run);
    if (rule == GcRule::None || dry_run) co_return rule;
    if (rule == GcRule::Expiry) {
        // As rm removes it, a restore's containers and all; a container the
        // engine did not remove raises, and the box keeps its record for the
        // next pass.
        co_await remove_box(box.name, false);
        co_return rule;
    }
    bool paused = co_await pause_box_for(std::move(box), rule);
    co_return paused ? rule : GcRule::None;
}

// The pass's one listing of the engine's containers: the state of every
// box's container and whose it is, and this state directory's containers
// that no record names, judged before any box is acted on (a box the pass
// deletes is no leftover). A listing the engine does not give within the
// time limit leaves `timed_out` set to why; one it refuses leaves
// `containers` empty.
struct PassListing {
    std::optional<std::vector<ListedContainer>> containers;
    std::optional<std::string> timed_out;
    std::vector<ListedContainer> unrecorded;
    std::vector<ListedContainer> astray;  // leftovers_in
};

rt::task<PassListing> list_for_pass() {
    PassListing pass;
    try {
        pass.containers = co_await every_container();
    } catch (const EngineTimedOut& e) {
        pass.timed_out = e.what();
    }
    if (pass.containers) {
        std::vector<ListedContainer> own = co_await home_containers_in(*pass.containers);
        HomeLeftovers found = co_await leftovers_in(std::move(own));
        pass.unrecorded = std::move(found.unrecorded);
        pass.astray = std::move(found.astray);
    }
    co_return pass;
}

rt::task<void> settle_swaps(std::vector<GcSettled>& settled) {
    std::vector<std::string> boxes = co_await boxes_with_swaps();
    for (const std::string& box : boxes) {
        try {
            rt::file_lock lock = co_await lock_box(box);
            bool done = co_await settle_swap(box);
            if (done) settled.push_back({box, "restore-settled"});
        } catch (...) {
            // Held by another command, or an engine that does not answer:
            // the next command on the box, or the next pass, puts it right.
            rt::rethrow_if_cancelled();
        }
    }
}

// A container that holds a recorded box under another name (the engine
// renamed it after its tool was gone) gets the box's record when the box's
// own container is gone; the pass never removes it. True when a record
// moved.
rt::task<bool> finish_engine_renames(const std::vector<ListedContainer>& astray, std::vector<GcSettled>& settled) {
    bool moved = false;
    for (const ListedContainer& item : astray) {
        std::optional<std::string> to = container_box_name(item.name);
        if (!to || !item.box) continue;
        try {
            std::optional<std::string> box = co_await finish_engine_rename(*item.box, *to);
            if (!box) continue;
            settled.push_back({std::move(*box), "rename-settled"});
            moved = true;
        } catch (const EngineTimedOut&) {
            // Left for the next pass.
        } catch (...) {
            // A box another command holds: the next pass looks again.
            rt::rethrow_if_cancelled();
        }
    }
    co_return moved;
}

// The sweeps of what commands killed outright left: containers no record
// names first (the images they used are free once they are gone), then the
// images a save or a fork was making, then the unnamed images of fork
// copies. The containers removed go to `removed`. Answers why the engine gave
// a sweep no listing (`engine_silence` then holds what the engine says, asked
// once), none when both looked.
rt::task<std::optional<std::string>> sweep_leftovers(int64_t now, std::vector<std::string> recorded_images,
                                                     PassListing& pass, std::vector<std::string>& removed,
                                                     std::optional<std::string>& engine_silence) {
    int64_t grace = leftover_grace_secs();
    std::optional<std::string> timed_out = pass.timed_out;
    bool listed = pass.containers.has_value() || timed_out;
    if (pass.containers) removed = co_await sweep_unrecorded_containers(std::move(pass.unrecorded), now, grace);
    co_await sweep_dead_image_claims();
    co_await sweep_temporary_images();
    try {
        bool images = co_await sweep_unnamed_images(now, grace, std::move(recorded_images));
        listed = listed && images;
    } catch (const EngineTimedOut& e) {
        if (!timed_out) timed_out = e.what();
    }
    if (timed_out) co_return timed_out;
    if (listed) co_return std::nullopt;
    if (!engine_silence) engine_silence = co_await engine_silent_message();
    co_return engine_silence;
}

// Only one pass at a time, so passes started by cron never pile up behind a
// slow engine: the second one ends at once.
rt::task<rt::file_lock> claim_gc_pass() {
    std::string dir = path_join(tavrin_home(), "gc");
    co_await make_state_folder(dir);
    std::optional<rt::file_lock> lock = co_await rt::lock_path(dir, 0);
    if (!lock) throw Failed(75, "another gc is running");
    co_return std::move(*lock);
}

int64_t engine_limit_ms() {
    if (std::optional<std::string> text = rt::get_env("TAVRIN_GC_ENGINE_TIMEOUT"))
        if (std::optional<int32_t> secs = parse_int32(trim_space(*text)); secs && *secs >= 1)
            return int64_t{*secs} * 1000;
    return kGcEngineLimitSecs * 1000;
}

rt::task<void> print_gc_report(const std::vector<GcSettled>& settled, const std::vector<GcDone>& done,
                               const std::vector<std::string>& removed) {
    json::array report;
    for (const GcSettled& s : settled) {
        json::object action;
        action["box"] = s.box;
        action["action"] = s.action;
        report.push_back(std::move(action));
    }
    for (const GcDone& d : done) {
        json::object action;
        action["box"] = d.box;
        action["action"] = gc_action_word(d.rule);
        report.push_back(std::move(action));
    }
    for (const std::string& container : removed) {
        json::object action;
        action["container"] = container;
        action["action"] = "remove";
        report.push_back(std::move(action));
    }
    bool printed = co_await json_only(report);
    if (printed) co_return;
    if (report.empty()) {
        co_await line("nothing to do");
        co_return;
    }
    for (const json::value& action : report) co_await line(json::serialize(action));
}

}  // namespace

std::string_view gc_action_word(GcRule rule) {
    switch (rule) {
        case GcRule::Expiry: return "delete";
        case GcRule::MaxRun: return "max-run";
        case GcRule::Idle: return "auto-pause";
        case GcRule::None: break;
    }
    return "";
}

GcRule gc_rule(const BoxConfig& box, int64_t now, const std::optional<std::string>& engine_state) {
    GcRule rule = record_rule(box, now);
    if (rule != GcRule::None) return rule;
    if (box.auto_suspend_secs >= 1 && engine_state == "running" &&
        seconds_since(now, box.last_used_at) >= box.auto_suspend_secs)
        return GcRule::Idle;
    return GcRule::None;
}

bool gc_needs_state(const BoxConfig& box, int64_t now) {
    return record_rule(box, now) == GcRule::None && box.auto_suspend_secs >= 1;
}

rt::task<void> cmd_gc(std::map<std::string, bool> flags) {
    auto dry = flags.find("dry-run");
    bool dry_run = dry != flags.end() && dry->second;
    std::optional<rt::file_lock> pass;
    if (!dry_run) pass = co_await claim_gc_pass();
    // A wedged engine must not hold the pass (and every later one) for ever.
    set_engine_time_limit(engine_limit_ms());
    // One now for the whole pass, read before the listing, however long the
    // engine takes over the boxes.
    int64_t now = rt::now_millis() / 1000;
    // Restores killed part way are put right first: the pass then judges
    // each box by the container that is its own.
    std::vector<GcSettled> settled;
    if (!dry_run) {
        try {
            std::vector<std::string> renamed = co_await settle_renames(std::nullopt);
            for (std::string& box : renamed) settled.push_back({std::move(box), "rename-settled"});
        } catch (...) {
            // A box another command holds: that command, or the next pass,
            // settles it.
            rt::rethrow_if_cancelled();
        }
        co_await settle_swaps(settled);
        try {
            std::vector<std::string> removed = co_await settle_removals(std::nullopt);
            for (std::string& box : removed) settled.push_back({std::move(box), "rm-settled"});
        } catch (...) {
            // Left for the next pass, or the next listing.
            rt::rethrow_if_cancelled();
        }
    }
    std::vector<BoxConfig> boxes = co_await all_boxes();
    std::vector<std::string> recorded_images;
    for (const BoxConfig& box : boxes) recorded_images.push_back(box.image);
    // One listing answers for every box and for the sweep of containers no
    // record names: only a box due on it is looked at again, under its lock.
    PassListing listing = co_await list_for_pass();
    if (!dry_run && !listing.astray.empty()) {
        bool moved = co_await finish_engine_renames(listing.astray, settled);
        if (moved) {
            boxes = co_await all_boxes();
            recorded_images.clear();
            for (const BoxConfig& box : boxes) recorded_images.push_back(box.image);
        }
    }
    const std::optional<std::string>& listing_failed = listing.timed_out;
    std::optional<std::string> engine_silence;  // what a silent engine says, asked once

    std::vector<GcDone> done;
    // Boxes the pass could not judge or act on: "nothing to do" would say
    // they were looked at.
    size_t skipped = 0;
    for (BoxConfig& box : boxes) {
        // A record whose own name breaks the rule (hand-edited) names no box.
        if (!valid_box_name(box.name)) continue;
        std::string name = box.name;
        Seen seen;
        if (listing.containers) seen = co_await box_in_listing(*listing.containers, name);
        std::optional<std::string> listed;
        if (gc_needs_state(box, now)) {
            // Without the listing, only a box idle long enough is worth a word.
            if (listing_failed && gc_rule(box, now, "running") != GcRule::None) {
                co_await warn_line("tavrin: gc skipped box '" + name + "': " + *listing_failed);
                ++skipped;
                continue;
            }
            if (!listing_failed) listed = !seen ? "unknown" : seen->container ? seen->container->state : "missing";
            // The engine gave no state: idle or not cannot be told.
            if (listed == "unknown" && gc_rule(box, now, "running") != GcRule::None) {
                if (!engine_silence) engine_silence = co_await engine_silent_message();
                co_await warn_line("tavrin: gc skipped box '" + name + "': " + *engine_silence);
                ++skipped;
                continue;
            }
        }
        GcRule due = gc_rule(box, now, listed);
        if (due == GcRule::None) continue;
        // A box a command works in is not idle, and one whose commit holds
        // it is not to be waited for: no pause is due, and nothing to report.
        if (due == GcRule::Idle && co_await box_has_live_lease(name)) continue;
        GcRule rule = GcRule::None;
        std::exception_ptr failure;
        try {
            rule = co_await visit_box(std::move(box), now, std::move(listed), std::move(seen), dry_run);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A box the engine does not answer for, or will not remove, or
            // that another command holds past the lock's wait, is left for
            // the next pass; the pass goes on. Anything else ends it.
            std::string why;
            try {
                std::rethrow_exception(failure);
            } catch (const EngineTimedOut& e) {
                why = e.what();
            } catch (const CliError& e) {
                if (e.is_usage()) throw;
                why = e.message;
            }
            co_await warn_line("tavrin: gc skipped box '" + name + "': " + why);
            ++skipped;
            continue;
        }
        if (rule != GcRule::None) done.push_back({std::move(name), rule});
    }
    std::vector<std::string> removed;
    std::optional<std::string> sweep_failure;
    if (!dry_run) {
        sweep_failure = co_await sweep_leftovers(now, std::move(recorded_images), listing, removed, engine_silence);
    } else if (listing.containers) {
        // The containers the sweep would take, named as gc names them.
        removed = due_unrecorded_containers(listing.unrecorded, now, leftover_grace_secs());
    } else if (listing.timed_out) {
        sweep_failure = listing.timed_out;
    } else {
        if (!engine_silence) engine_silence = co_await engine_silent_message();
        sweep_failure = engine_silence;
    }

    // A pass that could not look everywhere and did nothing never says
    // "nothing to do"; when the engine does not answer, it fails as every
    // command that needs the engine does then.
    bool failed = settled.empty() && done.empty() && removed.empty() && (skipped > 0 || sweep_failure);
    if (sweep_failure && !(failed && engine_silence))
        co_await warn_line("tavrin: gc could not look for leftover containers and images: " + *sweep_failure);
    if (failed && engine_silence) throw Failed(1, *engine_silence);
    if (failed && skipped > 0)
        throw Failed(1, "gc could not look at " + std::to_string(skipped) + " box(es); nothing was done");
    if (failed) throw Failed(1, "gc could not look for leftover containers and images; nothing was done");
    co_await print_gc_report(settled, done, removed);
}

}  // namespace tavrin
