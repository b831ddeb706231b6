#include "engine/containers.h"

#include "cli/text.h"
#include "engine/images.h"
#include "engine/lookups.h"
#include "engine/owner_gate.h"
#include "store/state_dir.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tavrin {

namespace {

// The cgroup v2 controllers of the host. Without the pids controller podman
// cannot create containers with its cgroup handling on.
constexpr const char* kCgroupControllersPath = "/sys/fs/cgroup/cgroup.controllers";

// A start, pause or unpause runs to its end even when the command is
// cancelled: podman's client stopped part way through a start leaves the
// container "initialized" while its process runs, and no later start or exec
// can use it until it is stopped.
rt::task<CommandOutput> on_box(const char* verb, std::string box) {
    std::vector<std::string> args{verb, container_name(box)};
    co_return co_await docker_capture_to_end(std::move(args));
}

}  // namespace

std::vector<std::string> run_container_args(const std::string& box, const std::string& image,
                                            const std::vector<std::string>& extra,
                                            const std::string& engine,
                                            const std::optional<std::string>& cgroup_controllers) {
    std::vector<std::string> args{"run", "-d", "--name", container_name(box)};
    if (engine == "podman" && cgroup_controllers &&
        cgroup_controllers->find("pids") == std::string::npos)
        args.push_back("--cgroups=disabled");
    // An init as the first process reaps what a box's commands orphan
    // (`sh -c 'x & exit'`, a timed-out exec); the keep-alive sleep reaps
    // nothing, and unreaped zombies fill the box's pids limit until exec fails.
    args.push_back("--init");
    args.push_back("--hostname");
    args.push_back(box);
    args.push_back("--label");
    args.push_back("tavrin.managed=1");
    args.push_back("--label");
    args.push_back("tavrin-name=" + box);
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(image);
    args.push_back("sh");
    args.push_back("-c");
    args.push_back(std::string(kKeepAliveScript));
    return args;
}

namespace {

// run_container_args for the engine in use.
rt::task<std::vector<std::string>> box_run_args(const std::string& box, const std::string& image,
                                                const std::vector<std::string>& extra) {
    check_image(image);
    std::string engine = co_await container_runtime();
    std::optional<std::string> controllers;
    if (engine == "podman") controllers = co_await read_text(kCgroupControllersPath);
    // The state directory's own mark comes first among the extras, so a
    // container (and every image committed from it) can be told apart from
    // those of another state directory on the same engine.
    std::string label = co_await home_label();
    std::vector<std::string> marked{"--label", std::move(label)};
    marked.insert(marked.end(), extra.begin(), extra.end());
    co_return run_container_args(box, image, marked, engine, controllers);
}

// The words that make the box's container as a run would, not started, under
// the name `container`.
rt::task<std::vector<std::string>> create_args(std::string container, std::string box, std::string image,
                                               std::vector<std::string> extra) {
    std::vector<std::string> args = co_await box_run_args(box, image, extra);
    args.erase(args.begin(), args.begin() + 4);  // "run -d --name C"
    args.insert(args.begin(), {"create", "--name", std::move(container)});
    co_return args;
}

}  // namespace

rt::task<CommandOutput> create_container_named(std::string container, std::string box, std::string image,
                                               std::vector<std::string> extra) {
    std::vector<std::string> args =
        co_await create_args(std::move(container), std::move(box), std::move(image), std::move(extra));
    co_return co_await docker_capture_to_end(std::move(args));
}

rt::task<CommandOutput> rename_container(std::string from, std::string to) {
    std::vector<std::string> args{"rename", std::move(from), std::move(to)};
    co_return co_await docker_capture_to_end(std::move(args));
}

rt::task<CommandOutput> stop_container_named(std::string container) {
    std::vector<std::string> args{"stop", "--time", "0", container};
    CommandOutput r = co_await docker_capture_to_end(args);
    if (r.code <= 0) co_return r;
    std::vector<std::string> unpause{"unpause", container};
    CommandOutput unpaused = co_await docker_capture_to_end(std::move(unpause));
    if (unpaused.code != 0) co_return r;
    co_return co_await docker_capture_to_end(std::move(args));
}

int run_engine_now(const std::string& engine, std::vector<std::string> args) noexcept {
    try {
        args.insert(args.begin(), engine);
        return rt::run_to_end_now(args, kRemoveNowLimitMs);
    } catch (...) {
        return 127;
    }
}

rt::task<CommandOutput> run_container(std::string box, std::string image,
                                      std::vector<std::string> extra) {
    std::vector<std::string> args = co_await box_run_args(box, image, extra);
    co_return co_await docker_capture(std::move(args));
}

