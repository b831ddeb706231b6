// The TCP port probes against real sockets of this host.
#include "ports/probes.h"

#include "cli/error.h"
#include "engine/stub_engine.h"
#include "runtime/rt.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <climits>
#include <ostream>

namespace tavrin {
namespace {

using test::run;
using test::ms_since;
using clock_type = std::chrono::steady_clock;

// What both probes say about a port at one moment. (Answers are taken into
// locals before they are tested: g++ 12 miscompiles some co_await
// expressions inside conditions, and the test macros are conditions.)
struct seen {
    bool free;
    bool open;
    bool operator==(const seen&) const = default;
};

rt::task<seen> probe(int port) {
    bool free = co_await port_free(port);
    bool open = co_await rt::local_port_open(port);
    co_return seen{free, open};
}

std::ostream& operator<<(std::ostream& os, const seen& s) {
    return os << "{free " << s.free << ", open " << s.open << "}";
}

TEST(PortProbes, ListenerOnLoopbackAloneMakesThePortTakenUntilItCloses) {
    rt::run_for_test([]() -> rt::task<void> {
        int port = co_await free_local_port();
        EXPECT_GE(port, 1);
        EXPECT_LE(port, 65535);
        seen fresh = co_await probe(port);
        EXPECT_EQ(fresh, (seen{true, false}));  // nothing listens any more

        auto held = rt::tcp_listener::listen("127.0.0.1", port, false);
        seen listening = co_await probe(port);
        EXPECT_EQ(listening, (seen{false, true}));
        held.close();
        seen closed = co_await probe(port);
        EXPECT_EQ(closed, (seen{true, false}));
    });
}

TEST(PortProbes, WildcardListenerMakesThePortTaken) {
    rt::run_for_test([]() -> rt::task<void> {
        auto held = rt::tcp_listener::listen("0.0.0.0", 0, true);
        seen listening = co_await probe(held.port());
        EXPECT_EQ(listening, (seen{false, true}));
    });
}

// A listener on the IPv6 loopback, or on the IPv6 wildcard alone, takes the
// port as much as one on 127.0.0.1: a client of "localhost" may reach it.
TEST(PortProbes, AnIPv6ListenerMakesThePortTaken) {
    if (!rt::tcp_bindable("::1", 0).value_or(false)) GTEST_SKIP() << "no IPv6 loopback here";
    for (bool wildcard : {false, true}) {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int on = 1;
        ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        int port = ntohs(sa.sin6_port);
        EXPECT_FALSE(test::run([&] { return port_free(port); })) << (wildcard ? "::" : "::1");
        ::close(fd);
        EXPECT_TRUE(test::run([&] { return port_free(port); })) << (wildcard ? "::" : "::1");
    }
}

// A port that lingers in TIME_WAIT after its connections closed is free for
// a listener that sets address reuse, as the forwarder does.
TEST(PortProbes, PortWithClosedConnectionsIsFreeAgain) {
    rt::run_for_test([]() -> rt::task<void> {
        auto server = rt::tcp_listener::listen("127.0.0.1", 0, true);
        int port = server.port();
        rt::stream client = co_await rt::tcp_connect("127.0.0.1", port);
        rt::stream accepted = co_await server.accept();
        accepted.close();  // the server side closes first: TIME_WAIT on our port
        client.close();
        server.close();
        bool free = co_await port_free(port);
        EXPECT_TRUE(free);
    });
}

// A probe of one state directory's publish runs while another's forwarder
// starts on the same port: the probe must never be what makes that
// forwarder's listen fail.
TEST(PortProbes, AProbeNeverStandsInTheWayOfAListener) {
    int port = test::run([]() -> rt::task<int> { co_return co_await free_local_port(); });
    std::atomic<bool> stop{false};
    std::thread prober([&] {
        while (!stop) {
            (void)rt::tcp_bindable("0.0.0.0", port);
            (void)rt::tcp_bindable("::", port);
        }
    });
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) ++refused;
        ::close(fd);
    }
    stop = true;
    prober.join();
    EXPECT_EQ(refused, 0);
}

TEST(PortProbes, PortsOutsideTheRangeAreNeitherFreeNorOpen) {
    for (int port : {-1, 65536, 70000}) {
        EXPECT_FALSE(run([&] { return port_free(port); })) << port;
        EXPECT_FALSE(run([&] { return rt::local_port_open(port); })) << port;
    }
}

TEST(PortProbes, WaitForAnOpenPortAnswersAtOnce) {
    rt::run_for_test([]() -> rt::task<void> {
        auto held = rt::tcp_listener::listen("127.0.0.1", 0, false);
        // The quickest of five: a loaded machine may hold up one probe, but
        // a sleep before the answer would slow every one.
        int64_t quickest = INT64_MAX;
        for (int i = 0; i < 5; ++i) {
            auto start = clock_type::now();
            bool opened = co_await wait_for_port(held.port(), 100);
            EXPECT_TRUE(opened);
            quickest = std::min(quickest, ms_since(start));
        }
        EXPECT_LT(quickest, 90);  // one probe, no sleep
    });
}

TEST(PortProbes, WaitForAClosedPortGivesUpAfterItsTries) {
    rt::run_for_test([]() -> rt::task<void> {
        int port = co_await free_local_port();
        auto start = clock_type::now();
        bool opened = co_await wait_for_port(port, 3);
        EXPECT_FALSE(opened);
        int64_t took = ms_since(start);
        EXPECT_GE(took, 300);  // three probes, each followed by its sleep
        EXPECT_LT(took, 10000);
    });
}

TEST(PortProbes, WaitSeesAPortThatOpensLater) {
    rt::run_for_test([]() -> rt::task<void> {
        int port = co_await free_local_port();
        std::optional<rt::tcp_listener> late;
        rt::task_group g;
        g.spawn([port, &late]() -> rt::task<void> {
            co_await rt::sleep_ms(250);
            late.emplace(rt::tcp_listener::listen("127.0.0.1", port, true));
        });
        bool opened = false;
        g.spawn([port, &opened]() -> rt::task<void> { opened = co_await wait_for_port(port, 100); });
        co_await g.join();
        EXPECT_TRUE(opened);
    });
}

}  // namespace
}  // namespace tavrin
