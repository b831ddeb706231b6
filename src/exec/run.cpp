#include "exec/run.h"

#include "boxes/create.h"
#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/templates.h"
#include "exec/exec.h"
#include "files/copies.h"
#include "store/boxes_store.h"
#include "store/leases.h"
#include "store/records.h"

namespace tavrin {

namespace {

// What ends a run after its box exists: a failure of one of its own steps
// (status 125), a bad --timeout held back until the box is gone (status 2),
// or the command's own status.
struct Outcome {
    std::optional<std::string> error;
    std::optional<std::string> held_usage;
    int status = 0;
};

rt::task<void> push_into_home(const std::string& box, const std::string& dir, Outcome& outcome) {
    try {
        co_await push_path(box, dir, std::string("/data/home"), false);
    } catch (const CliError& e) {
        outcome.error = e.message;
    } catch (...) {
        rt::rethrow_if_cancelled();
        outcome.error = error_text(std::current_exception());
    }
}

rt::task<void> run_command(const BoxConfig& box, const Args& args, const EnvPairs& env,
                           Outcome& outcome) {
    if (args.rest.empty()) {
        outcome.error = "run needs a command: tavrin run -- CMD";
        co_return;
    }
    std::optional<int64_t> timeout;
    if (std::optional<std::string> text = args.value("timeout")) {
        std::optional<int64_t> secs = parse_duration(*text, 1);
        if (!secs || *secs < 1 || *secs > kMaxExecTimeoutSecs) {
            outcome.held_usage = "bad --timeout '" + *text + "'";
            co_return;
        }
        timeout = *secs;
    }
    std::vector<std::string> argv = exec_argv(args.rest, timeout, box.shell);
    std::string cwd = args.value("cwd").value_or("/data/home");
    int code = co_await exec_in_box(box.name, std::move(argv), cwd, env, false);
    // A command that the limit ended reads as a time-out, as under exec.
    outcome.status = exec_status_after_timeout(code, timeout.has_value());
}

// The box goes with its record. A container the engine would not remove
// keeps its record, so that `ls` shows the box and `rm` can try again, and
// the run fails naming it: a quiet success would leave a running box that
// nothing lists. What ended the run before is said first.
rt::task<void> remove_run_box(const std::string& name, const Outcome& outcome) {
    CommandOutput removed = co_await remove_container(name);
    if (removed.code == 0) {
        co_await delete_removed_box(name);
        co_return;
    }
    if (outcome.held_usage) co_await eline("tavrin: " + *outcome.held_usage);
    if (outcome.error) co_await eline("tavrin: " + *outcome.error);
    std::string reason = removed.stderr_trimmed();
    throw Failed(125, "could not remove run box '" + name + "'" + (reason.empty() ? "" : ": " + reason) +
                          "; remove it with `tavrin rm " + name + "`");
}

// The run box, made as create makes a box. A failure of this step is run's
// own, so it ends with 125 like the others and cannot be taken for the
// command's status; a bad command line stays a usage error.
rt::task<BoxConfig> create_run_box(BoxSpec spec) {
    try {
        co_return co_await create_box(std::move(spec));
    } catch (const CliError& e) {
        if (e.is_usage()) throw;
        throw Failed(125, e.message);
    }
}

}  // namespace

rt::task<void> cmd_run(Args args) {
    std::string template_name = args.value("template").value_or("default");
    std::optional<std::string> image = template_image(template_name);
    if (!image) throw Usage("unknown template '" + template_name + "'");
    EnvPairs env = parse_exec_env(args.all_values("env"));

    BoxSpec spec;
    spec.name = args.value("name").value_or(generate_box_name("run-"));
    spec.template_ = template_name;
    spec.image = *image;
    spec.env = env;
    BoxConfig box = co_await create_run_box(std::move(spec));

    // From here on an interrupt passes straight through and leaves the box;
    // every other road ends with the box removed unless --keep was kept.
    Outcome outcome;
    BoxLease lease = co_await take_box_lease(box.name);
    if (std::optional<std::string> dir = args.value("push")) co_await push_into_home(box.name, *dir, outcome);
    if (!outcome.error) co_await run_command(box, args, env, outcome);
    co_await end_box_lease(lease, box);

    bool failed = outcome.error || outcome.held_usage;
    if (!failed && args.has("keep")) {
        co_await eline("tavrin: kept box " + box.name);
    } else {
        co_await remove_run_box(box.name, outcome);
    }
    if (outcome.held_usage) throw Usage(*outcome.held_usage);
    if (outcome.error) throw Failed(125, *outcome.error);
    tavrin_exit(rt::exit_status_of(outcome.status));
}

}  // namespace tavrin
