// The forwarder's relay, run in-process against a TCP server of the test that
// stands in for the box; the engine is a stub that gives 127.0.0.1 as the
// container's address.
#include "ports/forwarder.h"

#include "cli/args.h"
#include "cli/error.h"
#include "engine/stub_engine.h"
#include "ports/probes.h"
#include "runtime/rt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <functional>
#include <memory>
#include <string>

namespace tavrin {
namespace {

using test::run;
using test::StubEngine;

using server_fn = std::function<rt::task<void>(rt::stream&)>;
using body_fn = std::function<rt::task<void>(int host_port)>;

// Reads until the client's end of stream, then answers "got:" and the data,
// then closes.
rt::task<void> reply_after_end(rt::stream& s) {
    std::string all = co_await s.read_all();
    co_await s.write_all("got:" + all);
    s.close();
}

rt::task<void> greet_and_close(rt::stream& s) {
    co_await s.write_all("hello\n");
    s.close();
}

rt::task<void> serve_one(std::shared_ptr<rt::stream> s, server_fn fn) {
    try {
        co_await fn(*s);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

std::function<rt::task<void>()> serve_task(rt::stream s, server_fn fn) {
    auto held = std::make_shared<rt::stream>(std::move(s));
    return [held, fn]() { return serve_one(held, fn); };
}

// The stand-in for the box's service: one task per connection.
rt::task<void> box_server(rt::tcp_listener& listener, server_fn fn) {
    rt::task_group conns;
    for (;;) {
        rt::stream s = co_await listener.accept();
        conns.spawn(serve_task(std::move(s), fn));
    }
}

rt::task<void> until_listening(int port) {
    for (int i = 0; i < 100; ++i) {
        bool free = co_await port_free(port);
        if (!free) break;
        co_await rt::sleep_ms(20);
    }
}

std::function<rt::task<void>()> server_task(rt::tcp_listener* listener, server_fn fn) {
    return [listener, fn]() { return box_server(*listener, fn); };
}

// Runs a forwarder from a free host port to `box_port` beside box servers
// (one per loopback address given), runs `body` with the host port, then stops
// everything.
void with_servers(int box_port, std::vector<std::pair<std::string, server_fn>> servers, body_fn body) {
    rt::run_for_test([&]() -> rt::task<void> {
        int host_port = co_await free_local_port();
        std::vector<std::unique_ptr<rt::tcp_listener>> listeners;
        rt::task_group g;
        for (auto& [address, fn] : servers) {
            listeners.push_back(
                std::make_unique<rt::tcp_listener>(rt::tcp_listener::listen(address, box_port, true)));
            g.spawn(server_task(listeners.back().get(), fn));
        }
        g.spawn([&]() { return run_forwarder("fwdbox", host_port, box_port, "127.0.0.1"); });
        g.spawn([&]() -> rt::task<void> {
            co_await until_listening(host_port);
            co_await body(host_port);
            g.cancel();
        });
        co_await g.join();
    });
}

void with_forwarder(int box_port, std::optional<server_fn> server, body_fn body) {
    std::vector<std::pair<std::string, server_fn>> servers;
    if (server) servers.emplace_back("127.0.0.1", *server);
    with_servers(box_port, std::move(servers), std::move(body));
}

rt::task<std::string> exchange(int port, std::string payload) {
    rt::stream c = co_await rt::tcp_connect("127.0.0.1", port);
    co_await c.write_all(payload);
    c.shutdown_write();
    std::string reply = co_await c.read_all();
    c.close();
    co_return reply;
}

std::string payload_of(size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& ch : data) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 24);
    }
    return data;
}

class Forwarder : public ::testing::Test {
protected:
    void SetUp() override {
        engine.answer("inspect", 0, "127.0.0.1\n");
        box_port = run([] { return free_local_port(); });
    }
    StubEngine engine{"docker"};
    test::temp_dir home;
    test::scoped_env home_env{"TAVRIN_HOME", home.path};
    int box_port = 0;
};

// More than one chunk each way, byte for byte and in order; the client has
// closed its sending side before the reply comes, and still gets all of it.
TEST_F(Forwarder, HalfClosedClientGetsTheWholeReply) {
    std::string payload = payload_of(3 * 65536 + 7, 1);
    std::string reply;
    with_forwarder(box_port, server_fn(reply_after_end), [&](int host) -> rt::task<void> {
        reply = co_await exchange(host, payload);
    });
    EXPECT_EQ(reply.size(), payload.size() + 4);
    EXPECT_TRUE(reply == "got:" + payload);
    // The address was asked for once, of the box's container.
    auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].back(), "tavrin-fwdbox");
}

