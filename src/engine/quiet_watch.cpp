#include "engine/quiet_watch.h"

#include "cli/output.h"
#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace tavrin {

namespace {

// Who is told of an engine client that stays silent: see tell_quiet_engine.
struct QuietNotice {
    std::string command;
    int64_t after_ms = 0;
};
std::optional<QuietNotice> g_quiet_notice;

// Says so once each time the clients `pids` (with their children) have read
// and written nothing for the notice's span; ends when they are gone.
rt::task<void> tell_while_quiet(std::vector<int> pids, QuietNotice notice) {
    using clock = std::chrono::steady_clock;
    const int64_t look_ms = std::clamp<int64_t>(notice.after_ms / 5, 200, 5000);
    auto measure = [&pids] { return rt::tree_io_bytes(pids); };
    // Most clients end before the first look: they cost nothing.
    co_await rt::sleep_ms(look_ms);
    std::optional<uint64_t> last = measure();
    clock::time_point since = clock::now();
    bool told = false;
    while (last) {
        co_await rt::sleep_ms(look_ms);
        std::optional<uint64_t> now = measure();
        if (now != last) {
            last = now;
            since = clock::now();
            told = false;
            continue;
        }
        const int64_t quiet_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since).count();
        if (told || quiet_ms < notice.after_ms) continue;
        told = true;
        const std::string engine = co_await container_runtime();
        co_await warn_line("tavrin: " + notice.command + " is still waiting: " + engine + " has not answered for " +
                           std::to_string(quiet_ms / 1000) + " s");
    }
}

}  // namespace

void tell_quiet_engine(std::string command, int64_t after_ms) {
    g_quiet_notice = QuietNotice{std::move(command), after_ms};
}

namespace runner_parts {

QuietWatch::QuietWatch(std::vector<int> pids) {
    if (!g_quiet_notice) return;
    watch_.spawn([pids = std::move(pids), notice = *g_quiet_notice]() -> rt::task<void> {
        co_await tell_while_quiet(pids, notice);
    });
}

}  // namespace runner_parts

}  // namespace tavrin
