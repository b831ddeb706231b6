#include "engine/box_runs.h"

#include "engine/engine.h"
#include "engine/owner_gate.h"

#include <iterator>
#include <utility>

namespace tavrin {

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
    // No run of the call began in a container the gate did not let through:
    // there is nothing to end, and the container is no business of ours.
    if (!gate_let_through(box)) co_return;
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
