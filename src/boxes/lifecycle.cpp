#include "boxes/lifecycle.h"

#include "boxes/remove.h"

#include "cli/error.h"
#include "cli/output.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/lookups.h"
#include "engine/state.h"
#include "engine/swap.h"
#include "ports/unpublish.h"
#include "store/boxes_store.h"

namespace tavrin {

namespace {


CliError engine_failure(std::string_view what, const CommandOutput& r) {
    return Failed(1, "could not " + std::string(what) + ": " + r.failure_reason());
}

// "stop" or "restart" with the engine's 10-second grace. Some engines refuse
// both for a paused container; only when the engine refused and the box is
// in fact paused is it unpaused and asked again, so the usual case stays one
// engine call. Each runs to its end even when the command is cancelled, as a
// start does (start_container): a restart cut short is a start cut short.
rt::task<CommandOutput> stop_or_restart(const char* verb, const std::string& box) {
    std::vector<std::string> args{verb, "--time", "10", container_name(box)};
    CommandOutput r = co_await docker_capture_to_end(args);
    if (r.code == 0) co_return r;
    std::string state = co_await container_state(box);
    co_await require_engine_state(state);
    if (state != "paused") co_return r;
    CommandOutput unpaused = co_await unpause_container(box);
    if (unpaused.code != 0) co_return unpaused;
    co_return co_await docker_capture_to_end(std::move(args));
}

// The record after the tool (re)started or resumed the box; `touch_box`
// stamps `last_used_at` and saves, best effort.
rt::task<void> mark_running(BoxConfig& box) {
    int64_t now = rt::now_seconds();
    co_await try_update_box(box, [now](BoxConfig& b) {
        b.paused_by.clear();
        b.running_since = now;
        b.last_used_at = now;
    });
}

// A container started again usually has a new address; the box's forwarders
// read it afresh.
rt::task<void> mark_started(BoxConfig& box) {
    co_await mark_running(box);
    co_await signal_box_forwarders(box.name);
}

// Built outside the coroutine below: g++ 12 miscompiles a lambda that
// copies a coroutine's parameter.
std::function<void(BoxConfig&)> stopped_change(const char* paused_by) {
    return [paused_by](BoxConfig& b) {
        b.running_since = 0;
        b.paused_by = paused_by;
    };
}

rt::task<void> mark_stopped(BoxConfig& box, const char* paused_by) {
    co_await try_update_box(box, stopped_change(paused_by));
}

// The engine's start answers once the container's first process runs; a
// container whose init or keep-alive cannot run ends a moment later, and the
// state the command shows is read once that moment has passed.
rt::task<std::string> started_state(const BoxConfig& box) {
    co_return co_await state_after_start(box.name);
}

// Each action answers the engine state word it read after its change, when
// it read one, so the command shows it without asking again.
using SeenState = std::optional<std::string>;

rt::task<SeenState> start_box(BoxConfig& box) {
    std::string state = co_await container_state(box.name);
    co_await require_engine_state(state);
    if (state == "paused") {
        CommandOutput r = co_await unpause_container(box.name);
        if (r.code != 0) throw engine_failure("start", r);
        co_await mark_running(box);  // an unpaused container keeps its address
        co_return std::nullopt;
    }
    CommandOutput r = co_await start_container(box.name);
    if (r.code != 0) throw engine_failure("start", r);
    std::string now = co_await started_state(box);
    co_await mark_started(box);
    co_return now;
}

rt::task<void> stop_box(BoxConfig& box) {
    CommandOutput r = co_await stop_or_restart("stop", box.name);
    if (r.code != 0) throw engine_failure("stop", r);
    co_await mark_stopped(box, "");
}

rt::task<void> pause_box(BoxConfig& box) {
    std::string state = co_await container_state(box.name);
    co_await require_engine_state(state);
    if (state != "running")
        throw Failed(1, "box '" + box.name + "' is " + display_state(state, box.paused_by) +
                            ", not running");
    CommandOutput r = co_await pause_container(box.name);
    if (r.code != 0) throw engine_failure("pause", r);
    co_await mark_stopped(box, "user");
}

// resume starts a stopped box; wake only unpauses. A box in any other state
// is left alone and its record unwritten.
rt::task<SeenState> resume_box(BoxConfig& box, bool wake) {
    std::string state = co_await container_state(box.name);
    co_await require_engine_state(state);
    CommandOutput r;
    if (state == "paused") {
        r = co_await unpause_container(box.name);
        if (r.code != 0) throw engine_failure("resume", r);
    } else if (state == "exited" || state == "created") {
        if (wake)
            throw Failed(1, "box '" + box.name + "' is stopped; `tavrin start " + box.name + "` boots it");
        r = co_await start_container(box.name);
        if (r.code != 0) throw engine_failure("start", r);
        std::string now = co_await started_state(box);
        co_await mark_started(box);
        co_return now;
    } else {
        co_return std::nullopt;
    }
    co_await mark_running(box);
    co_return std::nullopt;
}

rt::task<SeenState> restart_box(BoxConfig& box) {
    CommandOutput r = co_await stop_or_restart("restart", box.name);
    if (r.code != 0) throw engine_failure("restart", r);
    std::string now = co_await started_state(box);
    co_await mark_started(box);
    co_return now;
}

}  // namespace

rt::task<void> cmd_lifecycle(std::string word, Args args) {
    std::string name = args.arg(0, "box name");
    // One change of the container at a time: a restore or rm under way is
    // waited for, and this command then acts on the box as it left it.
    co_await settle_renames(name);
    LockedBox held = co_await lock_box_for_change(name);
    BoxConfig& box = held.box;
    // A restore killed part way is put right first.
    co_await settle_swap(box.name);

    SeenState seen;
    if (word == "start")
        seen = co_await start_box(box);
    else if (word == "stop")
        co_await stop_box(box);
    else if (word == "pause" || word == "suspend")
        co_await pause_box(box);
    else if (word == "resume" || word == "wake")
        seen = co_await resume_box(box, word == "wake");
    else if (word == "restart" || word == "recover")
        seen = co_await restart_box(box);
    else
        throw Usage("unknown command '" + word + "'");

    std::string shown;
    if (seen && *seen != "unknown")
        shown = display_state(*seen, box.paused_by);
    else
        shown = co_await box_state(box);
    bool printed = co_await json_only(box.to_json());
    if (printed) co_return;
    co_await line("box " + box.name + " is " + shown);
}

}  // namespace tavrin
