#include "engine/containers.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/image_archive.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <sstream>
#include <utility>

namespace tavrin {

namespace {

constexpr std::string_view kHomeLabelKey = "tavrin.home";

// Whether a failure of an image command came from podman's image store
// being written by another process at that moment (the name was found, what
// it names could not be read), not from the image or the command.
bool store_raced(const CommandOutput& r) { return r.code != 0 && image_read_raced(r.stderr_text()); }

// An image command (inspect, commit, tag, rm, a listing), asked again a few
// times while the engine's store races. `to_end`: one that makes or names an
// image runs to its end even when the command is cancelled
// (docker_capture_to_end).
rt::task<CommandOutput> image_command(std::vector<std::string> args, bool to_end = false) {
    CommandOutput r;
    for (int attempt = 0;; ++attempt) {
        if (to_end)
            r = co_await docker_capture_to_end(args);
        else
            r = co_await docker_capture(args);
        if (attempt >= 4 || !store_raced(r)) break;
        co_await rt::sleep_ms(100 * (attempt + 1));
    }
    co_return r;
}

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

// One "inspect" of the box's container with a Go template. "--type
// container": an image that happens to carry the container's name must never
// answer for it.
rt::task<CommandOutput> inspect_box(std::string box, std::string format) {
    std::vector<std::string> args{"inspect", "--type", "container", "--format", std::move(format),
                                  container_name(box)};
    co_return co_await docker_capture(std::move(args));
}

rt::task<bool> box_test(std::string box, const char* flag, std::string path) {
    std::vector<std::string> command{"test", flag, box_path_word(path)};
    CommandOutput r = co_await exec_in_box_capture(std::move(box), std::move(command));
    co_return r.code == 0;
}

std::optional<int64_t> whole_number(std::string_view word) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return n;
}

}  // namespace

void check_image(std::string_view image) {
    if (!image.empty() && image.front() == '-')
        throw Usage("bad image '" + std::string(image) + "'");
}

std::string engine_path_word(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::string(path);
    // "-x" would be an option; "name:path" names a file in the container
    // "name" for the engine's cp. Either way "./" keeps it a plain path.
    if (path.front() == '-' || path.find(':') != std::string_view::npos)
        return "./" + std::string(path);
    return std::string(path);
}

std::string box_path_word(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::string(path);
    return "/" + std::string(path);
}

// ---------------------------------------------------------------- containers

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
    std::vector<std::string> args{"commit"};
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

rt::task<CommandOutput> tag_image(std::string image, std::string name) {
    check_image(image);
    check_image(name);
    std::vector<std::string> args{"tag", image, name};
    co_return co_await image_command(std::move(args), true);
}

namespace {

// The engine refused to remove an image name because a container uses the
// image.
bool image_in_use(const CommandOutput& r) {
    std::string err = ascii_lower(r.stderr_text());
    return err.find("in use") != std::string::npos || err.find("is using") != std::string::npos ||
           err.find("must force") != std::string::npos;
}

bool image_unknown(const CommandOutput& r) {
    std::string err = ascii_lower(r.stderr_text());
    return err.find("no such image") != std::string::npos || err.find("image not known") != std::string::npos;
}

// The second try at a name a container's image holds: the name alone goes
// and the image stays for its containers (podman's untag; docker's forced
// removal of a name untags an image a running container uses).
std::vector<std::string> untag_args(const std::string& engine, const std::string& image) {
    if (engine == "podman") return {"untag", image, image};
    return {"image", "rm", "-f", image};
}

}  // namespace

rt::task<CommandOutput> drop_image_name(std::string image) {
    check_image(image);
    std::vector<std::string> args{"image", "rm", image};
    CommandOutput r = co_await image_command(args);
    if (r.code != 0 && image_unknown(r)) r.code = 0;
    if (r.code == 0 || !image_in_use(r)) co_return r;
    std::string engine = co_await container_runtime();
    co_return co_await image_command(untag_args(engine, image));
}

rt::task<void> remove_unnamed_image(std::string id) {
    if (id.empty() || id.front() == '-') co_return;
    std::vector<std::string> names{"image", "inspect", "--format", "{{len .RepoTags}}", id};
    CommandOutput r = co_await image_command(std::move(names));
    if (r.code != 0 || trim_space(r.stdout_text()) != "0") co_return;
    std::vector<std::string> remove{"image", "rm", id};
    co_await image_command(std::move(remove));
}

