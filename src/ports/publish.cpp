#include "ports/publish.h"

#include "cli/error.h"
#include "cli/text.h"
#include "engine/containers.h"
#include "engine/state.h"
#include "ports/probes.h"
#include "ports/unpublish.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <exception>
#include <vector>

namespace tavrin {

namespace {

constexpr int kReadyPolls = 20;
constexpr int kReadyPollMs = 50;

// Ready means listening: the host port is taken and the process we started
// still lives (a forwarder that failed, even one that has not been reaped yet,
// never counts). Never a test connection, which would reach the box's service.
rt::task<bool> wait_until_listening(int32_t pid, int host_port) {
    for (int poll = 0; poll < kReadyPolls; ++poll) {
        co_await rt::sleep_ms(kReadyPollMs);
        bool alive = co_await process_alive(pid);
        if (!alive) co_return false;
        bool still_free = co_await port_free(host_port);
        if (!still_free) {
            alive = co_await process_alive(pid);
            co_return alive;
        }
    }
    co_return false;
}

// One SIGTERM, and only while the pid is still the forwarder we started: once
// it has ended and been reaped, the number may belong to someone else.
rt::task<void> stop_unready(PortForward record) {
    bool running = co_await is_forwarder(record);
    if (running) co_await run_kill("-TERM", record.pid);
}

rt::task<void> remove_quietly(std::string path) {
    try {
        co_await rt::remove_path(path);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

}  // namespace

rt::task<int> allocate_host_port(int preferred) {
    bool free = co_await port_free(preferred);
    if (free) co_return preferred;
    for (int port = kHostPortSearchFirst; port <= kHostPortSearchLast; ++port) {
        free = co_await port_free(port);
        if (free) co_return port;
    }
    throw Failed(1, "no free host port");
}

std::string forwarder_log_path(const std::string& box, int box_port) {
    return path_join(tavrin_home(), "port-" + box + "-" + std::to_string(box_port) + ".log");
}

rt::task<PortForward> publish_port(BoxConfig box, int box_port, int preferred_host_port,
                                   std::string bind) {
    const std::string& name = box.name;
    std::string state = co_await container_state(name);
    if (state != "running") throw Failed(1, "box '" + name + "' is not running");

    std::optional<PortForward> existing = co_await load_port_forward(name, box_port);
    if (existing) {
        throw Failed(1, "port " + std::to_string(box_port) + " is already published on " +
                            std::to_string(existing->host));
    }

    std::optional<std::string> address = co_await container_ip(name);
    if (!address) throw Failed(1, "container '" + name + "' has no address yet");

    int host_port = co_await allocate_host_port(preferred_host_port);
    std::string exe = co_await self_exe();
    std::string log_path = forwarder_log_path(name, box_port);

    try {
        co_await rt::make_dirs(tavrin_home(), 0755);
    } catch (...) {
        rt::rethrow_if_cancelled();  // the open below tells whether it matters
    }
    bool log_ok = false;
    try {
        co_await rt::append_file(log_path, "", 0644);
        log_ok = true;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (!log_ok) throw Failed(1, "could not open " + log_path);

    std::vector<std::string> argv{exe,
                                  "__forward",
                                  name,
                                  std::to_string(host_port),
                                  std::to_string(box_port),
                                  bind};
    int32_t pid = 0;
    try {
        // A session of its own: a Ctrl-C meant for this command (or for the
        // script that runs it) must not end the forwarder behind its record.
        pid = rt::spawn_detached(argv, log_path, rt::detach_mode::new_session);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (pid <= 0) throw Failed(1, "could not start the port forwarder");

    PortForward record;
    record.box = name;
    record.container = box_port;
    record.host = host_port;
    record.pid = pid;
    record.created_at = rt::now_millis() / 1000;

    std::exception_ptr save_error;
    try {
        co_await save_port_forward(record);
    } catch (...) {
        save_error = std::current_exception();
    }
    if (save_error) {
        if (rt::is_cancellation(save_error)) std::rethrow_exception(save_error);
        co_await stop_unready(record);
        throw Failed(1, "could not record the published port");
    }

    bool ready = co_await wait_until_listening(pid, host_port);
    if (ready) co_return record;

    co_await stop_unready(record);
    co_await remove_quietly(port_record_path(name, box_port));
    throw Failed(1, "the port forwarder for " + std::to_string(host_port) +
                        " did not start; see " + log_path);
}

}  // namespace tavrin
