#include "boxes/doctor.h"

#include "boxes/leftovers.h"
#include "boxes/remove.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "engine/engine.h"
#include "files/snapshot.h"
#include "store/state_dir.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <exception>
#include <vector>

namespace tavrin {

namespace json = boost::json;

namespace {

constexpr std::string_view kControllersFile = "/sys/fs/cgroup/cgroup.controllers";
constexpr std::string_view kProbeName = ".doctor-probe";

rt::task<Check> engine_cli_check(std::string engine) {
    std::vector<std::string> args{"--version"};
    CommandOutput r = co_await docker_capture(std::move(args));
    Check c{engine + " CLI", r.code == 0, ""};
    if (c.ok)
        c.detail = trim_space(r.stdout_text());
    else if (engine == "podman")
        c.detail = "not found; install Podman (https://podman.io/docs/installation)";
    else
        c.detail = "not found; install Docker (https://docs.docker.com/engine/install/)";
    co_return c;
}

rt::task<Check> engine_service_check(std::string engine) {
    std::vector<std::string> args{"info"};
    CommandOutput r = co_await docker_capture(std::move(args));
    Check c{engine + " daemon", r.code == 0, ""};
    bool podman = engine == "podman";
    if (c.ok) {
        c.detail = podman ? "reachable (set TAVRIN_RUNTIME=podman to make this the default)" : "reachable";
        co_return c;
    }
    // The engine that answers instead is the one fix worth a line of its own.
    std::optional<std::string> other = co_await other_engine_answering(engine);
    if (other)
        c.detail = "unreachable; " + other_engine_hint(other);
    else
        c.detail = podman ? "unreachable; run `podman info` and check rootless setup"
                          : "unreachable; is the service running and is this user in the docker group?";
    co_return c;
}

// Why the state folder's path cannot be used (it passes through a file), as
// every other command refuses it; none when it can.
rt::task<std::optional<std::string>> state_folder_refusal() {
    std::optional<std::string> refusal;
    try {
        co_await require_state_folder();
    } catch (const CliError& e) {
        refusal = e.message;
    }
    co_return refusal;
}

rt::task<Check> state_directory_check(std::optional<std::string> refusal) {
    std::string home = tavrin_home();
    if (refusal) co_return Check{"state directory", false, std::move(*refusal)};
    // A directory that cannot be made shows up in the probe below.
    try {
        co_await rt::make_dirs(home, 0700);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    bool writable = co_await probe_home(path_join(home, kProbeName));
    if (!writable) co_return Check{"state directory", false, home + " is not writable"};
    // Box records hold --env values, logs and history hold command output.
    // Judged where the files go: through a link, the folder it leads to.
    std::string folder = co_await state_root_folder(trim_trailing_slash(home));
    std::optional<rt::entry_status> st = co_await rt::entry_status_of(folder);
    if (st && st->kind == rt::entry_kind::directory && !private_state_mode(st->mode))
        co_return Check{"state directory", false,
                        home + " can be read or entered by other users; run `chmod 700 " + shell_quote(home) + "`"};
    co_return Check{"state directory", true, home};
}

// Containers of this state directory no record names: a command killed
// outright was making or removing them. Only an engine that answers is asked.
rt::task<std::optional<Check>> unrecorded_check(bool engine_up) {
    if (!engine_up) co_return std::nullopt;
    std::optional<HomeLeftovers> found = co_await home_leftovers();
    if (!found) co_return std::nullopt;
    if (found->unrecorded.empty() && found->astray.empty())
        co_return Check{"box containers", true, "every container has its box record"};
    std::string text;
    if (!found->unrecorded.empty()) text = unrecorded_text(found->unrecorded);
    if (!found->astray.empty()) text += (text.empty() ? "" : "; ") + astray_text(found->astray);
    co_return Check{"box containers", false, text};
}

// Temporary images a save or fork left when it ended before the engine's
// commit.
rt::task<std::optional<Check>> temporary_images_check(bool engine_up) {
    if (!engine_up) co_return std::nullopt;
    std::optional<std::vector<std::string>> left = co_await left_temporary_images();
    if (!left) co_return std::nullopt;
    if (left->empty()) co_return Check{"images", true, "no temporary image is left"};
    bool one = left->size() == 1;
    co_return Check{"images", false,
                    std::string(one ? "temporary image " : "temporary images ") + comma_list(*left) +
                        (one ? " is" : " are") + " left from a save or fork that ended; `tavrin gc` removes " +
                        (one ? "it" : "them")};
}

// Changes of boxes a command killed outright left part way: the next
// command on the box, or gc, settles each; until then they are named here.
rt::task<std::optional<Check>> unsettled_check() {
    std::vector<std::string> left = co_await unsettled_changes();
    if (left.empty()) co_return std::nullopt;
    if (left.size() == 1)
        co_return Check{"box changes", false,
                        "an interrupted " + left.front() +
                            " is not settled yet; the next command on the box, or `tavrin gc`, settles it"};
    co_return Check{"box changes", false,
                    "interrupted changes are not settled yet (" + comma_list(left) +
                        "); the next command on each box, or `tavrin gc`, settles them"};
}

rt::task<Check> kernel_check() {
    std::vector<std::string> args{"-sm"};
    CommandOutput r = co_await capture_command("uname", std::move(args));
    if (r.code != 0) co_return Check{"kernel", false, "unknown"};
    r.strict = false;
    co_return Check{"kernel", true, trim_space(r.stdout_text())};
}

rt::task<void> print_report(const std::vector<Check>& checks, size_t failed) {
    json::array list;
    for (const Check& c : checks) {
        json::object o;
        o["name"] = c.name;
        o["ok"] = c.ok;
        o["detail"] = c.detail;
        list.push_back(std::move(o));
    }
    json::object doc;
    doc["ok"] = failed == 0;
    doc["checks"] = std::move(list);
    bool printed = co_await json_only(doc);
    if (printed) co_return;
    for (const Check& c : checks) co_await line(check_line(c));
    if (failed > 0) co_await eline("tavrin: " + std::to_string(failed) + " check(s) failed");
}

}  // namespace

std::optional<Check> cgroups_note(std::string_view engine, const std::optional<std::string>& controllers) {
    if (engine != "podman" || !controllers) return std::nullopt;
    if (controllers->find("pids") != std::string::npos) return std::nullopt;
    return Check{"podman cgroups", true,
                 "pids controller missing; boxes start with --cgroups=disabled, so pause and stats are "
                 "unavailable"};
}

std::string check_line(const Check& check) {
    std::string status = paint(check.ok ? "32" : "31", pad_right(check.ok ? "ok" : "fail", 6));
    return status + " " + pad_right(check.name, 16) + " " + check.detail;
}

rt::task<bool> probe_home(std::string path) {
    bool written = false;
    std::exception_ptr cancelled;
    try {
        co_await rt::write_file(path, "ok", 0644);
        written = true;
    } catch (...) {
        if (rt::is_cancellation(std::current_exception())) cancelled = std::current_exception();
    }
    // Gone on every road, a cancelled or failed write included (either may
    // have created the file); the outcome of the removal changes nothing.
    remove_staging_file(path);
    if (cancelled) std::rethrow_exception(cancelled);
    co_return written;
}

rt::task<void> cmd_doctor() {
    std::string engine = co_await container_runtime();
    std::vector<Check> checks;
    checks.push_back(co_await engine_cli_check(engine));
    checks.push_back(co_await engine_service_check(engine));
    if (engine == "podman") {
        std::optional<std::string> controllers = co_await read_text(std::string(kControllersFile));
        if (std::optional<Check> note = cgroups_note(engine, controllers)) checks.push_back(std::move(*note));
    }
    std::optional<std::string> refusal = co_await state_folder_refusal();
    // Which containers and images are this folder's is told by its path; a
    // path through a file would name another folder's, so none is looked at.
    bool refused = refusal.has_value();
    bool engine_up = checks[1].ok && !refused;
    checks.push_back(co_await state_directory_check(std::move(refusal)));
    if (std::optional<Check> leftovers = co_await unrecorded_check(engine_up)) checks.push_back(std::move(*leftovers));
    if (std::optional<Check> images = co_await temporary_images_check(engine_up)) checks.push_back(std::move(*images));
    if (!refused) {
        if (std::optional<Check> changes = co_await unsettled_check()) checks.push_back(std::move(*changes));
    }
    checks.push_back(co_await kernel_check());

    size_t failed = 0;
    for (const Check& c : checks)
        if (!c.ok) ++failed;
    co_await print_report(checks, failed);
    if (failed > 0) tavrin_exit(1);
}

}  // namespace tavrin