void drop_image_name_now(const std::string& engine, const std::string& image) noexcept {
    if (image.empty() || image.front() == '-') return;
    try {
        // No answer is read: a removal refused because a container uses the
        // image is tried the second way; one of an image already gone fails
        // both times, harmlessly. Each engine run is bounded.
        int code = rt::run_to_end_now({engine, "image", "rm", image}, kRemoveNowLimitMs);
        if (code != 0) {
            std::vector<std::string> argv{engine};
            for (std::string& word : untag_args(engine, image)) argv.push_back(std::move(word));
            rt::run_to_end_now(argv, kRemoveNowLimitMs);
        }
    } catch (...) {
        // Nothing more can be done on the way out.
    }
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

rt::task<CommandOutput> remove_container_named(std::string container, bool gone_is_removed) {
    std::vector<std::string> args{"rm", "-f", "-v", std::move(container)};
    CommandOutput r = co_await docker_capture(std::move(args));
    if (!gone_is_removed) co_return r;
    // A container that is already gone is removed: podman says so with
    // status 0, docker fails with "No such container". Without this a box
    // whose container vanished could never be cleaned up under docker.
    if (r.code != 0 && state_from_inspect(r) == "missing") r.code = 0;
    co_return r;
}

// ---------------------------------------------------------------- images

rt::task<CommandOutput> remove_image(std::string image) {
    check_image(image);
    std::vector<std::string> args{"image", "rm", image};
    co_return co_await image_command(std::move(args));
}

bool valid_image_repository(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    size_t i = 0;
    for (;;) {
        // One part: alphanumeric runs with one separator between each two.
        if (i >= name.size() || !alnum(name[i])) return false;
        while (i < name.size() && alnum(name[i])) ++i;
        if (i == name.size()) return true;
        if (name[i] == '/') {
            ++i;
            continue;
        }
        if (name[i] == '.') {
            ++i;
        } else if (name[i] == '_') {
            ++i;
            if (i < name.size() && name[i] == '_') ++i;
        } else if (name[i] == '-') {
            while (i < name.size() && name[i] == '-') ++i;
        } else {
            return false;
        }
        if (i >= name.size() || !alnum(name[i])) return false;
    }
}

bool has_image_transport(std::string_view image) {
    if (image.find("://") != std::string_view::npos) return true;
    static constexpr std::string_view kTransports[] = {
        "containers-storage:", "dir:", "docker:", "docker-archive:", "docker-daemon:",
        "oci:", "oci-archive:", "ostree:", "sif:", "tarball:"};
    for (std::string_view t : kTransports)
        if (image.starts_with(t)) return true;
    return false;
}

std::string normal_image_name(std::string_view image) {
    for (std::string_view registry : {"localhost/", "docker.io/library/", "docker.io/"})
        if (image.starts_with(registry)) {
            image.remove_prefix(registry.size());
            break;
        }
    std::string name(image);
    if (name.starts_with("sha256:")) return name;
    size_t slash = name.rfind('/');
    size_t tail = slash == std::string::npos ? 0 : slash + 1;
    if (name.find(':', tail) == std::string::npos && name.find('@') == std::string::npos) name += ":latest";
    return name;
}

bool valid_image_reference(std::string_view image) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto alnum_any = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::string_view rest = image;
    if (size_t at = rest.find('@'); at != std::string_view::npos) {
        // ALGORITHM:HEX, at least 32 characters of it.
        std::string_view digest = rest.substr(at + 1);
        rest = rest.substr(0, at);
        size_t colon = digest.find(':');
        if (colon == std::string_view::npos || colon == 0 || digest.size() - colon - 1 < 32) return false;
        for (char c : digest.substr(0, colon))
            if (!alnum_any(c) && c != '+' && c != '.' && c != '_' && c != '-') return false;
        for (char c : digest.substr(colon + 1))
            if (!alnum_any(c)) return false;
    }
    // A tag is what follows the last ":" after the last "/".
    size_t slash = rest.rfind('/');
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
        std::string_view tag = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
        if (tag.empty() || tag.size() > 128 || tag.front() == '.' || tag.front() == '-') return false;
        for (char c : tag)
            if (!alnum_any(c) && c != '_' && c != '.' && c != '-') return false;
    }
    // A first part with ".", ":" or "localhost" names a registry host.
    size_t first = rest.find('/');
    if (first != std::string_view::npos) {
        std::string_view host = rest.substr(0, first);
        if (host.find('.') != std::string_view::npos || host.find(':') != std::string_view::npos ||
            host == "localhost") {
            std::string_view port;
            if (size_t c = host.find(':'); c != std::string_view::npos) {
                port = host.substr(c + 1);
                host = host.substr(0, c);
                if (port.empty() || !std::all_of(port.begin(), port.end(), digit)) return false;
            }
            if (host.empty() || host.front() == '-' || host.front() == '.') return false;
            for (char c : host)
                if (!alnum_any(c) && c != '-' && c != '.') return false;
            rest = rest.substr(first + 1);
        }
    }
    return valid_image_repository(rest);
}

namespace {

// Whether the image's inspection shows a value for one of `names` in the
// environment of either configuration the engine keeps ("Config" and docker's
// "ContainerConfig"). None when the answer does not read.
std::optional<bool> image_holds_values(const std::string& inspected, const std::vector<std::string>& names) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(inspected, ec);
    if (ec || !doc.is_array() || doc.as_array().empty() || !doc.as_array()[0].is_object()) return std::nullopt;
    const boost::json::object& image = doc.as_array()[0].as_object();
    for (const char* key : {"Config", "ContainerConfig"}) {
        const boost::json::value* part = image.if_contains(key);
        if (!part || !part->is_object()) continue;
        const boost::json::value* env = part->as_object().if_contains("Env");
        if (!env || !env->is_array()) continue;
        for (const boost::json::value& entry : env->as_array()) {
            if (!entry.is_string()) continue;
            std::string_view pair = entry.get_string();
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
            if (std::find(names.begin(), names.end(), pair.substr(0, eq)) != names.end()) return true;
        }
    }
    return false;
}

}  // namespace

rt::task<std::optional<std::string>> clear_image_env(std::string image, std::vector<std::string> names,
                                                    std::function<rt::task<void>(std::string)> replacing) {
    check_image(image);
    if (names.empty()) co_return std::nullopt;
    std::vector<std::string> inspect{"image", "inspect", image};
    CommandOutput inspected = co_await image_command(inspect);
    if (inspected.code != 0) co_return inspected.failure_reason();
    std::optional<bool> holds = image_holds_values(inspected.stdout_text(), names);
    if (!holds) co_return std::string("the engine's description of the image does not read");
    if (!*holds) co_return std::nullopt;

    ImageId before = co_await image_id(image);
    if (!before.id) co_return before.error;
    if (replacing) co_await replacing(*before.id);
    // The engine copies the container's configuration, values and all, into
    // the image beside the one that --change sets. The image goes out and in
    // again with both rewritten; the load moves the name to the new image and
    // the old one is deleted by its ID.
    auto archive = std::make_shared<EnvScrubbingArchive>(names);
    std::vector<std::string> save{"save", image};
    std::vector<std::string> load{"load", "--quiet"};
    CommandOutput relayed = co_await docker_relay(save, load,
                                                  [archive](std::string_view chunk) { return archive->feed(chunk); });
    for (int again = 0; again < 4 && store_raced(relayed); ++again) {
        co_await rt::sleep_ms(100 * (again + 1));
        archive = std::make_shared<EnvScrubbingArchive>(names);
        relayed = co_await docker_relay(save, load, [archive](std::string_view chunk) { return archive->feed(chunk); });
    }
    std::optional<std::string> failure;
    if (relayed.code != 0)
        failure = relayed.failure_reason();
    else
        failure = archive->finish();
    ImageId after = co_await image_id(image);
    if (!failure && after.id == before.id) failure = "the image was not replaced";
    if (!failure) {
        CommandOutput r = co_await image_command(inspect);
        std::optional<bool> still = image_holds_values(r.stdout_text(), names);
        if (r.code != 0 || !still || *still) failure = "the image still holds a secret value";
    }
    std::vector<std::string> remove{"image", "rm", *before.id};
    co_await image_command(std::move(remove));
    co_return failure;
}

