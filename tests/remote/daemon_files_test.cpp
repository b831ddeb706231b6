// The daemon's token and pid files, and its recognition through /proc.
#include "cli/error.h"
#include "remote/daemon_files.h"
#include "store/store_env.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace tavrin {
namespace {

using test::run;
using test::slurp;
using test::spit;

// Checks how a daemon's traces are written and read back: its token, its pid file, its command
// line and the socket it listens on. The fixture tests put a file in the store directory and then
// call the function under test, or the reverse, while the plain tests feed hand-built text in the
// layout of /proc to the parsers, so no daemon has to run. The last test opens a real listener to
// tie the parsed format to the running kernel.
class DaemonFiles : public test::StoreTest {};

TEST_F(DaemonFiles, TokenIsTrimmedCreatedAndNeverInventedWhenNotAsked) {
    const std::string file = at("serve-token");
    try {
        run([] { return serve_token(false); });
        ADD_FAILURE() << "no token must raise";
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 4);
        EXPECT_EQ(e.message, "this server has no tavrin token yet");
    }
    // Asking without permission to create must leave no file behind, not even an empty one.
    EXPECT_FALSE(test::exists(file));

    spit(file, "  hand-made token\t\n");
    // Only the ends are trimmed; the blank inside the token stays.
    EXPECT_EQ(run([] { return serve_token(false); }), "hand-made token");

    // A file of nothing but white space counts as having no token. It is also made world-readable
    // first, so that the 0600 checked below proves the mode is tightened even when the file
    // already exists.
    spit(file, " \n\t");
    ::chmod(file.c_str(), 0644);
    std::string made = run([] { return serve_token(true); });
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(slurp(file), made);
    EXPECT_EQ(test::mode_of(file), 0600u);
    // Permission to create does not mean renewal: a second call returns the token already stored.
    EXPECT_EQ(run([] { return serve_token(true); }), made);
}

TEST_F(DaemonFiles, InfoKeepsItsKeyOrder) {
    // Comparing the serialized text is what makes key order count. The version is joined in by
    // literal concatenation, so the macro has to be a string literal.
    EXPECT_EQ(boost::json::serialize(serve_info(7373, "t")),
              "{\"port\":7373,\"token\":\"t\",\"version\":\"" TAVRIN_VERSION "\"}");
}