TEST_F(Forwarder, ConnectionsAtTheSameTimeAreRelayedApart) {
    constexpr int kClients = 40;
    std::vector<std::string> replies(kClients);
    with_forwarder(box_port, server_fn(reply_after_end), [&](int host) -> rt::task<void> {
        rt::task_group clients;
        for (int i = 0; i < kClients; ++i) {
            clients.spawn([&replies, host, i]() -> rt::task<void> {
                replies[i] = co_await exchange(host, payload_of(20000 + i, i));
            });
        }
        co_await clients.join();
    });
    for (int i = 0; i < kClients; ++i)
        EXPECT_TRUE(replies[i] == "got:" + payload_of(20000 + i, i)) << "client " << i;
    // The container address is looked up at the start only, never per
    // connection.
    EXPECT_EQ(engine.calls().size(), 1u);
}

TEST_F(Forwarder, TheBoxSideEndingFirstReachesTheClient) {
    std::string got;
    with_forwarder(box_port, server_fn(greet_and_close), [&](int host) -> rt::task<void> {
        rt::stream c = co_await rt::tcp_connect("127.0.0.1", host);
        got = co_await c.read_all();  // ends: the box's end was passed on
        c.close();
    });
    EXPECT_EQ(got, "hello\n");
}

// Nothing listens on the box port: the client is closed at once, and the
// forwarder serves the next connection when the service is there.
TEST_F(Forwarder, AFailedBoxConnectionClosesOnlyThatClient) {
    std::string first = "unset", second;
    with_forwarder(box_port, std::nullopt, [&](int host) -> rt::task<void> {
        rt::stream c = co_await rt::tcp_connect("127.0.0.1", host);
        try {
            first = co_await c.read_all();
        } catch (...) {
            rt::rethrow_if_cancelled();
            first = "";  // a reset is as good as an end here
        }
        c.close();
        auto listener = rt::tcp_listener::listen("127.0.0.1", box_port, true);
        rt::task_group server;
        server.spawn([&]() { return box_server(listener, server_fn(reply_after_end)); });
        server.spawn([&]() -> rt::task<void> {
            second = co_await exchange(host, "again");
            server.cancel();
        });
        co_await server.join();
    });
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "got:again");
}

// A client that vanishes while the box is silent does not stop the forwarder.
TEST_F(Forwarder, AClientThatGoesAwaySilentlyLeavesTheListenerServing) {
    auto silent = [](rt::stream& s) -> rt::task<void> { co_await s.read_all(); };
    std::string reply;
    with_forwarder(box_port, server_fn(silent), [&](int host) -> rt::task<void> {
        for (int i = 0; i < 5; ++i) {
            rt::stream c = co_await rt::tcp_connect("127.0.0.1", host);
            co_await c.write_all("x");
            c.close();
        }
        rt::stream c = co_await rt::tcp_connect("127.0.0.1", host);
        c.shutdown_write();
        reply = co_await c.read_all();  // the silent box ends when we end
        c.close();
    });
    EXPECT_EQ(reply, "");
}

TEST_F(Forwarder, NoContainerAddressFailsBeforeListening) {
    engine.answer("inspect", 125, "", "Error: no such container tavrin-fwdbox\n");
    try {
        run([] { return run_forwarder("fwdbox", 1, 2, "127.0.0.1"); });
        ADD_FAILURE() << "forwarder ran without an address";
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_FALSE(e.is_usage());
        EXPECT_EQ(e.message, "container 'tavrin-fwdbox' has no address");
    }
}