bool image_read_raced(std::string_view err) {
    return err.find("reading image \"") != std::string_view::npos ||
           err.find("locating item named") != std::string_view::npos ||
           err.find("reading data blob size") != std::string_view::npos ||
           err.find("locating image with ID") != std::string_view::npos;
}

rt::task<ImageId> image_id(std::string image) {
    check_image(image);
    std::vector<std::string> args{"image", "inspect", "--format", "{{.Id}}", image};
    // A raced answer is no answer about the image, and taking it for
    // "absent" would pull an image that is there: it is asked again.
    CommandOutput r = co_await image_command(std::move(args));
    ImageId answer;
    if (r.code == 0)
        answer.id = trim_space(r.stdout_text());
    else
        answer.error = r.failure_reason();
    co_return answer;
}

rt::task<std::vector<std::string>> present_image_ids(std::vector<std::string> images) {
    std::vector<std::string> ids;
    if (images.empty()) co_return ids;
    std::vector<std::string> args{"image", "inspect", "--format", "{{.Id}}"};
    for (const std::string& image : images) {
        check_image(image);
        args.push_back(image);
    }
    CommandOutput r = co_await image_command(std::move(args));
    std::string text = r.stdout_text();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string id = trim_space(std::string_view(text).substr(start, end - start));
        if (!id.empty()) ids.push_back(std::move(id));
        start = end + 1;
    }
    co_return ids;
}

rt::task<bool> image_exists(std::string image) {
    ImageId answer = co_await image_id(std::move(image));
    co_return answer.id.has_value();
}

rt::task<std::string> pull_reference(std::string image) {
    std::string engine = co_await container_runtime();
    // podman resolves short names through its own search list; docker's meaning
    // of a short name is the public registry's library.
    bool prefixed = engine == "podman" && image.find('/') == std::string::npos &&
                    !image.starts_with("tavrin-");
    std::string reference;
    if (prefixed) reference.append(kPublicRegistry).append("/library/");
    reference.append(image);
    co_return reference;
}

rt::task<bool> pull_image(std::string image) {
    check_image(image);
    std::string reference = co_await pull_reference(image);
    try {
        // Only a notice: a closed standard error must not stop the pull.
        co_await eline("tavrin: pulling " + reference);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    std::vector<std::string> args{"pull", reference};
    int code = co_await docker_inherit_to_stderr(std::move(args));
    co_return code == 0;
}

// ---------------------------------------------------------------- inspection

std::string state_from_inspect(const CommandOutput& r) {
    if (r.code == 0) return trim_space(r.stdout_text());
    // Only the engine's own "not found" wording means the container is gone; a
    // missing socket ("no such file or directory") or host is no answer at all.
    std::string err = ascii_lower(r.stderr_text());
    if (err.find("no such container") != std::string::npos ||
        err.find("no such object") != std::string::npos)
        return "missing";
    return "unknown";
}

std::vector<std::string> container_listing_args(std::string_view engine) {
    // podman's table column "State" is a phrase ("Up 5 minutes ago"); its
    // JSON form carries the state word. docker's column is the word itself.
    // The state directory's label comes with each, so a container another
    // state directory holds under a box's name is told apart at no cost.
    if (engine == "podman") return {"ps", "-a", "--format", "json"};
    return {"ps", "-a", "--no-trunc", "--format", "{{.Names}}\t{{.State}}\t{{.Label \"tavrin.home\"}}"};
}

std::optional<std::map<std::string, ContainerOwner>> parse_container_listing(std::string_view engine,
                                                                             std::string_view out) {
    std::map<std::string, ContainerOwner> states;
    if (engine == "podman") {
        boost::system::error_code ec;
        boost::json::value doc = boost::json::parse(out, ec);
        if (ec || !doc.is_array()) return std::nullopt;
        for (const boost::json::value& item : doc.get_array()) {
            const boost::json::object* o = item.if_object();
            if (!o) return std::nullopt;
            const boost::json::value* names = o->if_contains("Names");
            const boost::json::value* state = o->if_contains("State");
            if (!names || !names->is_array() || !state || !state->is_string()) return std::nullopt;
            ContainerOwner listed;
            listed.state = std::string(state->get_string());
            if (const boost::json::value* labels = o->if_contains("Labels"); labels && labels->is_object())
                if (const boost::json::value* home = labels->get_object().if_contains(kHomeLabelKey);
                    home && home->is_string())
                    listed.home = std::string(home->get_string());
            for (const boost::json::value& n : names->get_array())
                if (n.is_string()) states[std::string(n.get_string())] = listed;
        }
        return states;
    }
    while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view row = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        if (row.empty()) continue;
        size_t tab = row.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        std::string_view rest = row.substr(tab + 1);
        size_t second = rest.find('\t');
        ContainerOwner listed;
        listed.state = trim_space(rest.substr(0, second));
        // docker prints an absent label as nothing: a state directory is
        // never the empty path.
        if (second != std::string_view::npos) {
            std::string home(rest.substr(second + 1));
            while (!home.empty() && (home.back() == '\r' || home.back() == '\n')) home.pop_back();
            if (!home.empty()) listed.home = std::move(home);
        }
        // A container with links is listed under each of its names.
        std::string_view names = row.substr(0, tab);
        while (true) {
            size_t comma = names.find(',');
            states[std::string(names.substr(0, comma))] = listed;
            if (comma == std::string_view::npos) break;
            names = names.substr(comma + 1);
        }
    }
    return states;
}

