#include "engine/engine.h"

#include "cli/text.h"
#include "engine/runner_parts.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>

#include <unistd.h>

namespace tavrin {

using namespace runner_parts;

std::string choose_runtime(const std::optional<std::string>& env_value,
                           const std::function<bool(const std::string&)>& exists) {
    if (env_value) {
        std::string word = trim_space(*env_value);
        if (word == "docker" || word == "podman") return word;
    }
    for (const char* path : {"/usr/bin/docker", "/usr/local/bin/docker", "/bin/docker",
                             "/snap/bin/docker"})
        if (exists(path)) return "docker";
    for (const char* path : {"/usr/bin/podman", "/usr/local/bin/podman", "/bin/podman"})
        if (exists(path)) return "podman";
    return "docker";
}

rt::task<std::string> container_runtime() {
    std::optional<std::string> env_value = rt::get_env("TAVRIN_RUNTIME");
    if (env_value) {
        std::string word = trim_space(*env_value);
        if (word == "docker" || word == "podman") co_return word;
    }
    // Probed anew on every engine command: an engine installed or removed
    // meanwhile counts from the next command on.
    std::string probed = co_await rt::blocking([] {
        return choose_runtime(std::nullopt, [](const std::string& path) {
            std::error_code ec;
            return std::filesystem::exists(path, ec);
        });
    });
    co_return probed;
}

std::string container_name(std::string_view box) { return "tavrin-" + std::string(box); }

rt::task<bool> docker_available() {
    std::vector<std::string> args{"info"};
    CommandOutput r = co_await docker_capture(std::move(args));
    co_return r.code == 0;
}

namespace {
// Long enough for podman's `info` on a busy machine (several seconds under
// load), short enough that a hung engine leaves the failure to be reported
// soon.
constexpr int64_t kOtherEngineProbeMs = 30000;
}  // namespace

rt::task<std::optional<std::string>> other_engine_answering(std::string chosen) {
    std::string other = chosen == "podman" ? "docker" : "podman";
    // A listing needs the service (docker's daemon, podman's storage or its
    // remote service) as `info` does, at a tenth of its cost: podman's `info`
    // asks the package manager for its helpers' versions, which on a busy
    // machine can outlast the probe's bound. The filter matches nothing, so
    // the answer stays small; `--latest` would be refused by a remote podman.
    std::vector<std::string> argv{other, "ps", "--quiet", "--filter", "label=tavrin.probe-matches-nothing"};
    bool timed_out = false;
    int code = 127;
    try {
        CommandOutput r = co_await run_captured(std::move(argv), rt::stdio_mode::null, kOtherEngineProbeMs, &timed_out);
        code = r.code;
    } catch (...) {
        // Not installed, or not startable: nothing to suggest.
        rt::rethrow_if_cancelled();
    }
    if (timed_out || code != 0) co_return std::nullopt;
    co_return other;
}

std::string other_engine_hint(const std::optional<std::string>& other) {
    if (!other) return "";
    return *other + " answers: export TAVRIN_RUNTIME=" + *other;
}

rt::task<std::string> runtime_unreachable_message() {
    std::string engine = co_await engine_for_run();
    std::optional<std::string> other = co_await other_engine_answering(engine);
    if (!other) co_return "the container runtime is not reachable; run `tavrin doctor`";
    co_return "the container runtime is not reachable; " + other_engine_hint(other);
}

std::string engine_info_trouble(std::string_view out, std::string_view err) {
    std::string said = trim_space(err);
    std::string first = trim_space(std::string_view(said).substr(0, said.find('\n')));
    if (!first.empty() && first != "errors pretty printing info") return first;
    // docker with a client configuration reports the server's trouble among
    // its report on standard output, and only that it could not print it on
    // standard error.
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string line = trim_space(out.substr(at, end == std::string_view::npos ? out.npos : end - at));
        if (line.starts_with("ERROR: ")) return trim_space(std::string_view(line).substr(7));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return first;
}

rt::task<std::string> engine_silent_message() {
    std::string engine = co_await engine_for_run();
    // What the engine itself says when asked directly (docker's "Cannot
    // connect to the Docker daemon at ..."), the line that names the
    // trouble; none when it answers now or cannot be started at all.
    std::string said;
    std::vector<std::string> argv{engine, "info"};
    bool timed_out = false;
    try {
        CommandOutput r = co_await run_captured(std::move(argv), rt::stdio_mode::null, kOtherEngineProbeMs,
                                                &timed_out);
        if (timed_out) {
            said = engine + " info gave no answer within " + std::to_string(kOtherEngineProbeMs / 1000) + " s";
        } else if (r.code != 0) {
            said = engine_info_trouble(r.stdout_text(), r.stderr_text());
        }
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    std::optional<std::string> other = co_await other_engine_answering(engine);
    std::string text = "the container runtime is not answering";
    if (!said.empty()) text += " (" + said + ")";
    co_return text + "; " + (other ? other_engine_hint(other) : "check it with `tavrin doctor`");
}

rt::task<bool> runtime_rootless() {
    std::string engine = co_await engine_for_run();
    if (engine != "podman") co_return false;
    // podman run by root on this machine is rootful; "info" would say so at
    // the cost of several seconds of CPU (it asks the package manager). Only
    // a podman that may speak to a service elsewhere is asked.
    if (::geteuid() == 0 && !std::getenv("CONTAINER_HOST") && !std::getenv("CONTAINER_CONNECTION"))
        co_return false;
    std::vector<std::string> args{"info", "--format", "{{.Host.Security.Rootless}}"};
    CommandOutput r = co_await docker_capture(std::move(args));
    co_return r.code == 0 && trim_space(r.stdout_text()) == "true";
}

}  // namespace tavrin
