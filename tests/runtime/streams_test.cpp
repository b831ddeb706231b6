// Streams: TCP and the line reader.
#include "runtime/rt.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using rt::task;
using namespace rt::test;

TEST(RuntimeTcp, RoundTripWithHalfClose) {
    std::string got;
    std::string echoed;
    rt::run_for_test([&]() -> task<void> {
        auto l = rt::tcp_listener::listen("127.0.0.1", 0, true);
        int port = l.port();
        rt::task_group g;
        g.spawn([&]() -> task<void> {
            auto s = co_await l.accept();
            got = co_await s.read_all();  // until the client's half-close
            co_await s.write_all("echo:" + got);
            s.close();
        });
        g.spawn([&]() -> task<void> {
            auto c = co_await rt::tcp_connect("127.0.0.1", port);
            co_await c.write_all("hello\nworld");
            c.shutdown_write();
            echoed = co_await c.read_all();
        });
        co_await g.join();
    });
    EXPECT_EQ(got, "hello\nworld");
    EXPECT_EQ(echoed, "echo:hello\nworld");
}

TEST(RuntimeTcp, NamesAreNotResolved) {
    bool refused = false;
    rt::run_for_test([&]() -> task<void> {
        try {
            co_await rt::tcp_connect("localhost", 1);
        } catch (const std::system_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_THROW(rt::run_for_test([]() -> task<void> {
                     rt::tcp_listener::listen("localhost", 0, false);
                     co_return;
                 }),
                 std::system_error);
}

// The loop keeps a record for every descriptor it has watched at once and
// reuses it for the next one. A burst of connections must not leave those
// records in the heap, where they would pin the pages of the burst's freed
// buffers for good.
TEST(RuntimeTcp, ABurstOfConnectionsLeavesTheHeapAsItFoundIt) {
    ASSERT_GE(rt::raise_descriptor_limit(), 2200u);
    size_t before = 0;
    size_t after = 0;
    rt::run_for_test([&]() -> task<void> {
        auto l = rt::tcp_listener::listen("127.0.0.1", 0, true);
        auto burst = [&](int n) -> task<void> {
            std::vector<rt::stream> ends;
            ends.reserve(2 * n);
            for (int i = 0; i < n; ++i) {
                ends.push_back(co_await rt::tcp_connect("127.0.0.1", l.port()));
                ends.push_back(co_await l.accept());
            }
            for (rt::stream& s : ends) s.close();
        };
        co_await burst(1);
        before = ::mallinfo2().uordblks;
        co_await burst(1000);
        after = ::mallinfo2().uordblks;
    });
    // Two thousand records of the heap would be well over 300 KiB.
    EXPECT_LT(after, before + 64 * 1024) << before << " bytes in use before, " << after << " after";
}

TEST(RuntimeStreams, LineReaderRules) {
    // Lines of any length, a last unterminated line, and invalid UTF-8 refused.
    std::vector<std::string> lines;
    bool bad = false;
    rt::run_for_test([&]() -> task<void> {
        rt::pipe_options po;
        po.out = rt::stdio_mode::pipe;
        auto child = rt::spawn(argv_of({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' a; echo; printf 'x\\ny'"}), po);
        while (auto l = co_await child.out().read_line()) lines.push_back(*l);
        co_await child.wait();
        auto bad_child = rt::spawn(argv_of({"printf", "ok\\n\\377\\n"}), po);
        co_await bad_child.out().read_line();
        try {
            co_await bad_child.out().read_line();
        } catch (const std::system_error&) {
            bad = true;
        }
        co_await bad_child.wait();
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 200000u);
    EXPECT_EQ(lines[1], "x");
    EXPECT_EQ(lines[2], "y");
    EXPECT_TRUE(bad);
}

TEST(RuntimeStreams, LinesAndPiecesShareOneBuffer) {
    // One write holds several lines: each reader takes its part of the same
    // buffer in turn, and a line's length limit counts only that line.
    std::vector<std::string> got;
    bool whole_line_buffered = false, none_left = true;
    rt::run_for_test([&]() -> task<void> {
        rt::pipe_options po;
        po.out = rt::stdio_mode::pipe;
        auto child = rt::spawn(argv_of({"printf", "one-long\ntwo\nthree\nrest"}), po);
        rt::stream& s = child.out();
        got.push_back((co_await s.read_line(8)).value_or("?"));
        whole_line_buffered = s.has_line();
        got.push_back((co_await s.read_line(3)).value_or("?"));
        got.push_back(co_await s.read_some(2));
        got.push_back((co_await s.read_line(3)).value_or("?"));
        got.push_back((co_await s.read_line()).value_or("?"));
        none_left = !(co_await s.read_line()).has_value() && !s.has_line();
        co_await child.wait();
    });
    EXPECT_EQ(got, (std::vector<std::string>{"one-long", "two", "th", "ree", "rest"}));
    EXPECT_TRUE(whole_line_buffered);
    EXPECT_TRUE(none_left);
}

}  // namespace