namespace {

// The state word of a box's container as this state directory sees it: a
// container another state directory holds under the box's name is not the
// box's, which has none ("missing"). Each label is judged once.
rt::task<std::string> state_for_this_folder(const ContainerOwner& owner,
                                            std::map<std::string, bool>* judged = nullptr) {
    if (!owner.home || owner.state == "missing" || owner.state == "unknown") co_return owner.state;
    bool elsewhere = false;
    if (judged) {
        auto it = judged->find(*owner.home);
        if (it != judged->end()) {
            elsewhere = it->second;
        } else {
            elsewhere = (co_await other_state_folder(owner)).has_value();
            (*judged)[*owner.home] = elsewhere;
        }
    } else {
        elsewhere = (co_await other_state_folder(owner)).has_value();
    }
    co_return elsewhere ? std::string("missing") : owner.state;
}

}  // namespace

rt::task<std::vector<std::string>> container_states(std::vector<std::string> boxes) {
    std::string engine = co_await container_runtime();
    CommandOutput r = co_await docker_capture(container_listing_args(engine));
    std::optional<std::map<std::string, ContainerOwner>> listed;
    if (r.code == 0) listed = parse_container_listing(engine, r.stdout_text());
    std::vector<std::string> states;
    states.reserve(boxes.size());
    std::map<std::string, bool> judged;
    for (const std::string& box : boxes) {
        if (!listed) {
            states.emplace_back("unknown");
            continue;
        }
        auto it = listed->find(container_name(box));
        if (it == listed->end()) {
            states.emplace_back("missing");
            continue;
        }
        states.push_back(co_await state_for_this_folder(it->second, &judged));
    }
    co_return states;
}

rt::task<std::string> container_state(std::string box) {
    ContainerOwner owner = co_await container_owner(std::move(box));
    co_return co_await state_for_this_folder(owner);
}

std::string stop_reason_from(const CommandOutput& inspected, std::string_view last_output) {
    std::string reason;
    std::string answer = inspected.code == 0 ? trim_space(inspected.stdout_text()) : std::string();
    size_t space = answer.find(' ');
    std::string state = answer.substr(0, space);
    std::optional<int64_t> status;
    if (space != std::string::npos) status = whole_number(trim_space(std::string_view(answer).substr(space + 1)));
    if (inspected.code != 0)
        reason = "its container could not be looked at: " + inspected.failure_reason();
    else if (status && (state == "exited" || state == "stopped" || state == "dead"))
        reason = "its container exited with status " + std::to_string(*status);
    else
        reason = "its container is " + (state.empty() ? std::string("not running") : state);
    std::string said = trim_space(last_output);
    if (!said.empty()) reason += ": " + said;
    return reason;
}

// How often, and how far apart, an empty log of a container that ended is
// asked for again.
constexpr int kStopOutputLooks = 4;
constexpr int kStopOutputPauseMs = 300;

rt::task<std::string> container_stop_reason(std::string box) {
    CommandOutput inspected = co_await inspect_box(box, "{{.State.Status}} {{.State.ExitCode}}");
    // The init's or keep-alive's own words, on either stream of the log. The
    // engine may write them down a moment after it tells of the end (podman's
    // monitor does, on a loaded machine), so an empty log is asked again a
    // few times before the reason goes without them.
    std::vector<std::string> args{"logs", "--tail", std::to_string(kStopOutputLines), container_name(box)};
    std::string said;
    for (int look = 1;; ++look) {
        CommandOutput logs = co_await docker_capture(args);
        if (logs.code == 0) said = logs.stdout_text() + logs.stderr_text();
        if (!trim_space(said).empty() || logs.code != 0 || look == kStopOutputLooks) break;
        co_await rt::sleep_ms(kStopOutputPauseMs);
    }
    co_return stop_reason_from(inspected, said);
}

ContainerLimits limits_from_inspect(const CommandOutput& r) {
    ContainerLimits limits;
    if (r.code != 0) {
        limits.state = state_from_inspect(r);
        return limits;
    }
    std::istringstream words(r.stdout_text());
    std::string memory, swap;
    if (!(words >> limits.state)) limits.state = "unknown";
    if (words >> memory >> swap) {
        limits.memory = whole_number(memory);
        limits.swap = whole_number(swap);
        // The rest of the line, blanks and all: the state directory's label.
        std::string home;
        std::getline(words, home);
        if (home.starts_with(' ')) home.erase(0, 1);
        while (!home.empty() && (home.back() == '\r' || home.back() == '\n')) home.pop_back();
        if (!home.empty()) limits.home = std::move(home);
    }
    return limits;
}

rt::task<ContainerLimits> container_limits(std::string box) {
    std::vector<std::string> args{
        "inspect", "--type", "container", "--format",
        "{{.State.Status}} {{.HostConfig.Memory}} {{.HostConfig.MemorySwap}} {{index .Config.Labels \"tavrin.home\"}}",
        container_name(box)};
    CommandOutput r = co_await docker_capture(std::move(args));
    ContainerLimits limits = limits_from_inspect(r);
    ContainerOwner owner;
    owner.state = limits.state;
    owner.home = limits.home;
    limits.state = co_await state_for_this_folder(owner);
    co_return limits;
}

rt::task<bool> container_exists(std::string box) {
    std::string state = co_await container_state(std::move(box));
    co_return state != "missing" && state != "unknown";
}

