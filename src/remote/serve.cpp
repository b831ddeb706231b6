#include "remote/serve.h"

#include "cli/error.h"
#include "cli/text.h"
#include "remote/daemon_files.h"
#include "remote/daemon_socket.h"
#include "remote/line_io.h"
#include "remote/wire.h"
#include "runtime/failure.h"

#include <algorithm>
#include <csignal>
#include <list>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tavrin {

namespace {

// After a failed accept (out of descriptors, say) the listener pauses this
// long before it accepts again, so a burst of clients cannot end the daemon.
constexpr int kAcceptRetryMs = 50;
// A connection that has not sent its token line, or its command line after
// the token, by then is closed: an idle crowd must not hold the daemon's
// descriptors for good.
constexpr int64_t kTokenWaitMs = 10000;
// Descriptors that connections still to prove themselves may never take: the
// command of a client that did (its connection, three pipes, a process
// handle) and the daemon's own files need them.
constexpr uint64_t kReservedDescriptors = 64;
// The most connections that have not sent their token line yet; a new one
// beyond it closes the oldest. Each holds at most a token line's bytes, so a
// crowd of them, however large, holds a few MiB.
constexpr uint64_t kMostUnproven = 512;

std::string unbracketed(const std::string& bind) {
    if (bind.size() >= 2 && bind.front() == '[' && bind.back() == ']') return bind.substr(1, bind.size() - 2);
    return bind;
}

// One client connection as the tasks of its command share it. Frames are
// written one at a time; once a write failed the client is taken as gone, and
// what the command still prints is read and dropped, so the command is never
// held up by a client that left.
struct Peer {
    explicit Peer(rt::stream& c) : conn(c) {}
    rt::stream& conn;
    rt::semaphore slot{1};
    bool gone = false;
};

// A request's interrupt, from whichever connection brings it first: its own
// (behind its input) or one of the client's that carries only interrupts,
// which no input waiting for the command can hold up. The first one counts.
// Its one slot is taken while no interrupt has come, so a wait for the slot
// ends once one does, whether it began before or after.
struct Interruptible {
    explicit Interruptible(rt::child_process& c) : child(c) {}
    rt::child_process& child;
    std::optional<int> signal;
    rt::semaphore told{1};
    // What an interrupt here would send, sent at once: the command ends by
    // it, after its own clean-up (or is killed once the grace is over).
    void interrupt(int sig) {
        if (signal) return;
        signal = sig;
        child.signal(sig);
        told.release();
    }
};

// The connections of a daemon: those that have not sent their token line yet,
// oldest first, and how many are being served at all.
struct Gate {
    struct Unproven {
        rt::stream* conn;
        bool* evicted;
        int64_t since_ms;
    };
    std::list<Unproven> waiting;
    size_t most_waiting = 1;
    int live = 0;
    // The running requests that their clients named, by that name.
    std::map<std::string, Interruptible*> named;

    // Closes the oldest connection that has not proved itself; false when
    // there is none.
    bool evict_oldest() {
        if (waiting.empty()) return false;
        Unproven oldest = waiting.front();
        waiting.pop_front();
        *oldest.evicted = true;
        oldest.conn->close();
        return true;
    }

