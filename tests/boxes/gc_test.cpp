// The housekeeping rules at a fixed "now": which rule decides for a record,
// at each inclusive boundary, and when the engine has to be asked at all.
#include "boxes/gc.h"

#include "store/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace tavrin {
namespace {

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A record with no limit due: no expiry, no run-time limit, idle limit 1800
// but used just now.
BoxConfig quiet_box() {
    BoxConfig box = new_box_config("dev", "default", "img");
    box.created_at = kNow - 100000;
    box.last_used_at = kNow;
    box.running_since = kNow - 10;
    box.auto_suspend_secs = 1800;
    box.max_run_secs = 0;
    box.delete_at = 0;
    return box;
}

TEST(GcRule, EachRuleAtItsBoundaries) {
    struct Row {
        const char* what;
        int64_t delete_at, max_run, running_since, idle, last_used;
        std::optional<std::string> state;
        GcRule want;
        bool asks;  // whether the engine's state is needed
    };
    const std::optional<std::string> running = "running";
    const Row rows[] = {
        {"nothing due", 0, 0, kNow - 10, 1800, kNow, running, GcRule::None, true},
        // Expiry: due at now, not a second before.
        {"expires now", kNow, 0, kNow - 10, 1800, kNow, running, GcRule::Expiry, false},
        {"expired long ago", 1, 0, kNow - 10, 1800, kNow, running, GcRule::Expiry, false},
        {"expires in a second", kNow + 1, 0, kNow - 10, 1800, kNow, running, GcRule::None, true},
        {"no expiry", 0, 0, kNow - 10, 0, kNow, running, GcRule::None, false},
        {"expiry before the epoch", -5, 0, kNow - 10, 0, kNow, running, GcRule::None, false},
        // Run-time limit: 60 s after the last start, not 59.
        {"ran 60 of 60", 0, 60, kNow - 60, 0, kNow, running, GcRule::MaxRun, false},
        {"ran 59 of 60", 0, 60, kNow - 59, 0, kNow, running, GcRule::None, false},
        {"stopped by the tool long ago", 0, 60, 0, 0, 1, running, GcRule::None, false},
        // Whatever the engine says, the run-time rule reads the record only.
        {"ran out, engine silent", 0, 60, kNow - 61, 1800, kNow, std::nullopt, GcRule::MaxRun, false},
        // Idle limit: 1800 s unused, not 1799; only a running container.
        {"idle 1800 of 1800", 0, 0, kNow - 10, 1800, kNow - 1800, running, GcRule::Idle, true},
        {"idle 1799 of 1800", 0, 0, kNow - 10, 1800, kNow - 1799, running, GcRule::None, true},
        {"idle but paused", 0, 0, kNow - 10, 1800, kNow - 5000, "paused", GcRule::None, true},
        {"idle but stopped", 0, 0, kNow - 10, 1800, kNow - 5000, "exited", GcRule::None, true},
        {"idle but restarting", 0, 0, kNow - 10, 1800, kNow - 5000, "restarting", GcRule::None, true},
        {"idle, no container", 0, 0, kNow - 10, 1800, kNow - 5000, "missing", GcRule::None, true},
        {"idle, engine silent", 0, 0, kNow - 10, 1800, kNow - 5000, "unknown", GcRule::None, true},
        {"idle, state not read", 0, 0, kNow - 10, 1800, kNow - 5000, std::nullopt, GcRule::None, true},
        {"no idle limit", 0, 0, kNow - 10, 0, 0, running, GcRule::None, false},
        // Order: the first rule that holds decides.
        {"expired and ran out", kNow - 1, 60, kNow - 600, 1800, kNow - 5000, running, GcRule::Expiry, false},
        {"ran out and idle", 0, 60, kNow - 600, 1800, kNow - 5000, running, GcRule::MaxRun, false},
        // Hand-edited times far out must not wrap into the opposite answer.
        {"used at the start of time", 0, 0, kNow - 10, 1800, kMin, running, GcRule::Idle, true},
        {"used at the end of time", 0, 0, kNow - 10, 1800, kMax, running, GcRule::None, true},
        {"started at the end of time", 0, 60, kMax, 0, kNow, running, GcRule::None, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        BoxConfig box = quiet_box();
        box.delete_at = r.delete_at;
        box.max_run_secs = r.max_run;
        box.running_since = r.running_since;
        box.auto_suspend_secs = r.idle;
        box.last_used_at = r.last_used;
        EXPECT_EQ(gc_rule(box, kNow, r.state), r.want);
        EXPECT_EQ(gc_needs_state(box, kNow), r.asks);
    }
}

TEST(GcRule, ActionWords) {
    EXPECT_EQ(gc_action_word(GcRule::Expiry), "delete");
    EXPECT_EQ(gc_action_word(GcRule::MaxRun), "max-run");
    EXPECT_EQ(gc_action_word(GcRule::Idle), "auto-pause");
}

}  // namespace
}  // namespace tavrin