namespace {

// The unsigned decimal of exactly `width` digits at `at`, or none.
std::optional<int> fixed_digits(std::string_view text, size_t at, size_t width) {
    if (at + width > text.size()) return std::nullopt;
    int n = 0;
    for (size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

}  // namespace

std::optional<int64_t> parse_engine_time(std::string_view t) {
    auto year = fixed_digits(t, 0, 4), month = fixed_digits(t, 5, 2), day = fixed_digits(t, 8, 2);
    auto hour = fixed_digits(t, 11, 2), minute = fixed_digits(t, 14, 2), second = fixed_digits(t, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                     std::chrono::day(unsigned(*day))};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        ++at;
        size_t digits = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == digits) return std::nullopt;
    }
    int64_t offset = 0;
    if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        auto oh = fixed_digits(t, at + 1, 2), om = fixed_digits(t, at + 4, 2);
        if (!oh || !om || t[at + 3] != ':' || at + 6 != t.size()) return std::nullopt;
        offset = (t[at] == '-' ? -1 : 1) * (int64_t(*oh) * 3600 + int64_t(*om) * 60);
    } else if (at + 1 != t.size() || t[at] != 'Z') {
        return std::nullopt;
    }
    int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    return days * 86400 + int64_t(*hour) * 3600 + int64_t(*minute) * 60 + *second - offset;
}

std::optional<int64_t> parse_listing_time(std::string_view t) {
    // docker's listings: "2026-12-16 02:33:00 +0000 UTC" (the zone's name
    // after the offset says nothing more).
    if (t.size() < 25 || t[10] != ' ' || t[19] != ' ') return std::nullopt;
    std::string_view offset = t.substr(20, 5);
    if ((offset[0] != '+' && offset[0] != '-') || !fixed_digits(offset, 1, 4)) return std::nullopt;
    std::string iso(t.substr(0, 19));
    iso[10] = 'T';
    iso += offset.substr(0, 3);
    iso += ':';
    iso += offset.substr(3, 2);
    return parse_engine_time(iso);
}

rt::task<std::string> home_label() {
    std::string folder = co_await state_folder_path();
    co_return std::string(kHomeLabelKey) + "=" + folder;
}

namespace {

// An engine ID as one engine word: hex digits (docker's may carry its
// algorithm in front).
bool engine_id_word(std::string_view id) {
    if (id.starts_with("sha256:")) id.remove_prefix(7);
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

}  // namespace

ContainerOwner owner_from_inspect(const CommandOutput& r) {
    ContainerOwner owner;
    owner.state = state_from_inspect(r);
    if (r.code != 0) return owner;
    // "<state>\t<id>\t<image>\t<labels as JSON>"
    std::string text = r.stdout_text();
    std::vector<std::string_view> cells;
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) break;
        cells.push_back(rest.substr(0, tab));
        rest = rest.substr(tab + 1);
    }
    cells.push_back(rest);
    owner.state = trim_space(cells[0]);
    if (cells.size() < 4) return owner;
    if (std::string id = trim_space(cells[1]); engine_id_word(id)) owner.id = id;
    if (std::string image = trim_space(cells[2]); engine_id_word(image)) owner.image = image;
    boost::system::error_code ec;
    boost::json::value labels = boost::json::parse(trim_space(cells[3]), ec);
    const boost::json::object* o = ec ? nullptr : labels.if_object();
    if (!o) return owner;
    auto text_of = [o](std::string_view key) -> std::optional<std::string> {
        const boost::json::value* v = o->if_contains(key);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string(v->get_string());
    };
    owner.managed = text_of("tavrin.managed") == "1";
    owner.box = text_of("tavrin-name").value_or("");
    owner.home = text_of(kHomeLabelKey);
    return owner;
}

namespace {

// The boxes the call names whose containers the gate has not looked at yet.
std::vector<std::string>& ungated_boxes() {
    static std::vector<std::string> boxes;
    return boxes;
}

// Whether `box` was waiting for the gate; it waits no more.
bool take_ungated(const std::string& box) {
    std::vector<std::string>& boxes = ungated_boxes();
    auto it = std::find(boxes.begin(), boxes.end(), box);
    if (it == boxes.end()) return false;
    boxes.erase(it);
    return true;
}

rt::task<ContainerOwner> look_at_owner(std::string box) {
    CommandOutput r =
        co_await inspect_box(std::move(box), "{{.State.Status}}\t{{.Id}}\t{{.Image}}\t{{json .Config.Labels}}");
    co_return owner_from_inspect(r);
}

// The gate's judgement of one look: a container another state folder's
// label claims, under the name of a box recorded here, makes the box lost.
// Without a record here the command says there is no such box.
rt::task<void> refuse_if_lost(const std::string& box, const ContainerOwner& owner) {
    std::optional<std::string> elsewhere = co_await other_state_folder(owner);
    if (!elsewhere) co_return;
    BoxRecordRead record = co_await read_box_record(box);
    if (record.present) throw Failed(1, lost_box_text(box, *elsewhere));
}

}  // namespace

std::string lost_box_text(std::string_view box, std::string_view folder) {
    return "box '" + std::string(box) + "' is lost: " + held_elsewhere_text(box, folder);
}

void gate_boxes(std::vector<std::string> boxes) {
    std::vector<std::string>& waiting = ungated_boxes();
    waiting.clear();
    // A name the box-name rule refuses names no record: the command says so.
    for (std::string& box : boxes)
        if (valid_box_name(box) && std::find(waiting.begin(), waiting.end(), box) == waiting.end())
            waiting.push_back(std::move(box));
}

rt::task<void> run_box_gate() {
    while (!ungated_boxes().empty()) {
        std::string box = ungated_boxes().front();
        ungated_boxes().erase(ungated_boxes().begin());
        ContainerOwner owner = co_await look_at_owner(box);
        co_await refuse_if_lost(box, owner);
    }
}

rt::task<ContainerOwner> container_owner(std::string box) {
    // The command's own first look at a box the call names is the gate's.
    bool gated = take_ungated(box);
    ContainerOwner owner = co_await look_at_owner(box);
    if (gated) co_await refuse_if_lost(box, owner);
    co_return owner;
}

