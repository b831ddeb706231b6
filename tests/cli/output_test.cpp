/*
 * Checks what the command line prints: colours, tables, padding, ages, JSON, prompts and failure
 * reports. Code that writes to a descriptor runs while that descriptor is swapped for a file, a
 * pipe or a pseudo-terminal, so it meets a real terminal or none and its exact bytes can be
 * compared. Prompts answered on a terminal and failure reports run in a forked child, and the
 * parent judges them by exit status and collected output. Guards restore NO_COLOR and json_mode,
 * which the whole process shares, when a test's scope ends.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// Puts `replacement` on descriptor `fd` until destruction.
struct fd_swap {
    int fd, saved;
    // The original is duplicated before dup2 overwrites it, since it would otherwise be lost.
    // `replacement` still belongs to the caller, who closes it.
    fd_swap(int fd_, int replacement) : fd(fd_), saved(::dup(fd_)) { ::dup2(replacement, fd); }
    ~fd_swap() {
        ::dup2(saved, fd);
        ::close(saved);
    }
};

// Everything written to `fd` while `body` runs.
std::string capture(int fd, const std::function<void()>& body) {
    // mkstemp fills in the X's in place, so this must be a writable array. The name is removed at
    // once, and the file lives on until its last descriptor closes. Unlike a pipe, it needs no
    // reader while `body` runs.
    char path[] = "/tmp/tavrin-capture-XXXXXX";
    int file = ::mkstemp(path);
    ::unlink(path);
    {
        // The inner scope puts `fd` back before the file is read.
        fd_swap swap(fd, file);
        body();
    }
    std::string got;
    // The swapped descriptor shares its offset with `file`, which therefore stands at the end of
    // what was written. Without the rewind the loop would read nothing.
    char buf[4096];
    ::lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(file);
    return got;
}

// A pseudo-terminal: `slave` is a terminal descriptor, `master` its other end.
struct pty {
    int master = -1, slave = -1;
    pty() {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        // If a step fails, `slave` stays negative, and users of this type test for that. The other
        // end can be opened only after it has been granted and unlocked.
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~pty() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

// Sets or clears an environment variable until destruction.
struct env_var {
    std::string name;
    // Empty when the variable was not set, which differs from being set to an empty string; the
    // destructor needs to know which one to restore.
    std::optional<std::string> saved;
    env_var(const char* n, const char* value) : name(n) {
        // Copied before the change below, because setenv may invalidate the pointer that getenv
        // returned.
        if (const char* v = std::getenv(n)) saved = v;
        if (value)
            ::setenv(n, value, 1);
        else
            ::unsetenv(n);
    }
    ~env_var() {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(Paint, PlainWithoutTerminalOrWithNoColor) {
    // Null clears the variable, so only the kind of descriptor 1 decides about colour.
    env_var no_color("NO_COLOR", nullptr);
    char path[] = "/tmp/tavrin-paint-XXXXXX";
    int file = ::mkstemp(path);
    ::unlink(path);
    std::string to_file;
    {
        fd_swap swap(1, file);
        to_file = paint("1", "x");
    }
    ::close(file);
    EXPECT_EQ(to_file, "x");

    pty term;
    ASSERT_GE(term.slave, 0);
    // Results are kept here and compared after the swap ends, so that googletest's own messages do
    // not go to the pseudo-terminal.
    std::string coloured, empty_no_color, table;
    {
        fd_swap swap(1, term.slave);
        coloured = paint("32", "ok");
        // Declared after the swap and after the first call, so the coloured result is taken while
        // the variable is still unset.
        env_var set_empty("NO_COLOR", "");  // any value counts, the empty one too
        empty_no_color = paint("32", "ok");
        table = render_table({"a"}, {{"b"}});
    }
    EXPECT_EQ(coloured, "\x1b[32mok\x1b[0m");
    EXPECT_EQ(empty_no_color, "ok");
    EXPECT_EQ(table, "a\nb\n");
}

TEST(RenderTable, BoldHeadersIncludePaddingOnATerminal) {
    env_var no_color("NO_COLOR", nullptr);
    pty term;
    ASSERT_GE(term.slave, 0);
    std::string table;
    {
        fd_swap swap(1, term.slave);
        // "development" makes the first column 11 wide, so "name" gets 7 spaces inside the bold
        // sequence. The two-space gap between columns stays outside it. Cells of the last column
        // are padded as well: "up" gets 3 spaces.
        table = render_table({"name", "state"}, {{"development", "up"}});
    }
    EXPECT_EQ(table,
              "\x1b[1mname       \x1b[0m  \x1b[1mstate\x1b[0m\n"
              "development  up   \n");
}

TEST(RenderTable, WidthsInUtf16UnitsAndShortRows) {
    env_var no_color("NO_COLOR", "1");
    // Cells shorter than their headers: every column exactly as wide as its header.
    EXPECT_EQ(render_table({"NAME", "STATE"}, {{"a", "b"}}), "NAME  STATE\na     b    \n");
    // One character outside the BMP counts two units, "é" one.
    EXPECT_EQ(render_table({"x", "y"}, {{"\xF0\x9F\x98\x80", "\xC3\xA9"}}),
              "x   y\n\xF0\x9F\x98\x80  \xC3\xA9\n");
    // A short row ends after its last cell; an empty row is an empty line;
    // cells past the headers do not exist.
    EXPECT_EQ(render_table({"a", "b"}, {{"1"}, {}, {"1", "2", "3"}}), "a  b\n1\n\n1  2\n");
    // Without rows the header line is still printed.
    EXPECT_EQ(render_table({"only"}, {}), "only\n");
}

TEST(PadRight, CountsUtf16UnitsAndNeverCuts) {
    EXPECT_EQ(pad_right("ab", 4), "ab  ");
    EXPECT_EQ(pad_right("abcdef", 3), "abcdef");
    // Four bytes but two UTF-16 units, so width 3 leaves one space. The next character has three
    // bytes and one unit.
    EXPECT_EQ(pad_right("\xF0\x9F\x98\x80", 3), "\xF0\x9F\x98\x80 ");
    EXPECT_EQ(pad_right("\xE2\x82\xAC", 2), "\xE2\x82\xAC ");
    EXPECT_EQ(pad_right("", 2), "  ");
}

TEST(Pad2, TwoDigits) {
    EXPECT_EQ(pad2(0), "00");
    EXPECT_EQ(pad2(7), "07");
    EXPECT_EQ(pad2(10), "10");
    EXPECT_EQ(pad2(42), "42");
}

TEST(TruncateUtf8, CountsBytesAndCutsAtWholeCharacters) {
    std::string forty_two_byte;
    for (int i = 0; i < 40; ++i) forty_two_byte += "\xC3\xA9";
    EXPECT_EQ(truncate_utf8(forty_two_byte, 60), forty_two_byte.substr(0, 60));
    // Byte 61 is the first half of the 31st character, so the cut falls back to 60.
    EXPECT_EQ(truncate_utf8(forty_two_byte, 61), forty_two_byte.substr(0, 60));
    EXPECT_EQ(truncate_utf8(forty_two_byte, 80), forty_two_byte);
    EXPECT_EQ(truncate_utf8("abc", 3), "abc");
    EXPECT_EQ(truncate_utf8("abc", 0), "");
    // Never half of a four-byte character or of a three-byte one.
    EXPECT_EQ(truncate_utf8("a\xF0\x9F\x98\x80" "b", 4), "a");
    // One byte and four bytes fill the limit exactly, so the whole character stays.
    EXPECT_EQ(truncate_utf8("a\xF0\x9F\x98\x80" "b", 5), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_utf8("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");
}

TEST(FormatAge, OneUnitFloor) {
    // The largest unit that fits is used and the remainder dropped: 86399 seconds are 23h, not 1d.
    // Negative ages count as zero.
    const std::pair<int64_t, const char*> rows[] = {
        {-5, "0s"}, {0, "0s"},      {45, "45s"},   {59, "59s"},     {60, "1m"},  {300, "5m"},
        {3599, "59m"}, {3600, "1h"}, {10800, "3h"}, {86399, "23h"}, {86400, "1d"}, {172800, "2d"}};
    for (const auto& [s, want] : rows) EXPECT_EQ(format_age(s), want) << s;
}

TEST(FormatDuration, CompoundWithoutZeroParts) {
    // From one day on the seconds are dropped: 90061 is 1d1h1m and 86401 just 1d, while 3661 keeps
    // its last second.
    const std::pair<int64_t, const char*> rows[] = {
        {-1, "0s"},      {0, "0s"},      {59, "59s"},  {90, "1m30s"}, {3600, "1h"},
        {3661, "1h1m1s"}, {86400, "1d"}, {90061, "1d1h1m"}, {172800, "2d"}, {86401, "1d"}};
    for (const auto& [s, want] : rows) EXPECT_EQ(format_duration(s), want) << s;
}

TEST(FailureKind, StatusTable) {
    // Statuses without a kind of their own, here 1, 125 and 127, fall back to "error".
    const std::pair<int, const char*> rows[] = {{2, "usage"},       {4, "not_found"}, {75, "retryable"},
                                                {124, "timeout"},   {130, "interrupted"}, {1, "error"},
                                                {125, "error"},     {127, "error"}};
    for (const auto& [code, want] : rows) EXPECT_EQ(failure_kind(code), want) << code;
}

// Declare it before the first write to json_mode, because it saves the value at construction.
struct JsonModeGuard {
    bool saved = json_mode;
    ~JsonModeGuard() { json_mode = saved; }
};

TEST(JsonOnly, CompactInInsertionOrderOnlyInJsonMode) {
    JsonModeGuard guard;
    boost::json::object doc;
    // The keys are not in alphabetical order, so sorted output would fail the comparison.
    doc["zeta"] = 1;
    doc["alpha"] = "x y";
    doc["mid"] = boost::json::object{{"b", true}, {"a", nullptr}};
    // Starts as true, so the false below must come from json_only.
    bool printed = true;

    json_mode = false;
    std::string off = capture(1, [&] { rt::run_for_test([&]() -> rt::task<void> { printed = co_await json_only(doc); }); });
    EXPECT_FALSE(printed);
    EXPECT_EQ(off, "");

    json_mode = true;
    std::string on = capture(1, [&] { rt::run_for_test([&]() -> rt::task<void> { printed = co_await json_only(doc); }); });
    EXPECT_TRUE(printed);
    EXPECT_EQ(on, "{\"zeta\":1,\"alpha\":\"x y\",\"mid\":{\"b\":true,\"a\":null}}\n");
}

TEST(JsonOnly, BrokenUtf8InAStringStillGivesValidJson) {
    JsonModeGuard guard;
    json_mode = true;
    boost::json::object doc;
    // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The literal
    // is split because "b" would otherwise be read as part of the hex escape.
    doc["out"] = std::string("a\xFF" "b");
    std::string got = capture(1, [&] { rt::run_for_test([&]() -> rt::task<void> { co_await json_only(doc); }); });
    EXPECT_EQ(got, "{\"out\":\"a\xEF\xBF\xBD" "b\"}\n");
    EXPECT_NO_THROW(boost::json::parse(got));
}

TEST(Lines, LineEline) {
    std::string out_text, err_text;
    // The captures are nested, one for each stream, so text sent to the wrong stream shows up in
    // the other string. line and eline add a newline; out and eout do not.
    err_text = capture(2, [&] {
        out_text = capture(1, [&] {
            rt::run_for_test([]() -> rt::task<void> {
                co_await line("one");
                co_await out("two");
                co_await eline("three");
                co_await eout("four");
            });
        });
    });
    EXPECT_EQ(out_text, "one\ntwo");
    EXPECT_EQ(err_text, "three\nfour");
}

// A reader that went away is told apart from other write failures: only the
// first ends a run quietly.
TEST(Lines, ClosedReaderRaisesStreamClosedOtherFailuresDoNot) {
    // With the signal ignored, writing to a pipe without a reader returns an error instead of
    // killing the test process.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    std::string kind;
    {
        fd_swap swap(1, p[1]);
        try {
            rt::run_for_test([]() -> rt::task<void> { co_await line("lost"); });
            kind = "none";
        } catch (const StreamClosed&) {
            // The specific handler has to come before the catch-all, which would otherwise take
            // this exception too.
            kind = "closed";
        } catch (...) {
            kind = "other";
        }
    }
    ::close(p[1]);
    EXPECT_EQ(kind, "closed");

    // Writing to a read-only descriptor fails as well, but with EBADF and not with the EPIPE of a
    // closed reader.
    int read_only = ::open("/dev/null", O_RDONLY);
    {
        fd_swap swap(2, read_only);
        try {
            rt::run_for_test([]() -> rt::task<void> { co_await eline("lost"); });
            kind = "none";
        } catch (const StreamClosed&) {
            kind = "closed";
        } catch (...) {
            kind = "other";
        }
    }
    ::close(read_only);
    EXPECT_EQ(kind, "other");
    std::signal(SIGPIPE, old);
}

TEST(Confirm, FalseAtOnceWithoutATerminal) {
    // Standard input holds a yes that must stay unread.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "yes\n", 4), 4);
    ::close(p[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    // Starts as true so that the expected false must come from confirm.
    bool answer = true;
    {
        fd_swap in(0, p[0]);
        fd_swap o(1, devnull);
        rt::run_for_test([&]() -> rt::task<void> { answer = co_await confirm("Remove?"); });
    }
    ::close(devnull);
    EXPECT_FALSE(answer);
    char buf[8];
    // Descriptor 0 was a duplicate of this same pipe end, so anything confirm had read would be
    // missing now.
    EXPECT_EQ(::read(p[0], buf, sizeof buf), 4) << "confirm read standard input";
    ::close(p[0]);
}

// Runs confirm in a child whose standard output is a terminal and whose
// standard input holds `input`; answers 1 for yes, 0 for no, and the prompt.
std::pair<int, std::string> confirm_on_terminal(const std::string& input) {
    pty term;
    int p[2];
    // No row expects -1, so a failed setup fails the test.
    if (term.slave < 0 || ::pipe(p) != 0) return {-1, ""};
    // Text still in stdio buffers would be copied into the child and could be written twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    // The child closes its copy of the write end; while it held one, input without a newline would
    // never come to an end. It leaves through _exit, so the test runner's cleanup does not run
    // twice. Status 3 marks an exception, apart from the answers 1 and 0.
    if (pid == 0) {
        ::dup2(p[0], 0);
        ::dup2(term.slave, 1);
        ::close(p[1]);
        bool answer = false;
        try {
            rt::run_for_test([&]() -> rt::task<void> { answer = co_await confirm("Remove dev?"); });
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(answer ? 1 : 0);
    }
    ::close(p[0]);
    if (!input.empty()) (void)!::write(p[1], input.data(), input.size());
    ::close(p[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string prompt;
    // The parent still holds the slave open, so a blocking read would wait for ever once the
    // prompt is drained. In non-blocking mode the read fails instead and ends the loop.
    char buf[256];
    ::fcntl(term.master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(term.master, buf, sizeof buf)) > 0;) prompt.append(buf, static_cast<size_t>(n));
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, prompt};
}

TEST(Confirm, AnswersOnATerminal) {
    // Surrounding blanks and letter case do not matter, and the newline may be missing. Everything
    // but y and yes is a no, including an empty line and the end of input.
    const std::pair<const char*, int> rows[] = {
        {"y\n", 1}, {"YES\n", 1}, {"  Yes \t\r\n", 1}, {"yes", 1},
        {"yep\n", 0}, {"\n", 0}, {"n\n", 0}, {"", 0}};
    for (const auto& [input, want] : rows) {
        auto [got, prompt] = confirm_on_terminal(input);
        EXPECT_EQ(got, want) << "input '" << input << "'";
        EXPECT_EQ(prompt, "Remove dev? [y/N] ");
    }
}

struct child_report {
    // Stays -1 if the pipes could not be made, and is also -1 when a signal ended the child.
    int status = -1;
    std::string out, err;
};

// Runs report_failure in a child (it ends the process) with JSON output on or
// off; `stdout_gone` gives it a standard output whose reader has gone away.
child_report report_in_child(int code, const std::string& message, bool json, bool stdout_gone = false) {
    int o[2], e[2];
    if (::pipe(o) != 0 || ::pipe(e) != 0) return {};
    // Closed before the fork, so that neither process holds a reader and the child's write fails.
    if (stdout_gone) ::close(o[0]);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_IGN);
        ::dup2(o[1], 1);
        ::dup2(e[1], 2);
        // Changes only the child's copy of the variable; the parent's mode needs no restoring.
        json_mode = json;
        try {
            rt::run_for_test([&]() -> rt::task<void> { co_await report_failure(code, message); });
        } catch (...) {
        }
        ::_exit(99);  // report_failure must not return
    }
    ::close(o[1]);
    ::close(e[1]);
    // The parent's write ends must be closed by now, or the loops below would never see the end of
    // the output.
    child_report r;
    char buf[4096];
    if (!stdout_gone) {
        for (ssize_t n; (n = ::read(o[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
        ::close(o[0]);
    }
    for (ssize_t n; (n = ::read(e[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
    ::close(e[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(ReportFailure, JsonObjectThenErrorLineThenStatus) {
    auto r = report_in_child(124, "exec timed out after 5s", true);
    EXPECT_EQ(r.status, 124);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"timeout\",\"message\":\"exec timed out after 5s\"}}\n");
    EXPECT_EQ(r.err, "tavrin: error timeout: exec timed out after 5s\n");
}

TEST(ReportFailure, TextModeAndKindsOutsideTheTable) {
    // 125 has no kind of its own, so the line reads "error error". Quotes in the message stay as
    // they are in text mode.
    auto r = report_in_child(125, "box \"x\" failed", false);
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrin: error error: box \"x\" failed\n");
    auto nf = report_in_child(4, "no box named dev", true);
    EXPECT_EQ(nf.status, 4);
    EXPECT_EQ(nf.out, "{\"error\":{\"code\":\"not_found\",\"message\":\"no box named dev\"}}\n");
}

// A closed standard output changes nothing of the outcome: the error line
// still goes out and the status is the failure's.
TEST(ReportFailure, ClosedStandardOutputKeepsTheOutcome) {
    // The JSON object cannot be written here, yet the status stays 75 and does not turn into that
    // of a write error.
    auto r = report_in_child(75, "pull failed", true, /*stdout_gone=*/true);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "tavrin: error retryable: pull failed\n");
}

