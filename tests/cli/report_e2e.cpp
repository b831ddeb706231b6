// How the built tool reports what it cannot do: usage failures in text and
// JSON, and readers that go away before the output arrives.
#include <gtest/gtest.h>

#include "support/tool.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace tavrin::test {
namespace {

// The two lines of a usage failure on standard error.
const std::string kNopeLines = "tavrin: unknown command 'nope'\nrun `tavrin help` for usage\n";

TEST(Report, UnknownWordIsAUsageFailure) {
    temp_dir home;
    auto r = run_tool({"nope"}, {.home = home.path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNopeLines);
}

TEST(Report, UsageFailureInJsonModePrintsTheErrorObjectFirst) {
    temp_dir home;
    auto r = run_tool({"--json", "nope"}, {.home = home.path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"usage\",\"message\":\"unknown command 'nope'\"}}\n");
    EXPECT_EQ(r.err, kNopeLines);
}

// Arguments are text: a broken byte sequence arrives as U+FFFD.
TEST(Report, ArgumentsAreDecodedWithReplacement) {
    temp_dir home;
    auto r = run_tool({"--json", "a\xFF" "b"}, {.home = home.path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"usage\",\"message\":\"unknown command 'a\xEF\xBF\xBD" "b'\"}}\n");
}

TEST(Report, VersionForms) {
    temp_dir home;
    for (const char* word : {"version", "--version", "-v"}) {
        auto r = run_tool({word}, {.home = home.path});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "tavrin 0.1.0\n") << word;
        EXPECT_EQ(r.err, "") << word;
    }
    auto r = run_tool({"version", "--json"}, {.home = home.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"name\":\"tavrin\",\"version\":\"0.1.0\",\"cpp\":true}\n");
}

struct broken_run {
    int status = -1;
    std::string other;  // what reached the stream that stayed open
};

// Runs the tool with descriptor `broken` (1 or 2) a pipe whose reader is
// already gone, or not open at all; the other stream is captured.
broken_run run_with_broken(const std::vector<std::string>& args, int broken, bool not_open = false) {
    stream_end end = not_open ? stream_end::not_open : stream_end::reader_gone;
    tool_options o;
    (broken == 1 ? o.out_end : o.err_end) = end;
    tool_result r = run_tool(args, o);
    return {r.status, broken == 1 ? r.err : r.out};
}

// A reader that stops early (a listing piped into `head`) leaves no message
// behind and no failure status.
TEST(Report, ClosedReaderOfOutputEndsQuietly) {
    auto r = run_with_broken({"version"}, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.other, "");
}

// The report of a failure goes on past a stream that is gone, and the
// failure's own status stays.
TEST(Report, FailureReportSurvivesAClosedStream) {
    auto no_out = run_with_broken({"--json", "nope"}, 1);
    EXPECT_EQ(no_out.status, 2);
    EXPECT_EQ(no_out.other, kNopeLines);

    auto no_err = run_with_broken({"--json", "nope"}, 2);
    EXPECT_EQ(no_err.status, 2);
    EXPECT_EQ(no_err.other, "{\"error\":{\"code\":\"usage\",\"message\":\"unknown command 'nope'\"}}\n");
}

// Standard output not open at all: the output is lost, and that is reported
// as a failure rather than written into some other file of the tool.
TEST(Report, StandardOutputNotOpenIsAFailure) {
    auto r = run_with_broken({"version"}, 1, /*not_open=*/true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.other.rfind("tavrin: error error: ", 0), 0u) << r.other;
}

}  // namespace
}  // namespace tavrin::test