bool run_name_in_use(const CommandOutput& run) {
    std::string err = ascii_lower(run.stderr_text());
    return err.find("container name") != std::string::npos && err.find("already in use") != std::string::npos;
}

rt::task<bool> remove_failed_run(std::string box, const CommandOutput& run) {
    if (run_name_in_use(run)) co_return false;
    // Removed without a look first: a look that fails would leave what the
    // run made, and a container that is not there counts as removed.
    CommandOutput removed = co_await remove_container(std::move(box));
    co_return removed.code == 0;
}

rt::task<CommandOutput> start_container(std::string box) {
    co_return co_await on_box("start", std::move(box));
}

rt::task<CommandOutput> pause_container(std::string box) {
    co_return co_await on_box("pause", std::move(box));
}

rt::task<CommandOutput> unpause_container(std::string box) {
    co_return co_await on_box("unpause", std::move(box));
}

std::vector<std::string> commit_args(const std::string& box, const std::string& image,
                                     const std::vector<std::string>& blank) {
    // The box runs on while it is committed, on either engine: a container
    // frozen for the commit refuses every exec started meanwhile, and one
    // whose start was already under way hangs in the frozen box.
    std::vector<std::string> args{"commit", "--pause=false"};
    for (const std::string& name : blank) {
        args.push_back("--change");
        args.push_back("ENV " + name + "=");
    }
    args.push_back(container_name(box));
    args.push_back(image);
    return args;
}

rt::task<CommandOutput> commit_container(std::string box, std::string image,
                                         std::vector<std::string> blank) {
    check_image(image);
    std::vector<std::string> args = commit_args(box, image, blank);
    co_return co_await image_command(std::move(args), true);
}

int remove_container_now(const std::string& engine, std::string_view box) noexcept {
    try {
        std::vector<std::string> argv{engine, "rm", "-f", "-v", container_name(box)};
        return rt::run_to_end_now(argv, kRemoveNowLimitMs);
    } catch (...) {
        return 127;
    }
}

rt::task<std::vector<std::string>> name_claim_argv(std::string box, std::string image) {
    std::string engine = co_await container_runtime();
    std::string container = container_name(box);
    std::vector<std::string> args = co_await create_args(std::move(container), std::move(box), std::move(image), {});
    args.insert(args.begin(), std::move(engine));
    co_return args;
}

int remove_container_behind_now(const std::string& engine, std::string_view box,
                                const std::vector<std::string>& claim) noexcept {
    try {
        int64_t deadline = rt::now_millis() + kRemoveNowLimitMs;
        auto left = [&] { return std::max<int64_t>(deadline - rt::now_millis(), 1); };
        std::vector<std::string> remove{engine, "rm", "-f", "-v", container_name(box)};
        std::vector<std::string> look{engine, "container", "inspect", container_name(box)};
        for (;;) {
            int removed = rt::run_to_end_now(remove, left());
            rt::capture_result claimed = rt::capture_to_end_now(claim, left());
            if (claimed.code == 0) return rt::run_to_end_now(remove, left());
            CommandOutput refused;
            refused.code = claimed.code;
            refused.err = std::move(claimed.out);
            // Refused in other words than the name's: while the engine still
            // shows a container under the name it goes again, and when it
            // shows none (an engine that no longer answers) the removal is
            // all that can be done.
            if (!run_name_in_use(refused) && rt::run_to_end_now(look, left()) != 0) return removed;
            if (rt::now_millis() >= deadline) return 1;
            // A creation under way holds the name: it shows in a moment.
            rt::pause_now(20);
        }
    } catch (...) {
        return 127;
    }
}

rt::task<CommandOutput> remove_container(std::string box) { return remove_container_named(container_name(box), true); }

rt::task<CommandOutput> remove_container_named(std::string container, bool gone_is_removed, StepClientSeen seen) {
    std::vector<std::string> args{"rm", "-f", "-v", std::move(container)};
    CommandOutput r;
    if (seen)
        r = co_await docker_capture_step(std::move(args), false, std::move(seen));
    else
        r = co_await docker_capture(std::move(args));
    if (!gone_is_removed) co_return r;
    // A container that is already gone is removed: podman says so with
    // status 0, docker fails with "No such container". Without this a box
    // whose container vanished could never be cleaned up under docker.
    if (r.code != 0 && state_from_inspect(r) == "missing") r.code = 0;
    co_return r;
}

}  // namespace tavrin