TEST_F(DaemonFiles, PidFilesReadAsIntegersOrZero) {
    run([] { return write_serve_pid(7374); });
    EXPECT_EQ(slurp(at("serve-7374.pid")), std::to_string(::getpid()));
    struct Case {
        std::optional<std::string> text;
        int32_t pid;
    };
    // Blanks around the number are allowed and a negative value is passed through, so callers must
    // check the sign. Hexadecimal is not read, and 99999999999 exceeds the 32-bit maximum of
    // 2147483647 and gives 0 instead of a truncated pid. An empty optional means no file, unlike
    // the empty text.
    const std::vector<Case> cases = {
        {"4242\n", 4242}, {" -3 ", -3}, {"abc", 0}, {"", 0}, {"0x10", 0}, {"99999999999", 0}, {std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        // Without this the row that has no file would read the one left by the row before;
        // removing a file that is absent is no error.
        std::filesystem::remove(at("serve-7373.pid"));
        if (c.text) spit(at("serve-7373.pid"), *c.text);
        EXPECT_EQ(run([] { return read_serve_pid(7373); }), c.pid);
    }
}

std::string nul_joined(const std::vector<std::string>& words) {
    std::string r;
    // The terminator is added as a char, because a "\0" literal would append nothing. The last
    // word gets one too, as in /proc/PID/cmdline.
    for (const auto& w : words) r += w + '\0';
    return r;
}

TEST(DaemonCmdline, WholeArgumentsAndThePort) {
    struct Case {
        std::vector<std::string> words;
        bool any_daemon;   // a daemon of port 7373, foreground or background
        bool background;   // a background daemon of port 7373
    };
    // The port must be a whole argument following --port, so --port=7373 and --portal do not
    // match. Without "serve" a command line still passes the wider test but not the background
    // one, which needs both serve and --daemon.
    const std::vector<Case> cases = {
        {{"/usr/bin/tavrin", "serve", "--daemon", "--port", "7373", "--bind", "127.0.0.1"}, true, true},
        {{"/usr/bin/tavrin", "serve", "--port", "7373"}, true, false},
        {{"x", "--daemon", "--port", "7373"}, true, false},
        {{"/usr/bin/tavrin", "serve", "--daemon", "--port", "7374"}, false, false},
        {{"/usr/bin/tavrin", "serve", "--daemon", "--port=7373"}, false, false},
        {{"sh", "serve", "--daemon", "--portal", "7373"}, false, false},
        {{"/usr/bin/tavrin", "version"}, false, false},
    };
    for (const Case& c : cases) {
        std::string cmdline = nul_joined(c.words);
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(daemon_cmdline_of_port(cmdline, 7373), c.any_daemon);
        EXPECT_EQ(serve_cmdline_of_port(cmdline, 7373), c.background);
    }
}

TEST_F(DaemonFiles, NeitherRecogniserTakesThisProcessOrADeadPid) {
    EXPECT_FALSE(run([] { return is_serve_pid(0, 7373); }));
    EXPECT_FALSE(run([] { return is_serve_pid(-5, 7373); }));
    // This process is alive, yet it must be refused: existing is not enough to be taken for the
    // daemon.
    EXPECT_FALSE(run([] { return is_serve_pid(::getpid(), 7373); }));
}

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// Only the local address, the state and the uid vary between rows. State 0A is a listening socket
// and 01 an established connection.
std::string row(const std::string& local, const std::string& state, unsigned uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

TEST(LoopbackListener, OwnerOfTheListenerThatLoopbackReaches) {
    // 7373 is 1CCD; 127.0.0.1 prints as 0100007F on a little-endian machine.
    const std::string loop4 = "0100007F:1CCD", any4 = "00000000:1CCD", other4 = "0A00000A:1CCD";
    const std::string any6 = "00000000000000000000000000000000:1CCD";
    // The kernel prints an IPv6 address as four 32-bit groups in machine order, so the ffff of a
    // mapped address appears as FFFF0000 and the final 1 of ::1 as 01000000.
    const std::string mapped6 = "0000000000000000FFFF00000100007F:1CCD";
    const std::string loop6 = "00000000000000000000000001000000:1CCD";
    struct Case {
        std::string name, tcp, tcp6;
        bool owned;
    };
    const std::vector<Case> cases = {
        {"ours on loopback", row(loop4, "0A", 1000), "", true},
        {"ours on any", row(any4, "0A", 1000), "", true},
        {"another user's", row(loop4, "0A", 0), "", false},
        {"ours beside another's on IPv6 any", row(loop4, "0A", 1000), row(any6, "0A", 0), false},
        {"IPv6 any, ours", "", row(any6, "0A", 1000), true},
        {"IPv4-mapped loopback, another's", "", row(mapped6, "0A", 0), false},
        {"another's on an address loopback never reaches", row(loop4, "0A", 1000) + row(other4, "0A", 0),
         row(loop6, "0A", 0), true},
        {"only a connection, no listener", row(loop4, "01", 1000), "", false},
        {"another port", row("0100007F:1CCE", "0A", 1000), "", false},
        {"nothing", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loopback_listener_owned(kHeader + c.tcp, kHeader6 + c.tcp6, 7373, 1000), c.owned);
    }
}

TEST_F(DaemonFiles, ALiveListenerOfOursIsRecognised) {
    rt::run_for_test([]() -> rt::task<void> {
        // Port 0 lets the kernel choose a free port, so the test cannot clash with a running
        // daemon.
        rt::tcp_listener l = rt::tcp_listener::listen("127.0.0.1", 0, false);
        EXPECT_TRUE(co_await loopback_listener_is_ours(l.port()));
        // The number is kept before closing, so that the second check asks about the same port
        // once its listener has gone.
        int port = l.port();
        l.close();
        EXPECT_FALSE(co_await loopback_listener_is_ours(port));
    });
}

}  // namespace
}  // namespace tavrin
