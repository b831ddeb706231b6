#include "remote/serve.h"

#include "cli/error.h"
#include "cli/text.h"
#include "remote/daemon_files.h"
#include "remote/line_io.h"
#include "remote/wire.h"

#include <csignal>
#include <memory>

namespace tavrin {

namespace {

// After a failed accept (out of descriptors, say) the listener pauses this
// long before it accepts again, so a burst of clients cannot end the daemon.
constexpr int kAcceptRetryMs = 50;

std::string unbracketed(const std::string& bind) {
    if (bind.size() >= 2 && bind.front() == '[' && bind.back() == ']') return bind.substr(1, bind.size() - 2);
    return bind;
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

bool holds_nul(const std::vector<std::string>& argv) {
    for (const std::string& a : argv)
        if (a.find('\0') != std::string::npos) return true;
    return false;
}

// Runs the request as a child of our own executable and relays it; answers
// the child's exit value (127 when it could not run).
rt::task<int> run_request(rt::stream& conn, rt::semaphore& slot, ArgvLine request) {
    // exec would cut an argument at its first NUL and run something the
    // client never asked for.
    if (holds_nul(request.argv)) co_return 127;

    std::vector<std::string> argv;
    argv.reserve(request.argv.size() + 1);
    argv.push_back(co_await self_exe());
    for (std::string& a : request.argv) argv.push_back(std::move(a));

    rt::pipe_options pipes{rt::stdio_mode::pipe, rt::stdio_mode::pipe, rt::stdio_mode::pipe};
    rt::child_process child;
    try {
        child = rt::spawn(argv, pipes);
    } catch (...) {
        rt::rethrow_if_cancelled();
        co_return 127;
    }

    const bool input = request.stdin_open;
    if (!input) child.in().close();
    int exit_value = 127;
    // Once the child has ended and both of its streams are at end of file the
    // exchange is over; input the client still holds open is not waited for.
    int running = 3;
    rt::task_group group;
    auto finished = [&] {
        if (--running == 0 && input) group.cancel();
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
        co_await pump_child_to_client(conn, slot, "out", child.out());
        finished();
    });
    group.spawn([&]() -> rt::task<void> {
        co_await pump_child_to_client(conn, slot, "err", child.err());
        finished();
    });
    if (input) group.spawn([&]() -> rt::task<void> { co_await pump_client_to_child(conn, child.in()); });
    co_await group.join();
    co_return exit_value;
}

}  // namespace

rt::task<void> send_frame(rt::stream& conn, rt::semaphore& slot, const boost::json::object& frame) {
    co_await send_line(conn, slot, frame_line(frame));
}

rt::task<void> send_line(rt::stream& conn, rt::semaphore& slot, std::string text) {
    co_await slot.acquire();
    std::exception_ptr failure;
    try {
        co_await conn.write_all(text);
    } catch (...) {
        failure = std::current_exception();
    }
    slot.release();
    // A client that went away is not the daemon's trouble.
    if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
}

rt::task<void> pump_child_to_client(rt::stream& conn, rt::semaphore& slot, std::string key,
                                    rt::stream& pipe) {
    for (;;) {
        std::string chunk;
        try {
            chunk = co_await pipe.read_some(kOutputChunk);
        } catch (...) {
            rt::rethrow_if_cancelled();
            co_return;
        }
        if (chunk.empty()) co_return;
        co_await send_line(conn, slot, payload_frame_line(key, chunk));
    }
}

rt::task<void> pump_client_to_child(rt::stream& conn, rt::stream& child_in) {
    // Closed on every way out, cancellation included, so the child always
    // sees the end of its input.
    struct closer {
        rt::stream& s;
        ~closer() { s.close(); }
    } close_input{child_in};
    for (;;) {
        std::optional<std::string> text = co_await next_line(conn);
        if (!text) co_return;
        InputLine line = read_input_line(*text);
        if (line.kind == InputLine::end) co_return;
        if (line.kind == InputLine::skip) continue;
        try {
            co_await child_in.write_all(line.bytes);
        } catch (...) {
            rt::rethrow_if_cancelled();
            co_return;
        }
    }
}

rt::task<void> serve_connection(rt::stream& conn) {
    std::string token;
    try {
        token = co_await serve_token(false);
    } catch (...) {
        rt::rethrow_if_cancelled();
        co_return;
    }

    // The same buffered reader serves every line of the connection, so lines
    // that arrive together are never lost between the steps.
    std::optional<std::string> first = co_await next_line(conn, kTokenLineMax);
    if (!first) co_return;
    std::optional<std::string> presented = read_token_line(*first);
    if (!presented) co_return;
    if (!tokens_equal(*presented, token)) {
        co_await write_refusal(conn, "unauthorized");
        co_return;
    }

    std::optional<std::string> second = co_await next_line(conn);
    if (!second) co_return;
    std::optional<ArgvLine> request = read_argv_line(*second);
    if (!request) co_return;
    if (request->argv.empty()) {
        co_await write_refusal(conn, "empty argv");
        co_return;
    }

    rt::semaphore slot(1);
    int exit_value = co_await run_request(conn, slot, std::move(*request));
    boost::json::object frame;
    frame["exit"] = exit_value;
    co_await send_frame(conn, slot, frame);
}

rt::task<void> serve_loop(std::string bind, int32_t port) {
    const std::string address = unbracketed(bind);
    if (!rt::is_numeric_address(address) || port < 0 || port > 65535)
        throw Failed(2, "bad bind address '" + bind + ":" + std::to_string(port) + "'");
    rt::tcp_listener listener = rt::tcp_listener::listen(address, port, true);
    // From here a daemon is stopped by SIGINT and SIGTERM only; SIGHUP keeps
    // its default action and ends it at once.
    std::vector<int> cancelling{SIGINT, SIGTERM};
    rt::set_cancel_signals(cancelling);

    rt::task_group connections;
    connections.spawn([&]() -> rt::task<void> {
        for (;;) {
            rt::stream accepted = co_await listener.accept_retrying(kAcceptRetryMs);
            auto conn = std::make_shared<rt::stream>(std::move(accepted));
            connections.spawn([conn]() -> rt::task<void> {
                try {
                    co_await serve_connection(*conn);
                } catch (...) {
                    rt::rethrow_if_cancelled();
                }
                conn->close();
            });
        }
    });
    co_await connections.join();
}

}  // namespace tavrin
