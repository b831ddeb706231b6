#include "ports/forwarder.h"

#include "cli/args.h"
#include "cli/error.h"
#include "engine/engine.h"
#include "engine/lookups.h"
#include "runtime/failure.h"
#include "store/boxes_store.h"
#include "store/leases.h"
#include "store/records.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <utility>

namespace tavrin {

namespace {

constexpr size_t kChunk = 65536;

// Connections are served in batches of task groups. The runtime keeps a little
// bookkeeping for every member of a group until the group goes, and a
// forwarder lives for days: a full batch is handed to a task that joins it, so
// its memory is given back once its last connection has ended.
constexpr int kBatch = 1024;

// After a failed accept (out of descriptors, for one), a pause keeps the loop
// from spinning while the condition lasts.
constexpr int kAcceptRetryMs = 100;

struct Connection {
    rt::stream client;
    rt::stream box;
    // Set just before both ends are closed after a failure, so the reads and
    // writes that the close cuts short are told from a real cancellation.
    bool closing = false;

    void close_both() {
        closing = true;
        client.close();
        box.close();
    }
};

rt::task<void> run_direction(std::shared_ptr<Connection> c, bool to_box) {
    rt::stream& source = to_box ? c->client : c->box;
    rt::stream& destination = to_box ? c->box : c->client;
    RelayEnd end = co_await relay(source, destination, c->closing);
    if (c->closing) co_return;
    if (end == RelayEnd::Eof) {
        // The source has said all it will: tell the other side, and keep
        // relaying the other way until that side ends too.
        destination.shutdown_write();
    } else {
        // A broken side: nothing more can pass either way.
        c->close_both();
    }
}

// Plain functions, not lambdas inside the coroutines: the callables a group
// keeps are built here.
std::function<rt::task<void>()> direction_task(std::shared_ptr<Connection> c, bool to_box) {
    return [c, to_box]() { return run_direction(c, to_box); };
}

std::function<rt::task<void>()> connection_task(rt::stream client,
                                                std::shared_ptr<forward_target> target) {
    auto held = std::make_shared<rt::stream>(std::move(client));
    return [held, target]() { return serve_target(std::move(*held), target); };
}

rt::task<void> refresh_on_hangup(std::shared_ptr<forward_target> target) {
    for (;;) {
        co_await rt::wait_signal(SIGHUP);
        co_await refresh_address(target);
    }
}

rt::task<void> join_quietly(std::shared_ptr<rt::task_group> batch) {
    try {
        co_await batch->join();
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

std::function<rt::task<void>()> join_task(std::shared_ptr<rt::task_group> batch) {
    return [batch]() { return join_quietly(batch); };
}

rt::task<void> accept_loop(rt::tcp_listener& listener, std::shared_ptr<forward_target> target) {
    // Destroyed on the way out (cancellation), which cancels every connection.
    rt::task_group joiners;
    auto batch = std::make_shared<rt::task_group>();
    int in_batch = 0;
    for (;;) {
        rt::stream client = co_await listener.accept_retrying(kAcceptRetryMs);
        batch->spawn(connection_task(std::move(client), target));
        if (++in_batch == kBatch) {
            joiners.spawn(join_task(batch));
            batch = std::make_shared<rt::task_group>();
            in_batch = 0;
        }
    }
}

std::function<rt::task<void>()> hangup_task(std::shared_ptr<forward_target> target) {
    return [target]() { return refresh_on_hangup(target); };
}

std::function<rt::task<void>()> accept_task(rt::tcp_listener& listener,
                                            std::shared_ptr<forward_target> target) {
    return [&listener, target]() { return accept_loop(listener, target); };
}

}  // namespace

rt::task<RelayEnd> relay(rt::stream& source, rt::stream& destination, const bool& closing) {
    RelayEnd end = RelayEnd::Failed;
    try {
        for (;;) {
            std::string chunk = co_await source.read_some(kChunk);
            if (chunk.empty()) {
                end = RelayEnd::Eof;
                break;
            }
            co_await destination.write_all(chunk);
        }
    } catch (...) {
        // A close on purpose aborts the pending operation, which the runtime
        // reports as it reports cancellation.
        if (!closing) rt::rethrow_if_cancelled();
    }
    co_return end;
}

namespace {

rt::task<std::optional<rt::stream>> try_connect(std::string address, int port) {
    std::optional<rt::stream> s;
    try {
        s = co_await rt::tcp_connect(address, port);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return s;
}

// The connections being relayed. When the last of a burst of them ends, the
// memory they took is handed back: a forwarder lives for days, mostly idle.
// One connection at a time leaves nothing worth the walk of the heap.
constexpr int kBurst = 16;
int live_connections = 0;
int peak_connections = 0;

// Forwarded traffic is use of the box. The first connection after a quiet
// spell wakes the use marker, which holds a lease on the box (housekeeping
// never pauses a leased box for idleness) while connections are open and for
// a tick after the last one, then stamps the box's last use and lets the
// lease go: the box's record is written at most once a tick, however busy
// the port.
constexpr int64_t kUseTickMs = 60000;
uint64_t connections_begun = 0;
rt::semaphore* use_wake = nullptr;  // the marker's, while it waits for a first connection

struct LiveConnection {
    LiveConnection() {
        peak_connections = std::max(peak_connections, ++live_connections);
        ++connections_begun;
        if (use_wake) std::exchange(use_wake, nullptr)->release();
    }
    ~LiveConnection() {
        if (--live_connections > 0 || peak_connections < kBurst) return;
        peak_connections = 0;
        rt::release_free_memory();
    }
};

// Relays between the client and a connected box side.
rt::task<void> relay_both(rt::stream client, rt::stream box) {
    LiveConnection counted;
    auto c = std::make_shared<Connection>();
    c->client = std::move(client);
    c->box = std::move(box);
    rt::task_group directions;
    directions.spawn(direction_task(c, true));
    directions.spawn(direction_task(c, false));
    co_await directions.join();
    c->closing = true;
    c->client.close();
    c->box.close();
}

}  // namespace

namespace {

// The name the box has now: a rename moves the forwarder's record (the one
// that names this process and its ports) to the new name.
rt::task<std::string> current_box_name(const forward_target& target) {
    std::vector<PortForward> records;
    try {
        records = co_await all_port_forwards();
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    for (const PortForward& r : records)
        if (r.pid == rt::process_id() && r.host == target.host_port && r.container == target.port &&
            valid_box_name(r.box))
            co_return r.box;
    co_return target.box;
}

// Whether the address is still the box's: its first process, as seen when
// the address was read, lives on. An address is handed to another container
// only after this one has ended.
bool still_its_own(const forward_target& target) {
    if (target.address.empty()) return false;
    if (target.init_pid <= 0) return true;  // the engine did not say; nothing to check
    return rt::process_start_ticks(target.init_pid) == target.init_start;
}

// One spell of use: the lease while connections come, then the stamp.
rt::task<void> mark_use_spell(std::string box) {
    BoxLease lease;
    try {
        lease = co_await take_box_lease(box);
    } catch (...) {
        rt::rethrow_if_cancelled();  // a busy lock: the stamp below still marks the use
    }
    uint64_t seen;
    do {
        seen = connections_begun;
        co_await rt::sleep_ms(kUseTickMs);
    } while (live_connections > 0 || connections_begun != seen);
    try {
        std::optional<BoxConfig> record = co_await load_box(box);
        if (record) co_await end_box_lease(lease, *record);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

rt::task<void> mark_use(std::shared_ptr<forward_target> target) {
    rt::semaphore wake(0);
    struct Unhook {
        ~Unhook() { use_wake = nullptr; }
    } unhook;
    for (;;) {
        if (live_connections == 0) {
            use_wake = &wake;
            co_await wake.acquire();
        }
        std::string box = co_await current_box_name(*target);
        co_await mark_use_spell(std::move(box));
    }
}

std::function<rt::task<void>()> use_task(std::shared_ptr<forward_target> target) {
    return [target]() { return mark_use(target); };
}

}  // namespace

rt::task<bool> refresh_address(std::shared_ptr<forward_target> target) {
    std::string name = co_await current_box_name(*target);
    std::optional<ContainerEndpoint> now;
    try {
        now = co_await container_endpoint(name);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    std::string address;
    int pid = 0;
    std::optional<uint64_t> start;
    if (now) {
        pid = now->pid;
        if (pid > 0) start = rt::process_start_ticks(pid);
        // A first process this machine cannot see (gone already) is no
        // container to relay to.
        if (pid <= 0 || start) address = now->address;
    }
    bool changed = address != target->address || pid != target->init_pid || start != target->init_start;
    target->address = address;
    target->init_pid = pid;
    target->init_start = start;
    co_return changed;
}

rt::task<void> serve_target(rt::stream client, std::shared_ptr<forward_target> target) {
    std::optional<rt::stream> box;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string tried = target->address;
        int tried_pid = target->init_pid;
        if (still_its_own(*target)) {
            box = co_await try_connect(tried, target->port);
            // Made while the box's first process still lived, to the address
            // seen with it: the box's own. Else it may be another's.
            bool own = box && target->address == tried && still_its_own(*target);
            if (box && !own) {
                box->close();
                box.reset();
            }
        }
        if (box || attempt == 1) break;
        // The box may have stopped, or started again with another address.
        // Another connection may have read it already; else the engine is
        // asked once.
        bool changed = target->address != tried || target->init_pid != tried_pid;
        if (!changed) changed = co_await refresh_address(target);
        if (!changed) break;
    }
    if (!box) {
        client.close();
        co_return;
    }
    co_await relay_both(std::move(client), std::move(*box));
}

rt::task<void> serve_connection(rt::stream client, std::string address, int port) {
    std::optional<rt::stream> box = co_await try_connect(std::move(address), port);
    if (!box) {
        client.close();
        co_return;
    }
    co_await relay_both(std::move(client), std::move(*box));
}

rt::task<void> run_forwarder(std::string box, int host_port, int box_port, std::string bind) {
    // SIGHUP means "the box was started again": read its address afresh
    // instead of ending. Caught from here on, before the first wait.
    rt::set_cancel_signals({SIGINT, SIGTERM});
    rt::task_group group;
    auto target = std::make_shared<forward_target>();
    target->box = box;
    target->host_port = host_port;
    target->port = box_port;
    group.spawn(hangup_task(target));
    co_await refresh_address(target);
    if (target->address.empty()) throw Failed(1, "container '" + container_name(box) + "' has no address");
    rt::tcp_listener listener;
    try {
        listener = rt::tcp_listener::listen(bind, host_port, true);
    } catch (...) {
        if (rt::address_was_in_use(std::current_exception())) throw Failed(1, forwarder_port_taken(host_port));
        throw;
    }
    group.spawn(use_task(target));
    group.spawn(accept_task(listener, target));
    co_await group.join();
}

std::string forwarder_port_taken(int host_port) {
    return "host port " + std::to_string(host_port) + " was taken before the forwarder could listen";
}

rt::task<void> cmd_forward(std::vector<std::string> words) {
    if (words.size() < 4) throw Usage("bad internal forwarder invocation");
    int host_port = parse_port(words[1]);
    int box_port = parse_port(words[2]);
    co_await run_forwarder(words[0], host_port, box_port, words[3]);
}

}  // namespace tavrin
