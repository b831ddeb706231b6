#include "boxes/gc.h"

#include "cli/output.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "ports/unpublish.h"
#include "store/boxes_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <limits>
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

// The expiry action: forwarders, container, then the record, which stays when
// the engine could not remove the container so the next run tries again.
rt::task<void> expire_box(std::string name) {
    try {
        co_await unpublish_box_ports(name);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    CommandOutput r = co_await remove_container(name);
    if (r.code == 0) {
        co_await delete_box_config(name);
        co_return;
    }
    // A warning only: the pass goes on, and a closed standard error must not
    // end it with boxes left unvisited.
    std::string warning = "tavrin: could not remove box '" + name + "': " + r.stderr_trimmed();
    try {
        co_await eline(warning);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

std::function<void(BoxConfig&)> paused_change(bool stop_clock) {
    return [stop_clock](BoxConfig& b) {
        b.paused_by = "auto";
        if (stop_clock) b.running_since = 0;
    };
}

// The pause of either limit; true when the engine paused the container. The
// record is then marked as paused by housekeeping, best effort: the container
// is paused whether or not the record can be written. The run-time limit also
// stops the box's clock.
rt::task<bool> pause_box_for(BoxConfig box, GcRule rule) {
    CommandOutput r = co_await pause_container(box.name);
    if (r.code != 0) co_return false;
    // On the record as it is now: a change another command made since the
    // pass began stays.
    co_await try_update_box(box, paused_change(rule == GcRule::MaxRun));
    co_return true;
}

// The engine's state word of each box whose decision needs one (none for the
// others), in the listing's order. Read before any action of the pass, each
// box's state as the engine reports it then.
rt::task<std::vector<std::optional<std::string>>> idle_states(const std::vector<BoxConfig>& boxes,
                                                              int64_t now) {
    std::vector<std::optional<std::string>> states(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i)
        if (gc_needs_state(boxes[i], now)) states[i] = co_await container_state(boxes[i].name);
    co_return states;
}

rt::task<void> print_report(const std::vector<GcDone>& done) {
    json::array report;
    for (const GcDone& d : done) {
        json::object action;
        action["box"] = d.box;
        action["action"] = gc_action_word(d.rule);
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
    // One now for the whole pass, read before the listing, however long the
    // engine takes over the boxes.
    int64_t now = rt::now_millis() / 1000;
    std::vector<BoxConfig> boxes = co_await all_boxes();

    // A record whose own name breaks the rule (hand-edited) names no box.
    std::erase_if(boxes, [](const BoxConfig& box) { return !valid_box_name(box.name); });
    std::vector<std::optional<std::string>> states = co_await idle_states(boxes, now);

    std::vector<GcDone> done;
    for (size_t i = 0; i < boxes.size(); ++i) {
        BoxConfig& box = boxes[i];
        GcRule rule = gc_rule(box, now, states[i]);
        if (rule == GcRule::None) continue;
        if (dry_run) {
            done.push_back({box.name, rule});
            continue;
        }
        if (rule == GcRule::Expiry) {
            co_await expire_box(box.name);
            done.push_back({box.name, rule});
            continue;
        }
        std::string name = box.name;
        bool paused = co_await pause_box_for(std::move(box), rule);
        if (paused) done.push_back({std::move(name), rule});
    }

    co_await print_report(done);
}

}  // namespace tavrin