ImageOwner image_owner_from_inspect(const CommandOutput& r) {
    ImageOwner owner;
    if (r.code != 0) return owner;
    owner.present = true;
    boost::system::error_code ec;
    boost::json::value labels = boost::json::parse(trim_space(r.stdout_text()), ec);
    const boost::json::object* o = ec ? nullptr : labels.if_object();
    if (!o) return owner;
    if (const boost::json::value* home = o->if_contains(kHomeLabelKey); home && home->is_string())
        owner.home = std::string(home->get_string());
    return owner;
}

rt::task<ImageOwner> image_owner(std::string image) {
    check_image(image);
    std::vector<std::string> args{"image", "inspect", "--format", "{{json .Config.Labels}}", std::move(image)};
    CommandOutput r = co_await image_command(std::move(args));
    co_return image_owner_from_inspect(r);
}

rt::task<std::optional<std::string>> image_elsewhere(std::string image) {
    ImageOwner owner = co_await image_owner(std::move(image));
    if (!owner.present || !owner.home) co_return std::nullopt;
    bool ours = co_await names_this_state_folder(*owner.home);
    if (ours) co_return std::nullopt;
    co_return owner.home;
}

std::string image_held_elsewhere_text(std::string_view image, std::string_view folder) {
    return "the image '" + std::string(image) + "' belongs to the state folder " + std::string(folder);
}

rt::task<std::optional<std::string>> other_state_folder(const ContainerOwner& owner) {
    if (!owner.home || owner.state == "missing" || owner.state == "unknown") co_return std::nullopt;
    bool ours = co_await names_this_state_folder(*owner.home);
    if (ours) co_return std::nullopt;
    co_return owner.home;
}

std::string held_elsewhere_text(std::string_view box, std::string_view folder) {
    return "a container named '" + container_name(box) + "' belongs to the state folder " +
           std::string(folder);
}

std::string owner_target(const ContainerOwner& owner, std::string_view box) {
    return owner.id.empty() ? container_name(box) : owner.id;
}

std::vector<std::string> home_listing_args(std::string_view engine, bool images, std::string_view label) {
    // Containers: every one of the tool's, each with its state directory's
    // label, which is judged here (an older label may spell this folder
    // another way). podman joins two label filters of an image listing with
    // "or": images are asked for by the state directory's label alone.
    std::vector<std::string> args{"ps", "-a", "--filter", "label=tavrin.managed=1"};
    // Only images no name holds: a named one is a snapshot's, a fork's under
    // way, or the user's, and is looked after where it is named.
    if (images) args = {"images", "--filter", "dangling=true", "--filter", "label=" + std::string(label)};
    if (engine == "podman") {
        args.insert(args.end(), {"--format", "json"});
        return args;
    }
    args.push_back("--no-trunc");
    args.push_back("--format");
    args.push_back(images ? "{{.ID}}\t{{.CreatedAt}}"
                          : "{{.ID}}\t{{.Names}}\t{{.State}}\t{{.CreatedAt}}\t{{.Label \"tavrin.home\"}}");
    return args;
}

std::optional<std::vector<ListedContainer>> parse_home_listing(std::string_view engine, std::string_view out) {
    std::vector<ListedContainer> listed;
    if (engine == "podman") {
        boost::system::error_code ec;
        boost::json::value doc = boost::json::parse(out, ec);
        // An empty listing is printed as nothing at all by some versions.
        if (ec && trim_space(out).empty()) return listed;
        if (ec || !doc.is_array()) return std::nullopt;
        for (const boost::json::value& item : doc.get_array()) {
            const boost::json::object* o = item.if_object();
            if (!o) return std::nullopt;
            ListedContainer c;
            const boost::json::value* id = o->if_contains("Id");
            if (!id || !id->is_string()) return std::nullopt;
            c.id = std::string(id->get_string());
            if (const boost::json::value* names = o->if_contains("Names"); names && names->is_array())
                for (const boost::json::value& n : names->get_array())
                    if (n.is_string() && c.name.empty()) c.name = std::string(n.get_string());
            if (const boost::json::value* state = o->if_contains("State"); state && state->is_string())
                c.state = std::string(state->get_string());
            if (const boost::json::value* created = o->if_contains("Created"); created && created->is_int64())
                c.created_at = created->get_int64();
            if (const boost::json::value* labels = o->if_contains("Labels"); labels && labels->is_object())
                if (const boost::json::value* home = labels->get_object().if_contains(kHomeLabelKey);
                    home && home->is_string())
                    c.home = std::string(home->get_string());
            listed.push_back(std::move(c));
        }
        return listed;
    }
    while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view row = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        if (row.empty()) continue;
        std::vector<std::string_view> cells;
        while (true) {
            size_t tab = row.find('\t');
            cells.push_back(row.substr(0, tab));
            if (tab == std::string_view::npos) break;
            row = row.substr(tab + 1);
        }
        ListedContainer c;
        if (cells.size() == 2) {
            c.id = std::string(cells[0]);
            c.created_at = parse_listing_time(cells[1]);
        } else if (cells.size() == 4 || cells.size() == 5) {
            c.id = std::string(cells[0]);
            // A container with links is listed under each of its names.
            c.name = std::string(cells[1].substr(0, cells[1].find(',')));
            c.state = std::string(cells[2]);
            c.created_at = parse_listing_time(cells[3]);
            // docker prints an absent label as nothing: a state directory
            // is never the empty path.
            if (cells.size() == 5) {
                std::string home(cells[4]);
                while (!home.empty() && (home.back() == '\r' || home.back() == '\n')) home.pop_back();
                if (!home.empty()) c.home = std::move(home);
            }
        } else {
            return std::nullopt;
        }
        listed.push_back(std::move(c));
    }
    return listed;
}

