#include "engine/swap.h"

#include "cli/error.h"
#include "engine/engine.h"
#include "engine/lookups.h"
#include "store/boxes_store.h"
#include "store/leases.h"
#include "store/records.h"
#include "store/state_dir.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin {

namespace json = boost::json;

namespace {

constexpr std::string_view kPrefix = "swap-";
constexpr std::string_view kSuffix = ".json";

std::optional<SwapIntent> intent_from_text(const std::string& text) {
    json::error_code ec;
    json::value doc = json::parse(text, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    const json::object& o = doc.get_object();
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const json::value* v = o.if_contains(key);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string(v->get_string());
    };
    std::optional<std::string> box = text_of("box"), fresh = text_of("fresh"), aside = text_of("aside"),
                               phase = text_of("phase");
    if (!box || !fresh || !aside || !phase || !valid_box_name(*box)) return std::nullopt;
    // Only the names a swap of this box gives: nothing read here reaches the
    // engine as anything but one of its own containers.
    std::string stem = container_name(*box);
    if (!fresh->starts_with(stem + ".new-") || !aside->starts_with(stem + ".old-")) return std::nullopt;
    SwapIntent intent{*box, *fresh, *aside, false, *phase, {}};
    if (const json::value* running = o.if_contains("oldWasRunning"); running && running->is_bool())
        intent.old_was_running = running->get_bool();
    if (std::optional<std::string> client = text_of("client")) intent.client = std::move(*client);
    return intent;
}

// Whether the engine has a container of that name; none when it did not
// say.
rt::task<std::optional<bool>> container_there(std::string name) {
    std::vector<std::string> args{"inspect", "--type", "container", "--format", "{{.Id}}", name};
    CommandOutput r = co_await docker_capture(std::move(args));
    if (r.code == 0) co_return true;
    std::string state = state_from_inspect(r);
    if (state == "missing") co_return false;
    co_return std::nullopt;
}

}  // namespace

std::string swap_intent_path(const std::string& box) {
    return path_join(intents_dir(), std::string(kPrefix) + box + std::string(kSuffix));
}

rt::task<void> record_swap(const SwapIntent& intent) {
    json::object o;
    o["box"] = intent.box;
    o["fresh"] = intent.fresh;
    o["aside"] = intent.aside;
    o["oldWasRunning"] = intent.old_was_running;
    o["phase"] = intent.phase;
    if (!intent.client.empty()) o["client"] = intent.client;
    co_await make_state_folder(intents_dir());
    co_await write_record(swap_intent_path(intent.box), json::serialize(o));
}

namespace {

// Built outside a coroutine (g++ 12 miscompiles a lambda made in one that
// takes its locals).
StepClientSeen note_swap_client(SwapIntent* intent) {
    return [intent](int pid) -> rt::task<void> {
        intent->client = process_text(pid);
        co_await record_swap(*intent);
    };
}

}  // namespace

rt::task<CommandOutput> swap_step(SwapIntent& intent, std::vector<std::string> args) {
    CommandOutput r = co_await docker_capture_step(std::move(args), true, note_swap_client(&intent));
    // Ended: the next record names no client.
    intent.client.clear();
    co_return r;
}

rt::task<void> clear_swap(std::string box) { co_await rt::remove_path(swap_intent_path(box)); }

void clear_swap_now(const std::string& box) noexcept {
    try {
        rt::remove_file_now(swap_intent_path(box));
    } catch (...) {
    }
}

std::vector<std::vector<std::string>> swap_repair(const SwapIntent& intent, const SwapSight& seen) {
    std::string box = container_name(intent.box);
    std::vector<std::vector<std::string>> steps;
    auto rm = [&](const std::string& name) { steps.push_back({"rm", "-f", "-v", name}); };
    auto start = [&] { steps.push_back({"start", box}); };
    if (seen.box && seen.fresh) {
        // The new container never took the name: the box's is the old one,
        // stopped only by a roll-back.
        rm(intent.fresh);
        if (intent.old_was_running) start();
    } else if (seen.fresh) {
        // The old container stepped aside (or there was none) and the new one
        // never took the name: the old one takes it back; with no old one,
        // the new one is the box's.
        if (seen.aside) {
            steps.push_back({"rename", intent.aside, box});
            rm(intent.fresh);
            if (intent.old_was_running) start();
        } else {
            steps.push_back({"rename", intent.fresh, box});
            start();
        }
    } else if (seen.box && seen.aside) {
        // The new container has the name: the old one goes, freeing the
        // host ports it may still hold, and the new one runs.
        rm(intent.aside);
        start();
    } else if (seen.aside) {
        steps.push_back({"rename", intent.aside, box});
        if (intent.old_was_running) start();
    } else if (seen.box) {
        // One container: the new one once the names changed hands (the
        // swap's last step may not have run), else the old one as it was.
        if (intent.phase == "swapping" || (intent.phase == "back" && intent.old_was_running)) start();
    }
    return steps;
}

