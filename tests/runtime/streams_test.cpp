// Streams: TCP, the line reader, and moving a pipe's bytes to a descriptor.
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
#include <iterator>
#include <optional>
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

// The kernel's socket diagnostics and its text tables name the same
// listeners: address, owner and inode, IPv4 and IPv6 alike; a port nobody
// listens on has none.
TEST(RuntimeTcp, ListenersAreTheOnesTheTablesShow) {
    auto table = [](const char* path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto same = [](const rt::listening_socket& a, const rt::listening_socket& b) {
        return a.address_len == b.address_len && a.address == b.address && a.port == b.port && a.uid == b.uid &&
               a.inode == b.inode;
    };
    // The one listener of `port` as both see it; `first`/`last` are the
    // address's first and last bytes.
    auto check = [&](int port, size_t address_len, unsigned char first, unsigned char last) {
        std::vector<rt::listening_socket> got = rt::listening_sockets(port);
        std::vector<rt::listening_socket> shown = rt::tcp_table_listeners(table("/proc/net/tcp"), port);
        for (const auto& s : rt::tcp_table_listeners(table("/proc/net/tcp6"), port)) shown.push_back(s);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(same(got[0], shown[0]));
        EXPECT_EQ(got[0].address_len, address_len);
        EXPECT_EQ(got[0].address[0], first);
        EXPECT_EQ(got[0].address[address_len - 1], last);
        EXPECT_EQ(got[0].uid, ::geteuid());
        EXPECT_NE(got[0].inode, 0u);
        EXPECT_EQ(rt::listening_socket_inodes(port), std::vector<uint64_t>{got[0].inode});
    };
    rt::run_for_test([&]() -> task<void> {
        rt::tcp_listener v4 = rt::tcp_listener::listen("127.0.0.1", 0, false);
        const int port = v4.port();
        check(port, 4, 127, 1);
        v4.close();
        EXPECT_TRUE(rt::listening_sockets(port).empty());
        try {
            rt::tcp_listener v6 = rt::tcp_listener::listen("::1", 0, false);
            check(v6.port(), 16, 0, 1);
        } catch (const std::system_error&) {
            // No IPv6 here.
        }
        co_return;
    });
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
        got.push_back((co_await s.read_line()).value_or("?"));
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

// A line read with a bound takes no more than the bound and its line end
// from the stream: a peer that is not trusted yet cannot make us hold more,
// and what follows is still there for the next read.
TEST(RuntimeStreams, ABoundedLineReadsNoFurtherThanItsBound) {
    std::vector<std::string> got;
    bool buffered = true;
    rt::run_for_test([&]() -> task<void> {
        rt::pipe_options po;
        po.out = rt::stdio_mode::pipe;
        auto child = rt::spawn(argv_of({"printf", "ab\ncd\n"}), po);
        rt::stream& s = child.out();
        co_await rt::sleep_ms(200);  // both lines are in the pipe by now
        got.push_back((co_await s.read_line(2)).value_or("?"));
        buffered = s.has_line();
        got.push_back((co_await s.read_line()).value_or("?"));
        co_await child.wait();
    });
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd"}));
    EXPECT_FALSE(buffered);
}

// The bytes a child writes, as its output pipe gives them.
std::string output_of(const std::vector<std::string>& argv) {
    std::string all;
    rt::run_for_test([&]() -> task<void> {
        rt::pipe_options po;
        po.out = rt::stdio_mode::pipe;
        auto child = rt::spawn(argv, po);
        all = co_await child.out().read_all();
        co_await child.wait();
    });
    return all;
}

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST(RuntimeStreams, SplicedBytesArriveWholeAndInOrderWhereverTheyGo) {
    // More than any pipe on the way holds, read partly into a buffer first,
    // then moved: to a file, to a pipe whose reader starts late (the move
    // waits for room, as a blocking write does), and to a file opened for
    // appending, which the kernel refuses (everything is then still to read).
    const auto argv = argv_of({"seq", "1", "600000"});
    const std::string expected = output_of(argv);
    ASSERT_GT(expected.size(), 3u << 20);
    std::string dir = rt::test::temp_dir();
    enum class to { file, slow_pipe, appended_file };
    for (to dest : {to::file, to::slow_pipe, to::appended_file}) {
        SCOPED_TRACE(static_cast<int>(dest));
        std::string path = dir + "/out";
        int fd = -1;
        int ends[2] = {-1, -1};
        std::thread reader;
        std::string via_pipe;
        if (dest == to::slow_pipe) {
            ASSERT_EQ(::pipe(ends), 0);  // blocking, as a shared standard output is
            fd = ends[1];
            reader = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                char buf[4096];
                ssize_t n;
                while ((n = ::read(ends[0], buf, sizeof buf)) > 0) via_pipe.append(buf, n);
            });
        } else {
            int flags = O_WRONLY | O_CREAT | O_TRUNC | (dest == to::appended_file ? O_APPEND : 0);
            fd = ::open(path.c_str(), flags, 0600);
            ASSERT_GE(fd, 0);
        }
        std::string read_part;
        bool refused = false;
        rt::run_for_test([&]() -> task<void> {
            rt::pipe_options po;
            po.out = rt::stdio_mode::pipe;
            auto child = rt::spawn(argv, po);
            std::vector<char> buf(1000);
            size_t n = co_await child.out().read_into(buf);
            read_part.assign(buf.data(), n);
            for (;;) {
                std::optional<size_t> moved = co_await child.out().splice_to(fd, 1 << 20);
                if (!moved) {
                    refused = true;
                    read_part += co_await child.out().read_all();
                    break;
                }
                if (*moved == 0) break;
            }
            co_await child.wait();
        });
        ::close(fd);
        if (reader.joinable()) reader.join();
        if (ends[0] >= 0) ::close(ends[0]);
        EXPECT_EQ(refused, dest == to::appended_file);
        std::string moved = dest == to::slow_pipe ? via_pipe : file_bytes(path);
        EXPECT_TRUE(read_part + moved == expected) << read_part.size() << " + " << moved.size();
        if (dest == to::appended_file) {
            EXPECT_EQ(moved, "");
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(RuntimeStreams, SpliceToAReaderThatWentAwayFailsWithBrokenPipe) {
    auto old = std::signal(SIGPIPE, SIG_IGN);  // as the tool has it
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    int err = 0;
    rt::run_for_test([&]() -> task<void> {
        rt::pipe_options po;
        po.out = rt::stdio_mode::pipe;
        auto child = rt::spawn(argv_of({"seq", "1", "100000"}), po);
        try {
            for (;;) {
                std::optional<size_t> moved = co_await child.out().splice_to(ends[1], 1 << 20);
                if (moved == std::optional<size_t>(0)) break;
            }
        } catch (const std::system_error& e) {
            err = e.code().value();
        }
        child.out().close();
        co_await child.wait();
    });
    ::close(ends[1]);
    std::signal(SIGPIPE, old);
    EXPECT_EQ(err, EPIPE);
}

}  // namespace