namespace {

rt::task<std::optional<std::vector<ListedContainer>>> home_listing(bool images) {
    std::string engine = co_await container_runtime();
    std::string label = co_await home_label();
    // podman reads every image of its store for an image listing, and fails
    // the whole listing when another process removes one meanwhile: that is
    // no silence of the engine, and the listing is asked again.
    CommandOutput r = co_await image_command(home_listing_args(engine, images, label));
    if (r.code != 0) co_return std::nullopt;
    std::optional<std::vector<ListedContainer>> listed = parse_home_listing(engine, r.stdout_text());
    if (!listed || images) co_return listed;
    // Only the containers whose label names this folder, however it was
    // spelt; one without the label is no leftover of this folder's to judge.
    std::map<std::string, bool> judged;
    std::vector<ListedContainer> own;
    for (ListedContainer& c : *listed) {
        if (!c.home) continue;
        auto it = judged.find(*c.home);
        if (it == judged.end()) it = judged.emplace(*c.home, co_await names_this_state_folder(*c.home)).first;
        if (it->second) own.push_back(std::move(c));
    }
    co_return own;
}

}  // namespace

rt::task<std::optional<std::vector<std::string>>> temporary_home_images() {
    // A commit copies the container's labels, so the image of a save carries
    // the state directory's as its container does.
    std::string label = co_await home_label();
    std::vector<std::string> args{"images", "--filter", "reference=tavrin-tmp-*", "--filter", "label=" + label,
                                  "--format", "{{.Repository}}:{{.Tag}}"};
    CommandOutput r = co_await image_command(std::move(args));
    if (r.code != 0) co_return std::nullopt;
    std::vector<std::string> names;
    std::string text = r.stdout_text();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string name = trim_space(std::string_view(text).substr(start, end - start));
        if (normal_image_name(name).starts_with("tavrin-tmp-")) names.push_back(std::move(name));
        start = end + 1;
    }
    co_return names;
}

rt::task<std::optional<std::vector<ListedContainer>>> home_containers() { return home_listing(false); }
rt::task<std::optional<std::vector<ListedContainer>>> unnamed_home_images() { return home_listing(true); }

ContainerRun run_from_inspect(const CommandOutput& r) {
    ContainerRun run;
    run.state = state_from_inspect(r);
    if (r.code != 0) return run;
    // "<state> <JSON string of the start time>": the state word has no space.
    std::string text = run.state;
    size_t space = text.find(' ');
    run.state = text.substr(0, space);
    if (space == std::string::npos) return run;
    boost::system::error_code ec;
    boost::json::value started = boost::json::parse(text.substr(space + 1), ec);
    if (ec || !started.is_string()) return run;
    run.started = std::string(started.get_string());
    run.started_at = parse_engine_time(run.started);
    return run;
}

rt::task<ContainerRun> container_run(std::string box) {
    CommandOutput r = co_await inspect_box(std::move(box), "{{.State.Status}} {{json .State.StartedAt}}");
    co_return run_from_inspect(r);
}

ContainerEnv env_from_inspect(const CommandOutput& r) {
    ContainerEnv answer;
    if (r.code != 0) {
        answer.error = r.failure_reason();
        return answer;
    }
    answer.error = "unreadable environment";
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(r.stdout_text(), ec);
    if (ec || !doc.is_array()) return answer;
    EnvPairs vars;
    for (const boost::json::value& entry : doc.get_array()) {
        if (!entry.is_string()) return answer;
        std::string_view text = entry.get_string();
        size_t eq = text.find('=');
        if (eq == std::string_view::npos)
            vars.emplace_back(std::string(text), std::string());
        else
            vars.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    answer.vars = std::move(vars);
    answer.error.clear();
    return answer;
}

rt::task<ContainerEnv> container_env(std::string box) {
    CommandOutput r = co_await inspect_box(std::move(box), "{{json .Config.Env}}");
    co_return env_from_inspect(r);
}

rt::task<std::optional<std::string>> container_ip(std::string box) {
    CommandOutput r =
        co_await inspect_box(std::move(box), "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}");
    if (r.code != 0) co_return std::nullopt;
    std::string text = trim_space(r.stdout_text());
    // Addresses of several networks come back glued together; that is no
    // address to connect to.
    if (text.empty() || !rt::is_numeric_address(text)) co_return std::nullopt;
    co_return text;
}

std::optional<ContainerEndpoint> endpoint_from_inspect(const CommandOutput& r) {
    if (r.code != 0) return std::nullopt;
    std::string text = trim_space(r.stdout_text());
    size_t blank = text.find(' ');
    ContainerEndpoint end;
    end.address = text.substr(0, blank);
    if (end.address.empty() || !rt::is_numeric_address(end.address)) return std::nullopt;
    if (blank != std::string::npos) {
        std::optional<int64_t> pid = whole_number(trim_space(text.substr(blank + 1)));
        // A stopped container keeps no address, but a pid of 0 says so too.
        if (pid && *pid == 0) return std::nullopt;
        if (pid && *pid > 0 && *pid <= INT32_MAX) end.pid = static_cast<int>(*pid);
    }
    return end;
}

rt::task<std::optional<ContainerEndpoint>> container_endpoint(std::string box) {
    CommandOutput r = co_await inspect_box(
        std::move(box), "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}} {{.State.Pid}}");
    co_return endpoint_from_inspect(r);
}

std::optional<boost::json::value> stats_from_output(const std::string& text) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    // podman prints the one sample inside an array.
    if (doc.is_array() && doc.as_array().size() == 1) doc = doc.as_array()[0];
    return doc;
}

rt::task<std::optional<boost::json::value>> container_stats(std::string box) {
    std::vector<std::string> args{"stats", "--no-stream", "--format", "{{json .}}",
                                  container_name(box)};
    CommandOutput r = co_await docker_capture(std::move(args));
    if (r.code != 0) co_return std::nullopt;
    co_return stats_from_output(r.stdout_text());
}

// ---------------------------------------------------------------- paths in a box

rt::task<CommandOutput> copy_in(std::string box, std::string host_path, std::string box_path, bool follow_link) {
    std::vector<std::string> args{"cp"};
    if (follow_link) args.push_back("-L");
    args.push_back(engine_path_word(host_path));
    args.push_back(container_name(box) + ":" + box_path_word(box_path));
    co_return co_await docker_capture(std::move(args));
}

