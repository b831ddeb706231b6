#include "boxes/limits.h"

#include "cli/error.h"
#include "cli/output.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <functional>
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
    }
    update.push_back(container_name(box.name));
    CommandOutput r = co_await docker_capture(std::move(update));
    if (r.code != 0) throw Failed(1, "could not resize: " + r.stderr_trimmed());

    bool printed = co_await json_only(box.to_json());
    if (printed) co_return;
    co_await line("resized box " + box.name);
}

}  // namespace tavrin
