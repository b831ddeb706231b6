#include "engine/keep_alive.h"

#include "cli/text.h"
#include "engine/containers.h"
#include "engine/engine.h"

namespace tavrin {

namespace {

// The keep-alive's last step, as the process listing shows it once the shell
// has replaced itself with it.
constexpr std::string_view kKeepAliveSleep = "sleep 2147483647";
static_assert(kKeepAliveScript.ends_with(kKeepAliveSleep));

}  // namespace

std::vector<std::string> process_listing_args(std::string_view engine, const std::string& box) {
    // podman takes its own column names (with ps(1) words it would run ps in
    // the box); docker hands ps options to the host's ps.
    if (engine == "podman") return {"top", container_name(box), "pid", "args"};
    return {"top", container_name(box), "-o", "pid,args"};
}

KeepAlive keep_alive_from_listing(int code, std::string_view out) {
    if (code != 0) return KeepAlive::unknown;
    const std::string shell = "sh -c " + std::string(kKeepAliveScript);
    bool shell_runs = false;
    bool heading = true;
    while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view row = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        if (heading) {
            heading = false;
            continue;
        }
        std::string cells = trim_space(row);
        size_t gap = cells.find_first_of(" \t");
        if (gap == std::string::npos) continue;
        std::string args = trim_space(std::string_view(cells).substr(gap));
        if (args == kKeepAliveSleep) return KeepAlive::settled;
        // The init's own row names the shell after its own words; only the
        // shell's row is the shell itself.
        if (args == shell) shell_runs = true;
    }
    return shell_runs ? KeepAlive::on_its_way : KeepAlive::unknown;
}

rt::task<KeepAlive> keep_alive_progress(std::string box) {
    std::string engine = co_await container_runtime();
    CommandOutput r = co_await docker_capture(process_listing_args(engine, box));
    co_return keep_alive_from_listing(r.code, r.stdout_text());
}

}  // namespace tavrin
