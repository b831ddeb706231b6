#include "boxes/limits.h"

#include "cli/error.h"
#include "cli/output.h"
#include "engine/engine.h"
#include "engine/lookups.h"
#include "engine/owner_gate.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <cctype>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin {

namespace {

// The new limit is the whole effect of these commands, so unlike the writes
// that follow an engine action, a record that cannot be written fails them.
// The change is made on the record as it is now, under its lock, so what
// another command changed meanwhile stays.
rt::task<void> save_limit(BoxConfig& box, std::function<void(BoxConfig&)> change) {
    bool saved = co_await try_update_box(box, std::move(change));
    if (!saved) throw Failed(1, "could not write " + box_config_path(box.name));
}

// The changes are built by plain functions, outside the coroutines (g++ 12
// miscompiles some lambda captures inside them).
std::function<void(BoxConfig&)> set_auto_suspend(int64_t secs) {
    return [secs](BoxConfig& b) { b.auto_suspend_secs = secs; };
}

std::function<void(BoxConfig&)> set_max_run(int64_t secs) {
    return [secs](BoxConfig& b) { b.max_run_secs = secs; };
}

// Engine states of a container that is there but not running (podman's and
// docker's words).
const std::set<std::string, std::less<>> kStoppedStates{"created",    "exited", "stopped",
                                                        "configured", "dead",   "initialized"};

// docker keeps a container's swap limit apart from its memory limit and
// refuses a memory limit above it, where podman moves the swap with the
// memory. So under docker the swap goes along as docker itself would have set
// it for a container made with the new memory (twice the memory), or as it
// stood: unlimited stays unlimited, no swap stays no swap. A swap limit the
// box was given otherwise is left to the engine. None: no swap word.
std::optional<std::string> swap_for(const std::string& memory, const ContainerLimits& now) {
    std::optional<int64_t> wanted = memory_bytes(memory);
    if (!wanted || *wanted <= 0 || !now.memory || !now.swap) return std::nullopt;
    int64_t mem = *now.memory;
    int64_t swap = *now.swap;
    if (swap == -1) return "-1";
    if (swap == 0 || (mem > 0 && swap == 2 * mem)) {
        if (*wanted > std::numeric_limits<int64_t>::max() / 2) return std::nullopt;
        return std::to_string(2 * *wanted);
    }
    if (mem > 0 && swap == mem) return std::to_string(*wanted);
    return std::nullopt;
}

}  // namespace

rt::task<void> cmd_auto_suspend(Args args) {
    // The record first: a missing box is the answer even when the duration is
    // missing or bad.
    BoxConfig box = co_await load_box_or_fail(args.arg(0, "box name"));
    std::string text = args.arg(1, "duration");
    std::optional<int64_t> secs = parse_duration(text, 60);
    if (!secs) throw Usage("bad duration '" + text + "' (e.g. 10m or 0)");

    co_await save_limit(box, set_auto_suspend(*secs));

    bool printed = co_await json_only(box.to_json());
    if (printed) co_return;
    if (*secs == 0)
        co_await line("auto-pause off for " + box.name);
    else
        co_await line("box " + box.name + " pauses after " + format_duration(*secs) + " idle");
}

rt::task<void> cmd_max_run(Args args) {
    BoxConfig box = co_await load_box_or_fail(args.arg(0, "box name"));
    std::string text = args.arg(1, "minutes");
    std::optional<int32_t> minutes = parse_int32(text);
    if (!minutes) throw Usage("bad minutes '" + text + "'");

    co_await save_limit(box, set_max_run(*minutes > 0 ? int64_t{*minutes} * 60 : 0));

    bool printed = co_await json_only(box.to_json());
    if (printed) co_return;
    co_await line("max run set to " + std::to_string(*minutes) + " minute(s)");
}

rt::task<void> cmd_resize(Args args) {
    BoxConfig box = co_await load_box_or_fail(args.arg(0, "box name"));
    std::optional<std::string> cpus = args.value("cpus");
    std::optional<std::string> memory = args.value("memory");
    if (args.value("disk"))
        throw Failed(1, "--disk is not supported: a container box has no separate data disk to grow");
    if (!cpus && !memory) throw Usage("resize needs --cpus and/or --memory");

    // docker would set a stopped container's limits for its next start and
    // podman refuses them; both answer alike here. A container the engine
    // does not know, or no answer, is left to the update's own message.
    std::string engine = co_await container_runtime();
    ContainerLimits now = co_await container_limits(box.name);
    // Labelled, yet no container of this box: another state directory's.
    if (now.state == "missing" && now.home)
        throw Failed(1, "could not resize: " + held_elsewhere_text(box.name, *now.home));
    if (kStoppedStates.contains(now.state))
        throw Failed(1, "could not resize: box '" + box.name + "' is not running");

    CommandOutput r = co_await docker_capture(resize_args(engine, box.name, cpus, memory, now));
    if (r.code != 0) throw Failed(1, "could not resize: " + r.failure_reason());

    bool printed = co_await json_only(box.to_json());
    if (printed) co_return;
    co_await line("resized box " + box.name);
}

std::optional<int64_t> memory_bytes(std::string_view text) {
    // The engines' own reading: a decimal number, an optional blank, then an
    // optional unit letter of powers of 1024, "i" and "b" both optional.
    size_t at = 0;
    auto digits = [&] {
        size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at > from;
    };
    if (!digits()) return std::nullopt;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits()) return std::nullopt;
    }
    long double number = 0;
    std::istringstream(std::string(text.substr(0, at))) >> number;
    if (at < text.size() && text[at] == ' ') ++at;
    long double unit = 1;
    if (at < text.size()) {
        size_t power = std::string_view("kmgtp").find(static_cast<char>(std::tolower(text[at])));
        if (power != std::string_view::npos) {
            for (size_t i = 0; i <= power; ++i) unit *= 1024;
            ++at;
        }
    }
    if (at < text.size() && (text[at] == 'i' || text[at] == 'I')) ++at;
    if (at < text.size() && (text[at] == 'b' || text[at] == 'B')) ++at;
    if (at != text.size()) return std::nullopt;
    long double bytes = number * unit;
    if (bytes >= static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(bytes);
}

std::vector<std::string> resize_args(const std::string& engine, const std::string& box,
                                     const std::optional<std::string>& cpus,
                                     const std::optional<std::string>& memory,
                                     const ContainerLimits& now) {
    // The values go to the engine as typed: it is the judge of what it takes.
    // Each is one argument word after its option, so none can become an
    // option of its own.
    std::vector<std::string> update{"update"};
    if (cpus) {
        update.push_back("--cpus");
        update.push_back(*cpus);
    }
    if (memory) {
        update.push_back("--memory");
        update.push_back(*memory);
        if (engine == "docker")
            if (std::optional<std::string> swap = swap_for(*memory, now)) {
                update.push_back("--memory-swap");
                update.push_back(*swap);
            }
    }
    update.push_back(container_name(box));
    return update;
}

}  // namespace tavrin