// A word typed by the user can never drive the terminal through a message.
TEST(TerminalSafe, ControlCharactersAreEscaped) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain 'box' ✓", "plain 'box' ✓"},
        {"\x1b[31mred\x1b[0m", "\\e[31mred\\e[0m"},
        {std::string("a\0b\x07\x7f\n\t", 7), "a\\x00b\\x07\\x7f\\x0a\\x09"},
        {"\xc2\x9b" "2J", "\\u009b2J"},  // the one-byte CSI of C1
        {"\xc2\xa0", "\xc2\xa0"},      // no-break space is text
        {"\xff\xfe", "\ufffd\ufffd"},
    };
    for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.want) << c.in;
}

// Times from hand-edited records saturate instead of overflowing.
TEST(SecondsSince, SaturatesAtTheLimits) {
    constexpr int64_t min = INT64_MIN, max = INT64_MAX;
    EXPECT_EQ(seconds_since(100, 40), 60);
    // The true difference would be 100 + 2^63, above the maximum, so the result stops there. The
    // next line hits the lower limit in the same way.
    EXPECT_EQ(seconds_since(100, min), max);
    EXPECT_EQ(seconds_since(-100, max), min);
    EXPECT_EQ(format_age(seconds_since(1700000000, min)), std::to_string(max / 86400) + "d");
    // A time in the future gives a negative age, which prints as zero.
    EXPECT_EQ(format_age(seconds_since(1700000000, max)), "0s");
}

TEST(ExitStatusOf, SignalsAndHandEditedStatuses) {
    EXPECT_EQ(rt::exit_status_of(0), 0);
    EXPECT_EQ(rt::exit_status_of(7), 7);
    // A negative value is a signal number and maps to 128 plus that number: 128 + 15 = 143. The
    // result stops at 255, so -128 does not become 256.
    EXPECT_EQ(rt::exit_status_of(-15), 143);
    EXPECT_EQ(rt::exit_status_of(-127), 255);
    EXPECT_EQ(rt::exit_status_of(-128), 255);
    // INT_MIN has no positive counterpart in an int, so it cannot simply be negated.
    EXPECT_EQ(rt::exit_status_of(INT_MIN), 255);
}

}  // namespace
}  // namespace tavrin