    // Closes, for as long as the daemon runs, each connection that has not
    // sent its token line within the time allowed.
    rt::task<void> close_the_silent() {
        for (;;) {
            int64_t wait = kTokenWaitMs;
            if (!waiting.empty()) wait = std::max<int64_t>(0, waiting.front().since_ms + kTokenWaitMs - rt::now_millis());
            co_await rt::sleep_ms(wait);
            const int64_t now = rt::now_millis();
            while (!waiting.empty() && waiting.front().since_ms + kTokenWaitMs <= now) evict_oldest();
        }
    }
};

// Counts a connection being served. When the last one ends, the memory the
// burst took (buffers of long lines above all) goes back to the system: a
// daemon lives for weeks, mostly idle.
struct Served {
    Gate& gate;
    explicit Served(Gate& g) : gate(g) { ++gate.live; }
    ~Served() {
        if (--gate.live == 0) rt::release_free_memory();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
};

// `text` must outlive the call: callers await it at once.
rt::task<void> send_line(Peer& peer, std::string_view text) {
    if (peer.gone) co_return;
    co_await peer.slot.acquire();
    std::exception_ptr failure;
    if (!peer.gone) {
        try {
            co_await peer.conn.write_all(text);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    peer.slot.release();
    if (!failure) co_return;
    if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
    peer.gone = true;
}

rt::task<void> send_frame(Peer& peer, const boost::json::object& frame) {
    const std::string line = frame_line(frame);
    co_await send_line(peer, line);
}

rt::task<void> write_refusal(rt::stream& conn, std::string_view error) {
    boost::json::object frame;
    frame["error"] = error;
    try {
        co_await conn.write_all(frame_line(frame));
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

// What one read of a child's output pipe may take: a default pipe's whole
// content. A fast writer's output then leaves as several frames in one write
// instead of a read, a wake-up and a write per frame.
constexpr size_t kPumpReadBytes = 4 * kOutputChunk;

// Relays one of the child's output pipes as frames under `key` ("out" or
// "err") until end of file.
rt::task<void> pump_child_to_client(Peer& peer, std::string key, rt::stream& pipe) {
    // One buffer each for the whole run: a fresh pair per read would be
    // mapped, faulted in and unmapped again for every 64 KiB relayed.
    std::string chunk(kPumpReadBytes, '\0');
    std::string lines;
    for (;;) {
        size_t n = 0;
        try {
            n = co_await pipe.read_into(chunk);
        } catch (...) {
            rt::rethrow_if_cancelled();
            co_return;
        }
        if (n == 0) co_return;
        lines.clear();
        append_payload_frames(lines, key, std::string_view(chunk).substr(0, n));
        co_await send_line(peer, lines);
    }
}

// Reads what the client sends after its command line until its stream ends
// or it says it was interrupted: input frames go to the child's standard
// input (closed once the input ends, or at once when there is none), and the
// lines after the input are read only for the interrupt frame, which goes to
// `interrupt` before the input is closed. A lost connection is no interrupt,
// and the command runs on.
// A line cut short (or the bare line feed an interrupt frame starts with)
// ends the input, but the child's input stays open until the client's next
// line or the end of its stream: the interrupt that usually follows must
// reach the command before it could take the end of its input for a normal
// one and act on it.
rt::task<void> read_client(rt::stream& conn, rt::stream& child_in, bool input, Interruptible& interrupt) {
    // Closed on every way out, cancellation included, so the child always
    // sees the end of its input.
    struct closer {
        rt::stream& s;
        ~closer() { s.close(); }
    } close_input{child_in};
    bool cut = false;
    for (;;) {
        std::optional<std::string> text = co_await next_line(conn);
        if (!text) co_return;
        InputLine line = read_input_line(*text);
        if (line.kind == InputLine::interrupt) {
            interrupt.interrupt(line.signal);
            co_return;
        }
        if (cut) {
            cut = false;
            child_in.close();
        }
        if (!input) continue;
        if (line.kind == InputLine::end || line.kind == InputLine::cut) {
            input = false;
            if (line.kind == InputLine::cut)
                cut = true;
            else
                child_in.close();
            continue;
        }
        if (line.kind == InputLine::skip) continue;
        try {
            co_await child_in.write_all(line.bytes);
        } catch (...) {
            rt::rethrow_if_cancelled();
            input = false;
            child_in.close();
        }
    }
}

// How long an interrupted command is given to end by its signal before it is
// killed: it may let an engine step under way finish (a minute at most) and
// then remove what that step made, as it does when interrupted here.
constexpr int64_t kInterruptGraceMs = 90000;

bool holds_nul(const std::vector<std::string>& argv) {
    for (const std::string& a : argv)
        if (a.find('\0') != std::string::npos) return true;
    return false;
}

// The daemon's environment with kServedEnv set, made once.
const std::vector<std::string>& served_environment() {
    static const std::vector<std::string> env = [] {
        const std::string marker = std::string(kServedEnv) + "=";
        std::vector<std::string> all;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with(marker)) all.emplace_back(*e);
        all.push_back(marker + "1");
        return all;
    }();
    return env;
}

// What a client is told when its command cannot start for want of
// descriptors: the daemon is at its limit, not gone.
constexpr std::string_view kNoDescriptors =
    "the daemon has no file descriptors left for the command; try again once its other connections end";

// Whether this process can open no further descriptor right now.
bool descriptors_spent() {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

// Runs the request as a child of our own executable and relays it; answers
// the child's exit value (127 when it could not run), none when the client
// was told why it could not start. Out of descriptors, the connections that
// have not proved themselves make room first.
rt::task<std::optional<int>> run_request(Peer& peer, ArgvLine request, Gate& gate) {
    // exec would cut an argument at its first NUL and run something the
    // client never asked for.
    if (holds_nul(request.argv)) co_return 127;

    std::vector<std::string> argv;
    argv.reserve(request.argv.size() + 1);
    argv.push_back(co_await self_exe());
    for (std::string& a : request.argv) argv.push_back(std::move(a));

    rt::pipe_options pipes{rt::stdio_mode::pipe, rt::stdio_mode::pipe, rt::stdio_mode::pipe};
    rt::spawn_options opts;
    opts.env = served_environment();
    rt::child_process child;
    for (bool started = false; !started;) {
        try {
            child = rt::spawn(argv, pipes, opts);
            started = true;
        } catch (const std::system_error& e) {
            if (e.code().value() != EMFILE && e.code().value() != ENFILE) co_return 127;
        } catch (...) {
            rt::rethrow_if_cancelled();
            co_return 127;
        }
        if (!started && !gate.evict_oldest()) {
            co_await write_refusal(peer.conn, kNoDescriptors);
            co_return std::nullopt;
        }
    }

    const bool input = request.stdin_open;
    if (!input) child.in().close();
    int exit_value = 127;
    Interruptible interrupt(child);
    co_await interrupt.told.acquire();
    struct naming {
        Gate& gate;
        std::string id;
        ~naming() {
            if (!id.empty()) gate.named.erase(id);
        }
    } named{gate, {}};
    if (!request.id.empty() && gate.named.emplace(request.id, &interrupt).second) named.id = request.id;
    // Once the child has ended and both of its streams are at end of file the
    // exchange is over; input the client still holds open, or the interrupt
    // it might still send, is not waited for.
    int running = 3;
    rt::task_group group;
    auto finished = [&] {
        if (--running == 0) group.cancel();
    };
    group.spawn([&]() -> rt::task<void> {
        try {
            exit_value = co_await child.wait();
        } catch (...) {
            rt::rethrow_if_cancelled();
            exit_value = 127;
        }
        finished();
    });
    group.spawn([&]() -> rt::task<void> {
        co_await pump_child_to_client(peer, "out", child.out());
        finished();
    });
    group.spawn([&]() -> rt::task<void> {
        co_await pump_child_to_client(peer, "err", child.err());
        finished();
    });
    group.spawn([&]() -> rt::task<void> {
        co_await read_client(peer.conn, child.in(), input, interrupt);
    });
    group.spawn([&]() -> rt::task<void> {
        // Ended by the group's end as well, which is no interrupt.
        try {
            co_await interrupt.told.acquire();
        } catch (...) {
            co_return;
        }
        if (!interrupt.signal) co_return;
        co_await rt::sleep_ms(kInterruptGraceMs);
        child.signal(SIGKILL);
    });
    co_await group.join();
    co_return exit_value;
}

// How long an interrupt may wait for the request it names: the client's two
// connections cross the tunnel side by side, so the interrupt can come first.
constexpr int64_t kNamedRequestWaitMs = 10000;
constexpr int kNamedRequestPollMs = 20;

// Serves a connection that carries interrupts for the request `id`: each
// interrupt frame goes to that request (once it runs); the connection ends
// when the client closes it.
rt::task<void> serve_interrupts(rt::stream& conn, Gate& gate, std::string id) {
    for (;;) {
        std::optional<std::string> text = co_await next_line(conn);
        if (!text) co_return;
        InputLine line = read_input_line(*text);
        if (line.kind != InputLine::interrupt) continue;
        const int64_t until = rt::now_millis() + kNamedRequestWaitMs;
        for (;;) {
            auto found = gate.named.find(id);
            if (found != gate.named.end()) {
                found->second->interrupt(line.signal);
                break;
            }
            if (rt::now_millis() >= until) break;
            co_await rt::sleep_ms(kNamedRequestPollMs);
        }
    }
}

// The next line of a connection that has not sent its command yet, or none
// when it closed, stayed silent too long or was closed to make room: one
// that sent its token and then nothing holds descriptors as long as one
// that sent nothing.
rt::task<std::optional<std::string>> opening_line(rt::stream& conn, Gate& gate, size_t max_len) {
    bool evicted = false;
    gate.waiting.push_back(Gate::Unproven{&conn, &evicted, rt::now_millis()});
    struct unlist {
        Gate& gate;
        rt::stream* conn;
        const bool& evicted;
        ~unlist() {
            if (evicted) return;
            std::erase_if(gate.waiting, [&](const Gate::Unproven& u) { return u.conn == conn; });
        }
    } listed{gate, &conn, evicted};
    while (gate.waiting.size() > gate.most_waiting) gate.evict_oldest();

    // The same buffered reader serves every line of the connection, so lines
    // that arrive together are never lost between the steps.
    std::optional<std::string> line;
    std::exception_ptr failure;
    try {
        line = co_await conn.read_line(max_len);
    } catch (...) {
        failure = std::current_exception();
    }
    // A connection closed to make room ends its read as a cancelled one does.
    if (evicted) co_return std::nullopt;
    if (failure && rt::is_cancellation(failure)) std::rethrow_exception(failure);
    co_return line;
}

// Speaks the daemon side of one connection from the token to the close.
// Raises nothing but cancellation.
rt::task<void> serve_connection(rt::stream& conn, Gate& gate) {
    // The token is read for every connection, so a rotated one counts at
    // once. A read that fails for want of descriptors is no missing token:
    // the client is told why rather than met with silence.
    std::string token;
    bool read = false;
    try {
        token = co_await serve_token(false);
        read = true;
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (!read) {
        if (descriptors_spent()) co_await write_refusal(conn, kNoDescriptors);
        co_return;
    }

    std::optional<std::string> first = co_await opening_line(conn, gate, kTokenLineMax);
    if (!first) co_return;
    std::optional<std::string> presented = read_token_line(*first);
    if (!presented) co_return;
    if (!tokens_equal(*presented, token)) {
        co_await write_refusal(conn, "unauthorized");
        co_return;
    }

    std::optional<std::string> second = co_await opening_line(conn, gate, SIZE_MAX);
    if (!second) co_return;
    std::optional<ArgvLine> request = read_argv_line(*second);
    if (!request) co_return;
    if (!request->interrupts.empty()) co_return co_await serve_interrupts(conn, gate, request->interrupts);
    if (request->argv.empty()) {
        co_await write_refusal(conn, "empty argv");
        co_return;
    }

    Peer peer(conn);
    std::optional<int> exit_value = co_await run_request(peer, std::move(*request), gate);
    if (!exit_value) co_return;
    boost::json::object frame;
    frame["exit"] = *exit_value;
    co_await send_frame(peer, frame);
}

// Accepts connections for as long as the daemon runs, each served in a task
// of its own in `connections`.
rt::task<void> accept_loop(rt::listener& listener, rt::task_group& connections, Gate& gate) {
    auto make_room = [&gate] { return gate.evict_oldest(); };
    for (;;) {
        rt::stream accepted = co_await listener.accept_retrying(kAcceptRetryMs, make_room);
        auto conn = std::make_shared<rt::stream>(std::move(accepted));
        connections.spawn([conn, &gate]() -> rt::task<void> {
            {
                Served counted(gate);
                try {
                    co_await serve_connection(*conn, gate);
                } catch (...) {
                    rt::rethrow_if_cancelled();
                }
                conn->close();
            }
        });
    }
}

}  // namespace

rt::task<void> serve_loop(std::string bind, int32_t port, bool private_socket) {
    const std::string address = unbracketed(bind);
    if (!rt::is_numeric_address(address) || port < 0 || port > 65535)
        throw Failed(2, "bad bind address '" + bind + ":" + std::to_string(port) + "'");
    // The descriptor limit is raised before the port answers: a client may
    // connect (and a crowd may arrive) the moment it does.
    const uint64_t limit = rt::raise_descriptor_limit();
    std::optional<rt::listener> opened;
    std::exception_ptr refused;
    try {
        opened.emplace(rt::listener::listen(address, port, true));
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        if (rt::is_cancellation(refused)) std::rethrow_exception(refused);
        throw Failed(1, "cannot listen on " + bind + ":" + std::to_string(port) + ": " + rt::failure_reason(refused));
    }
    rt::listener& listener = *opened;
    // Made once the port is ours: a daemon that cannot have the port must not
    // take the socket of the one that has it. Declared after the port's
    // listener, so it goes (with its folder and record) while the port is
    // still held and no new daemon can be making its own.
    std::optional<DaemonSocket> local;
    if (private_socket) {
        std::string trouble;
        try {
            DaemonSocket opened = co_await DaemonSocket::open(port);
            local.emplace(std::move(opened));
        } catch (...) {
            rt::rethrow_if_cancelled();
            trouble = rt::failure_text(std::current_exception());
        }
        if (!local)
            co_await rt::write_stderr("tavrin: no socket for port " + std::to_string(port) + ": " + trouble + "\n");
    }
    // From here a daemon is stopped by SIGINT and SIGTERM only; SIGHUP keeps
    // its default action and ends it at once.
    std::vector<int> cancelling{SIGINT, SIGTERM};
    rt::set_cancel_signals(cancelling);

    Gate gate;
    gate.most_waiting = limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors : std::max<uint64_t>(1, limit / 2);
    gate.most_waiting = std::min<uint64_t>(gate.most_waiting, kMostUnproven);

    rt::task_group connections;
    connections.spawn([&]() -> rt::task<void> { co_await gate.close_the_silent(); });
    connections.spawn([&]() -> rt::task<void> { co_await accept_loop(listener, connections, gate); });
    if (local) connections.spawn([&]() -> rt::task<void> { co_await accept_loop(local->listener(), connections, gate); });
    co_await connections.join();
}

}  // namespace tavrin