// A port taken before the listen is said in the words publish looks for in
// the forwarder's log; any other listen failure is the runtime's own.
TEST_F(Forwarder, ListenFailures) {
    rt::run_for_test([&]() -> rt::task<void> {
        auto held = rt::tcp_listener::listen("127.0.0.1", 0, false);
        try {
            co_await run_forwarder("fwdbox", held.port(), box_port, "127.0.0.1");
            ADD_FAILURE() << "listened on a port that is held";
        } catch (const CliError& e) {
            EXPECT_EQ(e.code, 1);
            EXPECT_EQ(e.message, forwarder_port_taken(held.port()));
        }
        bool raised = false;
        try {
            co_await run_forwarder("fwdbox", held.port(), box_port, "not-an-address");
        } catch (const CliError&) {
            ADD_FAILURE() << "a bad address became our own error";
        } catch (const std::exception& e) {
            raised = !std::string(e.what()).empty();
        }
        EXPECT_TRUE(raised);
    });
}

// A box started again usually has another address. The forwarder follows it
// on SIGHUP, and when a connection to the address it knows fails.
class ForwarderAddress : public Forwarder {
protected:
    static server_fn says(std::string word) {
        return [word](rt::stream& s) -> rt::task<void> {
            co_await s.write_all(word);
            s.close();
        };
    }

    // Servers of the box port at the given loopback addresses, each answering
    // with its own word; a forwarder to whatever the engine names.
    void with_boxes(std::vector<std::pair<std::string, std::string>> boxes, body_fn body) {
        std::vector<std::pair<std::string, server_fn>> servers;
        for (auto& [address, word] : boxes) servers.emplace_back(address, says(word));
        with_servers(box_port, std::move(servers), std::move(body));
    }

    rt::task<std::string> reply_once_it_is(int port, std::string want) {
        std::string got;
        for (int i = 0; i < 100 && got != want; ++i) {
            got = co_await exchange(port, "");
            if (got != want) co_await rt::sleep_ms(20);
        }
        co_return got;
    }
};

TEST_F(ForwarderAddress, HangupReadsTheAddressAgain) {
    with_boxes({{"127.0.0.1", "old"}, {"127.0.0.2", "new"}}, [&](int port) -> rt::task<void> {
        EXPECT_EQ(co_await exchange(port, ""), "old");
        engine.answer("inspect", 0, "127.0.0.2\n");
        // Nothing asks the engine again until told to.
        EXPECT_EQ(co_await exchange(port, ""), "old");
        ::raise(SIGHUP);
        EXPECT_EQ(co_await reply_once_it_is(port, "new"), "new");
        EXPECT_EQ(co_await exchange(port, ""), "new");
    });
}

TEST_F(ForwarderAddress, AFailedConnectionReadsTheAddressOnceMore) {
    // Nothing listens at the address the forwarder started with.
    with_boxes({{"127.0.0.2", "new"}}, [&](int port) -> rt::task<void> {
        engine.answer("inspect", 0, "127.0.0.2\n");
        EXPECT_EQ(co_await exchange(port, ""), "new");
        size_t asked = engine.calls().size();
        EXPECT_EQ(co_await exchange(port, ""), "new");
        EXPECT_EQ(engine.calls().size(), asked);  // an ordinary connection asks nothing
    });
}

// A process standing in for a container's first one.
pid_t start_sleeper() {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    return pid;
}