namespace {

// The record of `box`'s swap as this tool wrote it; none when there is no
// record, and a record this tool did not write is cleared unread.
rt::task<std::optional<SwapIntent>> read_swap(const std::string& box) {
    std::optional<std::string> text = co_await read_text(swap_intent_path(box));
    if (!text) co_return std::nullopt;
    std::optional<SwapIntent> intent = intent_from_text(*text);
    if (!intent || intent->box != box) {
        // Not one this tool wrote: nothing in it is acted on.
        co_await clear_swap(box);
        co_return std::nullopt;
    }
    co_return intent;
}

}  // namespace

rt::task<bool> settle_swap(std::string box) {
    std::optional<SwapIntent> intent = co_await read_swap(box);
    if (!intent) co_return true;
    // The engine may still carry out the step of a swap killed while its
    // client ran: until that client has ended, the names say nothing of
    // what the step did.
    bool client_ended = co_await wait_for_process_end(intent->client, kBoxChangeWaitMs);
    if (!client_ended) co_return false;
    std::optional<bool> there = co_await container_there(container_name(box));
    std::optional<bool> fresh = co_await container_there(intent->fresh);
    std::optional<bool> aside = co_await container_there(intent->aside);
    if (!there || !fresh || !aside) co_return false;
    for (std::vector<std::string>& step : swap_repair(*intent, {*there, *fresh, *aside})) {
        bool start = step.front() == "start";
        // Each step runs to its end: a repair cut short would need one itself.
        CommandOutput r = co_await docker_capture_to_end(std::move(step));
        // A name that did not change hands, or a container that did not go,
        // leaves the record: the next command looks again. A box that does
        // not start is the start's to report.
        if (r.code != 0 && !start) co_return false;
    }
    co_await clear_swap(box);
    co_return true;
}

rt::task<void> require_settled_swap(std::string box) {
    bool settled = co_await settle_swap(box);
    if (!settled)
        throw Failed(1, "an interrupted restore of box '" + box +
                            "' could not be put right yet (the engine did not answer or refused a step); "
                            "try again once it answers, or remove the box with `tavrin rm " + box + "`");
}

rt::task<void> settle_swap_before_use(std::string box) {
    if (!valid_box_name(box)) co_return;
    std::optional<std::string> pending = co_await read_text(swap_intent_path(box));
    if (!pending) co_return;
    rt::file_lock lock = co_await wait_for_box(box);
    co_await require_settled_swap(std::move(box));
}

rt::task<void> drop_swap(std::string box) {
    std::optional<SwapIntent> intent = co_await read_swap(box);
    if (!intent) co_return;
    bool gone = true;
    for (const std::string& name : {intent->fresh, intent->aside}) {
        std::vector<std::string> args{"rm", "-f", "-v", name};
        CommandOutput r = co_await docker_capture(std::move(args));
        if (r.code == 0) continue;
        std::optional<bool> there = co_await container_there(name);
        if (!there || *there) gone = false;
    }
    if (gone) co_await clear_swap(box);
}

rt::task<std::vector<std::string>> boxes_with_swaps() {
    std::vector<std::string> boxes;
    std::vector<std::string> files = co_await list_dir(intents_dir());
    for (const std::string& file : files) {
        if (!file.starts_with(kPrefix) || !file.ends_with(kSuffix)) continue;
        std::string box = file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size());
        if (valid_box_name(box)) boxes.push_back(std::move(box));
    }
    co_return boxes;
}

}  // namespace tavrin
