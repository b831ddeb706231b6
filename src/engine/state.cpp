#include "engine/state.h"

#include "cli/error.h"
#include "cli/output.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/lookups.h"
#include "engine/keep_alive.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <algorithm>
#include <chrono>

namespace tavrin {

std::string display_state(std::string_view engine_state, std::string_view paused_by) {
    if (engine_state == "paused") return paused_by == "auto" ? "auto-paused" : "paused";
    if (engine_state == "created" || engine_state == "exited") return "stopped";
    if (engine_state == "missing") return "lost";
    return std::string(engine_state);
}

namespace {

// A listing where the engine gave no state at all says why on standard
// error, so "unknown" is never taken for a word about the boxes themselves.
rt::task<void> warn_if_no_state(const std::vector<std::string>& states) {
    if (states.empty() || std::any_of(states.begin(), states.end(), [](const std::string& s) {
            return s != "unknown";
        }))
        co_return;
    std::string why = co_await engine_silent_message();
    co_await warn_line("tavrin: every state shown is unknown: " + why);
}

}  // namespace

rt::task<std::string> box_state(const BoxConfig& box) {
    std::vector<BoxConfig> one{box};
    std::vector<std::string> states = co_await engine_states(one);
    co_return display_state(states[0], box.paused_by);
}

rt::task<void> require_stayed_up(const std::string& box, const std::string& state) {
    if (state == "running" || state == "unknown") co_return;
    std::string reason = co_await container_stop_reason(box);
    throw Failed(1, "box '" + box + "' stopped right after it started: " + reason);
}

// How long, and how often, a keep-alive still at its first step is looked at.
constexpr std::chrono::seconds kSettleLimit{60};
constexpr int kSettlePauseMs = 50;

rt::task<std::string> state_after_start(const std::string& box) {
    auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    for (;;) {
        KeepAlive seen = co_await keep_alive_progress(box);
        if (seen == KeepAlive::settled) co_return "running";
        if (seen == KeepAlive::unknown || std::chrono::steady_clock::now() >= deadline) break;
        co_await rt::sleep_ms(kSettlePauseMs);
    }
    std::string state = co_await container_state(box);
    co_await require_stayed_up(box, state);
    co_return state;
}

rt::task<std::vector<std::string>> engine_states(const std::vector<BoxConfig>& boxes) {
    std::vector<std::string> states;
    if (boxes.size() == 1) {
        std::string state = co_await container_state(boxes[0].name);
        states.push_back(std::move(state));
    } else if (!boxes.empty()) {
        std::vector<std::string> names;
        names.reserve(boxes.size());
        for (const BoxConfig& box : boxes) names.push_back(box.name);
        states = co_await container_states(std::move(names));
    }
    co_await warn_if_no_state(states);
    co_return states;
}

rt::task<std::vector<std::string>> box_states(const std::vector<BoxConfig>& boxes) {
    std::vector<std::string> states = co_await engine_states(boxes);
    for (size_t i = 0; i < states.size(); ++i) states[i] = display_state(states[i], boxes[i].paused_by);
    co_return states;
}

std::string no_container_reason(const std::string& name) {
    // The advice that keeps the box comes first: its files may be in a
    // snapshot, and the record still holds its settings.
    return "box '" + name + "' has no container; bring it back with `tavrin snapshot restore " + name +
           "`, or remove it with `tavrin rm " + name + "`";
}

rt::task<void> require_engine_state(const std::string& state) {
    if (state != "unknown") co_return;
    std::string why = co_await engine_silent_message();
    throw Failed(1, why);
}

namespace {

// The wake of a box housekeeping paused, one at a time: many commands that
// need the box at once all see it paused, and only one unpause can win. So
// the box's lock is taken and the record read again under it; a command
// that waited finds the record no longer paused by housekeeping (another
// woke it) and reads the state once it has let the lock go, so the commands
// after it are not kept waiting for its engine call. A change of the box
// under way (a commit, say) is waited out first, however long it takes.
// Answers the state the box is in once it is done (running when woken), or
// the engine's refusal.
struct WakeOutcome {
    std::string state;
    std::optional<std::string> refusal;
};

rt::task<WakeOutcome> wake_auto_paused(BoxConfig& box) {
    const std::string name = box.name;
    rt::file_lock lock = co_await wait_out_box_change(name);
    std::optional<BoxConfig> fresh = co_await load_box(name);
    if (fresh) box = std::move(*fresh);
    if (box.paused_by != "auto") {
        lock.release();
        std::string now = co_await container_state(name);
        co_return WakeOutcome{now, std::nullopt};
    }
    std::string state = co_await container_state(name);
    if (state != "paused" || box.paused_by != "auto") co_return WakeOutcome{state, std::nullopt};
    CommandOutput r = co_await unpause_container(name);
    if (r.code != 0) {
        // A refusal because the box runs after all (a `resume` of another
        // state folder's user, an engine that answered late) is no failure.
        std::string now = co_await container_state(name);
        if (now != "running") co_return WakeOutcome{now, "could not resume the box: " + r.failure_reason()};
    }
    int64_t now = rt::now_millis() / 1000;
    // The container runs whether or not the record can be saved now.
    co_await try_update_box(box, [now](BoxConfig& b) {
        b.paused_by.clear();
        b.running_since = now;
        b.last_used_at = now;
    });
    co_return WakeOutcome{"running", std::nullopt};
}

}  // namespace

rt::task<std::optional<std::string>> box_blocked_reason(BoxConfig& box) {
    const std::string& name = box.name;
    std::string state = co_await container_state(name);
    if (state == "running" || state == "restarting") co_return std::nullopt;
    if (state == "paused" && box.paused_by == "auto") {
        WakeOutcome woken = co_await wake_auto_paused(box);
        if (woken.refusal) co_return woken.refusal;
        state = woken.state;
        if (state == "running" || state == "restarting") co_return std::nullopt;
    }
    if (state == "paused")
        co_return "box '" + name + "' is paused; run `tavrin resume " + name + "` first";
    if (state == "created" || state == "exited")
        co_return "box '" + name + "' is stopped; run `tavrin start " + name + "` first";
    if (state == "missing")
        co_return no_container_reason(name);
    if (state == "unknown") {
        std::string why = co_await engine_silent_message();
        co_return why;
    }
    // Any other engine word: let the engine decide.
    co_return std::nullopt;
}

rt::task<void> require_usable(BoxConfig& box) {
    std::optional<std::string> reason = co_await box_blocked_reason(box);
    if (reason) throw Failed(1, *reason);
}

rt::task<LeasedBox> lease_box(std::string name) {
    // Refused as before when there is no box to lease: no lease folder is
    // made for a name that names nothing.
    BoxConfig first = co_await load_box_or_fail(name);
    BoxLease lease = co_await take_box_lease(first.name);
    std::exception_ptr gone;
    try {
        BoxConfig box = co_await load_box_or_fail(name);
        co_return LeasedBox{std::move(lease), std::move(box)};
    } catch (...) {
        gone = std::current_exception();
    }
    if (rt::is_cancellation(gone)) std::rethrow_exception(gone);
    // Removed or renamed away while the lease was being taken: an rm that
    // ended right before the lease's folder was made finds it made again,
    // and it goes with this command's lease.
    lease.drop();
    co_await drop_empty_lock_folder_of_absent(first.name);
    std::rethrow_exception(gone);
}

rt::task<LeasedBox> use_box(std::string name) {
    LeasedBox used = co_await lease_box(std::move(name));
    std::optional<std::string> reason = co_await box_blocked_reason(used.box);
    if (!reason) co_return used;
    // An rm that took the container while the lease was being taken: the box
    // is gone, not broken.
    bool removed = co_await box_removed(used.box.name);
    if (removed) throw Failed(4, "no such box '" + used.box.name + "'");
    throw Failed(1, *reason);
}

rt::task<void> require_committable(const BoxConfig& box) {
    std::string state = co_await container_state(box.name);
    if (state == "missing")
        throw Failed(4, no_container_reason(box.name));
    if (state == "unknown") {
        std::string why = co_await engine_silent_message();
        throw Failed(1, why);
    }
}

rt::task<bool> process_alive(int32_t pid) {
    // A forwarder or tunnel that has exited but is not yet reaped keeps its
    // /proc entry; it must still count as gone.
    co_return co_await rt::pid_alive(pid);
}

}  // namespace tavrin
