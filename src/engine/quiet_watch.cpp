#include "engine/quiet_watch.h"

#include "cli/args.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace tavrin {

namespace {

// A minute: far past any answer of an engine at work, even on a busy
// machine, and soon enough that a user does not take the command for hung.
constexpr int64_t kEngineQuietMs = 60000;

// Who is told of an engine client that stays silent: see tell_quiet_engine.
struct QuietNotice {
    std::string command;
    int64_t after_ms = 0;
};
std::optional<QuietNotice> g_quiet_notice;

// A client that waits still reads and writes a few bytes of its own now and
// then (podman's client wakes its own runtime through an event counter, some
// ten bytes a second): fewer than this many a second since the last look
// are no answer. Any answer of an engine, or a stream it moves, is far more.
constexpr uint64_t kIdleBytesPerSecond = 64;

// Says so once each time the clients `pids` (with their children) have read
// and written next to nothing for the notice's span; ends when they are gone.
rt::task<void> tell_while_quiet(std::vector<int> pids, QuietNotice notice) {
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
    };
    const int64_t look_ms = std::clamp<int64_t>(notice.after_ms / 5, 200, 5000);
    auto measure = [&pids] { return rt::tree_io_bytes(pids); };
    // Most clients end before the first look: they cost nothing.
    co_await rt::sleep_ms(look_ms);
    std::optional<uint64_t> last = measure();
    clock::time_point looked = clock::now();
    clock::time_point since = looked;
    bool told = false;
    while (last) {
        co_await rt::sleep_ms(look_ms);
        std::optional<uint64_t> now = measure();
        if (!now) break;
        // Measured against the time that passed, which a loaded machine
        // stretches past the look's.
        const uint64_t idle = std::max<uint64_t>(kIdleBytesPerSecond,
                                                 kIdleBytesPerSecond * static_cast<uint64_t>(ms_since(looked)) / 1000);
        const uint64_t moved = *now > *last ? *now - *last : *last - *now;
        last = now;
        looked = clock::now();
        if (moved > idle) {
            since = looked;
            told = false;
            continue;
        }
        const int64_t quiet_ms = ms_since(since);
        if (told || quiet_ms < notice.after_ms) continue;
        told = true;
        const std::string engine = co_await container_runtime();
        co_await warn_line("tavrin: " + notice.command + " is still waiting: " + engine + " has not answered for " +
                           std::to_string(quiet_ms / 1000) + " s");
    }
}

}  // namespace

void tell_quiet_engine(std::string command, int64_t after_ms) {
    if (after_ms <= 0) {
        g_quiet_notice.reset();
        return;
    }
    g_quiet_notice = QuietNotice{std::move(command), after_ms};
}

std::optional<int64_t> quiet_span_ms(const std::string& knob) {
    std::optional<std::string> text = rt::get_env(knob.c_str());
    if (!text) return std::nullopt;
    std::optional<int32_t> secs = parse_int32(trim_space(*text));
    if (!secs || *secs <= 0) return std::nullopt;
    return int64_t{*secs} * 1000;
}

int64_t engine_quiet_ms() { return quiet_span_ms("TAVRIN_ENGINE_QUIET").value_or(kEngineQuietMs); }

namespace runner_parts {

QuietWatch::QuietWatch(std::vector<int> pids) {
    if (!g_quiet_notice) return;
    watch_.spawn([pids = std::move(pids), notice = *g_quiet_notice]() -> rt::task<void> {
        co_await tell_while_quiet(pids, notice);
    });
}

}  // namespace runner_parts

}  // namespace tavrin