rt::task<bool> box_path_is_dir(std::string box, std::string path) {
    co_return co_await box_test(std::move(box), "-d", std::move(path));
}

rt::task<bool> box_path_exists(std::string box, std::string path) {
    co_return co_await box_test(std::move(box), "-e", std::move(path));
}

rt::task<bool> box_path_is_link(std::string box, std::string path) {
    co_return co_await box_test(std::move(box), "-h", std::move(path));
}

// How often a look whose answer did not come whole is made again.
constexpr int kPathKindLooks = 3;

rt::task<BoxPathKind> box_path_kind(std::string box, std::string path) {
    // One exec instead of a test per question: each costs the engine a
    // process of its own. The path is an argument, never part of the script.
    // The letters go out in one write that ends with a dot: docker's exec can
    // lose the output of a process that ends at once, and an answer without
    // its dot is no answer (a missing path prints the dot alone).
    std::vector<std::string> command{
        "sh", "-c",
        "k=; [ -e \"$1\" ] && k=e; [ -d \"$1\" ] && k=${k}d; [ -h \"$1\" ] && k=${k}l; echo \"$k.\"", "sh",
        box_path_word(path)};
    BoxPathKind kind;
    for (int look = 1; look <= kPathKindLooks; ++look) {
        CommandOutput r = co_await exec_in_box_capture(box, command);
        if (r.code != 0) co_return kind;
        std::string answer = trim_space(r.stdout_text());
        if (!answer.ends_with('.')) continue;
        kind.answered = true;
        kind.exists = answer.find('e') != std::string::npos;
        kind.dir = answer.find('d') != std::string::npos;
        kind.link = answer.find('l') != std::string::npos;
        co_return kind;
    }
    co_return kind;
}

rt::task<void> box_mkdir_p(std::string box, std::string path) {
    std::vector<std::string> command{"mkdir", "-p", box_path_word(path)};
    CommandOutput r = co_await exec_in_box_capture(std::move(box), std::move(command));
    if (r.code != 0) throw Failed(1, "could not create '" + path + "': " + r.failure_reason());
}

// ---------------------------------------------------------------- templates

std::optional<std::string> template_image(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"default", "debian:bookworm-slim"}, {"debian", "debian:bookworm-slim"},
        {"ubuntu", "ubuntu:24.04"},          {"alpine", "alpine:3.20"},
        {"node", "node:22-bookworm"},        {"agent", "node:22-bookworm"},
        {"python", "python:3.12-bookworm"},  {"go", "golang:1.23-bookworm"},
        {"golang", "golang:1.23-bookworm"},  {"rust", "rust:1.83-bookworm"},
    };
    for (const auto& [template_name, image] : table) {
        if (template_name != name) continue;
        std::string reference(kPublicRegistry);
        reference.append("/library/").append(image);
        return reference;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- runs the tool ends

namespace {

// Ends every process of the run whose environment carries the token ($1),
// looking up to $2 times 200 ms apart: an interrupt may come before the run
// has even started. A grep that takes NUL-ended lines finds them all in one
// read of every process's environment; one without is fed each process's
// entries a line each (two programs a process, slow on a loaded machine).
constexpr const char* kEndByToken =
    "z=; printf 'x\\000' | grep -qzx x 2>/dev/null && z=1; "
    "i=0; while [ $i -lt \"$2\" ]; do k=; "
    "if [ -n \"$z\" ]; then for e in $(grep -lzx \"TAVRIN_LOOK=$1\" /proc/[0-9]*/environ 2>/dev/null); do "
    "p=${e#/proc/}; kill \"${p%/environ}\" 2>/dev/null && k=1; done; "
    "else for e in /proc/[0-9]*/environ; do "
    "if tr '\\000' '\\n' < \"$e\" 2>/dev/null | grep -qx \"TAVRIN_LOOK=$1\"; then "
    "p=${e#/proc/}; kill \"${p%/environ}\" 2>/dev/null && k=1; fi; done; fi; [ -z \"$k\" ] || exit 0; "
    "i=$((i+1)); sleep 0.2; done";

}  // namespace

std::string_view end_by_token_script() { return kEndByToken; }

std::optional<std::pair<std::string, char>> box_run_header(std::string_view line, std::string_view letters) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 2 != line.size() ||
        line.find_first_not_of("0123456789") != space || letters.find(line.back()) == std::string_view::npos)
        return std::nullopt;
    return std::pair{std::string(line.substr(0, space)), line.back()};
}

std::string box_run_mark(std::string_view token) { return "export TAVRIN_LOOK=" + std::string(token) + "; "; }

std::vector<std::string> box_run_command(std::string_view token, std::vector<std::string> command) {
    std::vector<std::string> words{"env", "TAVRIN_LOOK=" + std::string(token)};
    words.insert(words.end(), std::make_move_iterator(command.begin()), std::make_move_iterator(command.end()));
    return words;
}

rt::task<void> end_box_run(const std::string& engine, const std::string& box, const std::string& pid,
                           const std::string& token, bool interrupted) {
    if (interrupted) {
        try {
            std::vector<std::string> argv{engine, "exec", container_name(box), "kill", pid};
            if (pid.empty()) argv = {engine, "exec", container_name(box), "sh", "-c", kEndByToken, "sh", token, "50"};
            rt::spawn_detached(argv, "/dev/null", rt::detach_mode::new_session);
        } catch (...) {
            // Best effort on a road that is ending anyway.
        }
        co_return;
    }
    try {
        // Its output came, so the run has started: one look finds it when it
        // still runs.
        std::vector<std::string> kill{"kill", pid};
        if (pid.empty()) kill = {"sh", "-c", kEndByToken, "sh", token, "1"};
        co_await exec_in_box_capture(box, std::move(kill));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

}  // namespace tavrin
