#include "ports/unpublish.h"

#include "cli/error.h"
#include "engine/state.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <vector>

namespace tavrin {

namespace {

constexpr int kStopPolls = 20;
constexpr int kStopPollMs = 50;

std::vector<std::string_view> cmdline_words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        size_t end = text.find('\0');
        words.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return words;
}

rt::task<void> remove_record_file(std::string box, int32_t port) {
    try {
        co_await rt::remove_path(port_record_path(box, port));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

}  // namespace

bool forwarder_cmdline_matches(std::string_view cmdline, int32_t host_port, int32_t box_port) {
    std::vector<std::string_view> words = cmdline_words(cmdline);
    std::string host = std::to_string(host_port);
    std::string box = std::to_string(box_port);
    for (size_t i = 0; i + 3 < words.size(); ++i) {
        if (words[i] == "__forward" && words[i + 2] == host && words[i + 3] == box) return true;
    }
    return false;
}

rt::task<bool> is_forwarder(PortForward record) {
    bool alive = co_await process_alive(record.pid);
    if (!alive) co_return false;
    std::string path = "/proc/" + std::to_string(record.pid) + "/cmdline";
    std::optional<std::string> cmdline = co_await read_text(path);
    bool matches = cmdline && forwarder_cmdline_matches(*cmdline, record.host, record.container);
    co_return matches;
}

rt::task<void> run_kill(std::string signal_word, int32_t pid) {
    std::vector<std::string> argv{"kill", signal_word, std::to_string(pid)};
    try {
        co_await rt::run_inherit(std::move(argv));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<void> await_forwarder_stop(PortForward record) {
    bool running = co_await is_forwarder(record);
    if (!running) co_return;
    co_await run_kill("-TERM", record.pid);
    for (int polls = 0; polls < kStopPolls; ++polls) {
        bool alive = co_await process_alive(record.pid);
        if (!alive) break;
        co_await rt::sleep_ms(kStopPollMs);
    }
    running = co_await is_forwarder(record);
    if (running) co_await run_kill("-KILL", record.pid);
}

rt::task<void> signal_box_forwarders(std::string box) {
    std::vector<PortForward> records = co_await all_port_forwards();
    for (const PortForward& record : records) {
        if (record.box != box) continue;
        bool running = co_await is_forwarder(record);
        if (running) co_await run_kill("-HUP", record.pid);
    }
}

rt::task<void> unpublish_port(std::string box, int32_t port) {
    std::optional<PortForward> record = co_await load_port_forward(box, port);
    if (!record) throw Failed(4, "port " + std::to_string(port) + " is not published");
    co_await await_forwarder_stop(*record);
    co_await remove_record_file(box, port);
}

rt::task<void> unpublish_box_ports(std::string box) {
    std::vector<PortForward> records = co_await all_port_forwards();
    for (const PortForward& record : records) {
        if (record.box != box) continue;
        co_await await_forwarder_stop(record);
        co_await remove_record_file(record.box, record.container);
    }
}

}  // namespace tavrin