void end_sleeper(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

rt::task<std::string> exchange_or_reset(int port) {
    std::string got;
    try {
        got = co_await exchange(port, "");
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    co_return got;
}

// The box stopped (its first process gone) and its address handed to another
// box: the engine is asked again, and while the box has no address its
// connections are closed, whoever answers at the old one. Started again at
// another address, the box is served there.
TEST_F(ForwarderAddress, ABoxWhoseFirstProcessHasGoneIsNotReachedAtItsOldAddress) {
    pid_t first = start_sleeper();
    engine.answer("inspect", 0, "127.0.0.1 " + std::to_string(first) + "\n");
    with_boxes({{"127.0.0.1", "another-box"}, {"127.0.0.2", "again"}}, [&](int port) -> rt::task<void> {
        EXPECT_EQ(co_await exchange(port, ""), "another-box");  // still its own box then
        size_t asked = engine.calls().size();
        end_sleeper(first);
        engine.answer("inspect", 0, " 0\n");  // stopped: no address, no process
        for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await exchange_or_reset(port), "") << i;
        EXPECT_EQ(engine.calls().size(), asked + 3);  // once a connection, while it has none

        pid_t second = start_sleeper();
        engine.answer("inspect", 0, "127.0.0.2 " + std::to_string(second) + "\n");
        EXPECT_EQ(co_await exchange(port, ""), "again");
        asked = engine.calls().size();
        EXPECT_EQ(co_await exchange(port, ""), "again");
        EXPECT_EQ(engine.calls().size(), asked);  // running again: nothing asked
        end_sleeper(second);
    });
}

TEST(ForwardCommand, BadInvocationsAreUsageFailures) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    std::vector<Case> cases = {
        {{}, "bad internal forwarder invocation"},
        {{"dev", "8080", "80"}, "bad internal forwarder invocation"},
        {{"dev", "0", "80", "0.0.0.0"}, ""},
        {{"dev", "x", "80", "0.0.0.0"}, ""},
        {{"dev", "8080", "65536", "0.0.0.0"}, ""},
    };
    for (auto& c : cases) {
        std::string expected = c.message;
        if (expected.empty()) {
            // The port reader's own message, for the first word it refuses.
            try {
                parse_port(c.words[1]);
                parse_port(c.words[2]);
            } catch (const CliError& e) {
                expected = e.message;
            }
        }
        try {
            run([&] { return cmd_forward(c.words); });
            ADD_FAILURE() << "accepted " << c.words.size() << " words";
        } catch (const CliError& e) {
            EXPECT_TRUE(e.is_usage());
            EXPECT_EQ(e.code, 2);
            EXPECT_EQ(e.message, expected);
        }
    }
}

// Closing a connection on purpose ends a relay that waits on it as a failed
// direction, not as a cancellation.
TEST(Relay, ACloseOnPurposeEndsItQuietly) {
    rt::run_for_test([]() -> rt::task<void> {
        auto listener = rt::tcp_listener::listen("127.0.0.1", 0, false);
        rt::stream a = co_await rt::tcp_connect("127.0.0.1", listener.port());
        rt::stream b = co_await listener.accept();
        rt::stream sink_peer = co_await rt::tcp_connect("127.0.0.1", listener.port());
        rt::stream sink = co_await listener.accept();
        bool closing = false;
        std::optional<RelayEnd> end;
        rt::task_group g;
        g.spawn([&]() -> rt::task<void> { end = co_await relay(b, sink, closing); });
        g.spawn([&]() -> rt::task<void> {
            co_await a.write_all("part");
            std::string arrived = co_await sink_peer.read_some();
            EXPECT_EQ(arrived, "part");
            closing = true;
            b.close();
        });
        co_await g.join();
        EXPECT_EQ(end, RelayEnd::Failed);
    });
}

TEST(Relay, EndOfStreamIsAnEnd) {
    rt::run_for_test([]() -> rt::task<void> {
        auto listener = rt::tcp_listener::listen("127.0.0.1", 0, false);
        rt::stream a = co_await rt::tcp_connect("127.0.0.1", listener.port());
        rt::stream b = co_await listener.accept();
        rt::stream sink_peer = co_await rt::tcp_connect("127.0.0.1", listener.port());
        rt::stream sink = co_await listener.accept();
        co_await a.write_all("abc");
        a.shutdown_write();
        bool closing = false;
        RelayEnd end = co_await relay(b, sink, closing);
        EXPECT_EQ(end, RelayEnd::Eof);
        sink.close();
        std::string arrived = co_await sink_peer.read_all();
        EXPECT_EQ(arrived, "abc");
    });
}

}  // namespace
}  // namespace tavrin
