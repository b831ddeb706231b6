#include "ports/publish.h"

#include "cli/error.h"
#include "cli/text.h"
#include "engine/lookups.h"
#include "engine/state.h"
#include "ports/forwarder.h"
#include "ports/probes.h"
#include "ports/unpublish.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <random>
#include <system_error>
#include <vector>

namespace tavrin {

namespace {

// The forwarder asks the engine for the box's address before it listens,
// which takes a while on a busy machine (seconds when many engine calls run
// at once); a forwarder that fails ends the wait at once, so only a slow one
// is waited for this long.
constexpr int kReadyPolls = 2400;
constexpr int kReadyPollMs = 25;

// Ready means the forwarder we started is alive (a forwarder that failed,
// even one not reaped yet, never counts) and holds the socket listening on
// the host port: a port taken by someone else, another publish's forwarder
// included, is not ours. Never a test connection, which would reach the box's
// service.
rt::task<bool> wait_until_listening(int32_t pid, int host_port) {
    for (int poll = 0; poll < kReadyPolls; ++poll) {
        co_await rt::sleep_ms(kReadyPollMs);
        bool alive = co_await process_alive(pid);
        if (!alive) co_return false;
        if (rt::process_holds_socket(pid, rt::listening_socket_inodes(host_port))) {
            alive = co_await process_alive(pid);
            co_return alive;
        }
    }
    co_return false;
}

enum class claim_outcome { claimed, taken, failed };

// Creates the port's file exclusively, holding this process's pid and start
// time from its first moment: the one publish that makes it owns the port
// until it writes the record over it or removes it. A claim whose publish has
// died (killed, even by SIGKILL), an empty or cut-short file, and a record
// whose forwarder has gone (it serves nothing, and unpublish would only
// remove it) are cleared with any forwarder they left and made again.
rt::task<claim_outcome> claim_port(std::string box, int box_port) {
    std::string path = port_record_path(box, box_port);
    std::optional<std::string> mine = own_claim_text();
    if (!mine) co_return claim_outcome::failed;
    for (int round = 0; round < 3; ++round) {
        int err = 0;
        try {
            co_await rt::create_file_whole(path, *mine, 0644);
        } catch (const std::system_error& e) {
            err = e.code().value();
        } catch (...) {
            rt::rethrow_if_cancelled();
            err = EIO;
        }
        if (err == 0) co_return claim_outcome::claimed;
        if (err != EEXIST) co_return claim_outcome::failed;
        std::optional<std::string> text = co_await read_text(path);
        bool abandoned = co_await abandoned_port_file(text);
        if (abandoned) {
            co_await clear_stale_port(box, box_port, text);
            continue;
        }
        if (classify_port_file(text) != port_file::none) co_return claim_outcome::taken;
    }
    co_return claim_outcome::taken;
}

rt::task<void> refuse_taken(const std::string& box, int box_port) {
    std::optional<PortForward> existing = co_await load_port_forward(box, box_port);
    if (existing)
        throw Failed(1, "port " + std::to_string(box_port) + " is already published on " +
                            std::to_string(existing->host));
    throw Failed(1, "port " + std::to_string(box_port) + " is being published");
}

rt::task<void> open_log(const std::string& log_path) {
    bool log_ok = false;
    try {
        co_await make_state_folder(tavrin_home());
        co_await rt::append_file(log_path, "", 0644);
        log_ok = true;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (!log_ok) throw Failed(1, "could not open " + log_path);
}

// The size of the forwarder's log before a start, so what that start wrote
// can be told from what earlier ones did.
uint64_t log_size_now(const std::string& log_path) {
    try {
        return rt::file_size(log_path);
    } catch (const std::system_error&) {
        return 0;
    }
}

// Whether the forwarder started when the log was `from` bytes long ended
// because the port was taken before it could listen. The taker may have let
// go by now (another state directory's check of the port binds it for a
// moment), so the port's state now cannot tell.
bool forwarder_lost_port(const std::string& log_path, uint64_t from, int host_port) {
    try {
        return rt::read_file_range(log_path, from, 64 * 1024).find(forwarder_port_taken(host_port)) !=
               std::string::npos;
    } catch (const std::system_error&) {
        return false;
    }
}

// How many ports a publish tries when others keep taking the one it chose.
constexpr int kChoiceAttempts = 5;

int random_search_start() {
    static std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<int>(kHostPortSearchFirst, kHostPortSearchLast)(gen);
}

// Everything after the claim. `pid` is set as soon as a forwarder runs, so
// the caller can stop it whatever happens next.
rt::task<PortForward> start_forwarder(std::string name, int box_port, int preferred_host_port,
                                      std::string bind, bool exact, int32_t& pid) {
    std::optional<std::string> address = co_await container_ip(name);
    if (!address) throw Failed(1, "container '" + name + "' has no address yet");

    std::string exe = co_await self_exe();
    std::string log_path = forwarder_log_path(name, box_port);
    co_await open_log(log_path);

    // Choosing a host port and starting a forwarder on it go together, one
    // publish at a time: two at once would both find the same port free, and
    // the second forwarder could not listen on it. The ports folder stands for
    // them all (records are written without taking it).
    rt::file_lock choosing = co_await lock_port_choices(path_dirname(port_record_path(name, box_port)));
    int host_port = 0;
    for (int attempt = 1;; ++attempt) {
        // Chosen under the lock: a publish that named the same port a moment
        // ago may hold it by now. A port lost to another state directory's
        // publish is most likely lost again on the next try from the range's
        // start: that publish's next forwarder, searching the same way, is
        // about to take the same first free port. After a loss the search
        // starts anywhere.
        host_port = co_await allocate_host_port(preferred_host_port, exact,
                                                attempt == 1 ? kHostPortSearchFirst : random_search_start());
        std::vector<std::string> argv{exe,
                                      "__forward",
                                      name,
                                      std::to_string(host_port),
                                      std::to_string(box_port),
                                      bind};
        const uint64_t log_from = log_size_now(log_path);
        try {
            // A session of its own: a Ctrl-C meant for this command (or for
            // the script that runs it) must not end the forwarder behind its
            // record.
            pid = rt::spawn_detached(argv, log_path, rt::detach_mode::new_session);
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        if (pid <= 0) throw Failed(1, "could not start the port forwarder");

        bool ready = co_await wait_until_listening(pid, host_port);
        if (ready) break;
        // The lock keeps out publishes of this state directory only: another
        // program (another user's publish among them) may take the port we
        // found free before our forwarder listens. Then the forwarder has
        // ended, and another port is chosen.
        bool taken = false;
        bool alive = co_await process_alive(pid);
        if (!alive) {
            taken = forwarder_lost_port(log_path, log_from, host_port);
            if (!taken) taken = !co_await port_free(host_port);
        }
        if (taken && exact) throw host_port_in_use(host_port);
        if (!taken || attempt == kChoiceAttempts)
            throw Failed(1, "the port forwarder for " + std::to_string(host_port) +
                                " did not start; see " + log_path);
    }
    choosing.release();

    PortForward record;
    record.box = name;
    record.container = box_port;
    record.host = host_port;
    record.pid = pid;
    record.created_at = rt::now_millis() / 1000;
    bool saved = false;
    try {
        co_await save_port_forward(record);
        saved = true;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (!saved) throw Failed(1, "could not record the published port");
    co_return record;
}

}  // namespace

CliError host_port_in_use(int host_port) {
    return Failed(1, "host port " + std::to_string(host_port) + " is already in use; pick another with --host");
}

rt::task<int> allocate_host_port(int preferred, bool exact, int search_from) {
    // One look decides: a port found taken here is never looked at again, so
    // a named port taken a moment after an earlier check still fails.
    bool free = co_await port_free(preferred);
    if (free) co_return preferred;
    if (exact) throw host_port_in_use(preferred);
    if (search_from < kHostPortSearchFirst || search_from > kHostPortSearchLast) search_from = kHostPortSearchFirst;
    constexpr int range = kHostPortSearchLast - kHostPortSearchFirst + 1;
    for (int i = 0; i < range; ++i) {
        int port = kHostPortSearchFirst + (search_from - kHostPortSearchFirst + i) % range;
        free = co_await port_free(port);
        if (free) co_return port;
    }
    throw Failed(1, "no free host port");
}

std::string forwarder_log_path(const std::string& box, int box_port) {
    return path_join(tavrin_home(), "port-" + box + "-" + std::to_string(box_port) + ".log");
}

rt::task<PortForward> publish_port(BoxConfig box, int box_port, int preferred_host_port,
                                   std::string bind, bool exact) {
    const std::string& name = box.name;
    std::string state = co_await container_state(name);
    if (state != "running") throw Failed(1, "box '" + name + "' is not running");

    std::string path = port_record_path(name, box_port);
    try {
        co_await make_state_folder(path_dirname(path));
    } catch (...) {
        rt::rethrow_if_cancelled();  // the claim below tells whether it matters
    }
    claim_outcome claim = co_await claim_port(name, box_port);
    if (claim == claim_outcome::failed) throw Failed(1, "could not write " + path);
    if (claim != claim_outcome::claimed) co_await refuse_taken(name, box_port);

    int32_t pid = 0;
    std::exception_ptr error;
    PortForward record;
    try {
        record = co_await start_forwarder(name, box_port, preferred_host_port, bind, exact, pid);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return record;
    // Our own child, not yet reaped by us: its pid is still its own, so it is
    // signalled without a look at its command line (which a just-started
    // process may not show yet). Then the claim goes, on every road.
    if (pid > 0) rt::signal_detached(pid, SIGTERM);
    remove_staging_file(path);
    std::rethrow_exception(error);
}

}  // namespace tavrin
