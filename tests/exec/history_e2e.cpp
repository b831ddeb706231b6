// `tavrin history` and `tavrin output`: the runs exec recorded, listed newest
// first and replayed with their recorded status. Most cases read a history
// written here by hand, so the box needs no container: neither command asks
// the engine anything.
#include "exec/box_fixture.h"

#include "store/records.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <chrono>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Words = std::vector<std::string>;

// Whole seconds since the epoch, the unit the entries here use for started_at.
int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Leaving out both texts gives an entry like that of a streamed run, which keeps no output.
HistoryEntry entry(std::string id, std::string command, int32_t code, int64_t started_at,
                   int64_t took_ms, std::string out = {}, std::string err = {}) {
    HistoryEntry e;
    e.id = std::move(id);
    e.command = std::move(command);
    e.exit_code = code;
    e.started_at = started_at;
    e.duration_ms = took_ms;
    e.stdout_text = std::move(out);
    e.stderr_text = std::move(err);
    return e;
}

// Gives each test a temporary home of its own, with a record for one uniquely named box and no
// history until write_history is called. The tool is then run as a separate process against that
// home, so a test sees only its output and exit status.
class History : public ::testing::Test {
protected:
    void SetUp() override {
        box = unique_name("hist");
        // The record is what makes the box known; without it both commands stop with "no such box"
        // before they get to the history.
        save_record(home.path, record_for(box));
    }
    // Oldest first, one JSON line each, as the store keeps them.
    void write_history(const std::vector<HistoryEntry>& oldest_first, std::string extra = {}) {
        // The extra text is added raw after the entries, which lets a test put lines in the file
        // that are not valid entries.
        std::string text;
        for (const auto& e : oldest_first) text += boost::json::serialize(e.to_json()) + "\n";
        spit(home.path + "/history/" + box + ".jsonl", text + extra);
    }
    tool_result tavrin(Words args) { return run_tool(args, {.home = home.path, .timeout_ms = 30000}); }

    temp_dir home;
    std::string box;
};

TEST_F(History, NewestFirstWithALimit) {
    int64_t now = now_secs();
    std::vector<HistoryEntry> runs;
    // Ids run from c100 to c124 with i, so an id in the output tells which run it is. The last two
    // are replaced below by entries with known ages.
    for (int i = 0; i < 25; ++i)
        runs.push_back(entry(std::string("c").append(std::to_string(100 + i)),
                             std::string("cmd ").append(std::to_string(i)), i % 3, now - 10, 5));
    // The ages leave room for a slow start of the tool: this one stays 2d for almost another day,
    // and the 90 seconds of the next stay 1m for 30 more.
    runs[23] = entry("c123", "two days ago", 0, now - 2 * 86400 - 5, 1);
    runs[24] = entry("c124", "echo a  b", 3, now - 90, 1500);
    // The bad line and the blank one come last, where the newest run is expected. Unless they are
    // skipped, the rows and counts below shift.
    write_history(runs, "not json at all\n\n");

    auto r = tavrin({"history", box});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t s = 0, nl; s < r.out.size(); s = nl + 1) {
        nl = r.out.find('\n', s);
        lines.push_back(r.out.substr(s, nl - s));
    }
    // No --limit was given, so this also pins the default of 20.
    ASSERT_EQ(lines.size(), 21u);  // header and 20 rows
    EXPECT_EQ(lines[0].substr(0, 4), "ID  ");
    for (const char* column : {"WHEN", "EXIT", "TOOK", "COMMAND"})
        EXPECT_NE(lines[0].find(column), std::string::npos);
    // Every cell padded to its column, cells two spaces apart.
    EXPECT_EQ(lines[1], "c124  1m    3     1500ms  echo a  b   ");
    // The command column is as wide as this longest command, 12 characters. The row above has 9,
    // so it ends in three spaces, and the double space inside its command is kept.
    EXPECT_EQ(lines[2], "c123  2d    0     1ms     two days ago");
    EXPECT_EQ(lines[3].substr(0, 4), "c122");
    // Twenty rows down from c124 end at 124 - 19 = 105.
    EXPECT_EQ(lines[20].substr(0, 4), "c105");

    // Three spellings of the same number; four newlines are the header and three rows.
    for (const char* three : {"3", "0x3", "0_3"}) {
        r = tavrin({"history", box, "--limit", three});
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << three;
    }

    r = tavrin({"--json", "history", box, "--limit", "2"});
    ASSERT_EQ(r.status, 0);
    auto list = boost::json::parse(r.out).as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(HistoryEntry::from_json(list[0]), runs[24]);
    // Compared as text and not as parsed values, so the list must also print the entry exactly as
    // to_json does.
    EXPECT_EQ(boost::json::serialize(list[1]), boost::json::serialize(runs[23].to_json()));

    // A limit of zero or below is not an error. It gives the same answer as an empty history, and
    // JSON output stays a valid empty list.
    for (const char* none : {"0", "-4"}) {
        r = tavrin({"history", box, "--limit", none});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "no commands recorded for " + box + "\n");
        EXPECT_EQ(tavrin({"--json", "history", box, "--limit", none}).out, "[]\n");
    }
    // Status 2 marks a usage error. 99999999999 is all digits but doesn't fit in 32 bits, so it
    // gets the same message as a word.
    for (const char* bad : {"x", "1.5", "", "99999999999", "3x"}) {
        r = tavrin({"history", box, "--limit", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("bad --limit '" + std::string(bad) + "'"), std::string::npos) << r.err;
    }
}

TEST_F(History, EmptyOrMissingHistory) {
    auto r = tavrin({"history", box});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no commands recorded for " + box + "\n");
    // An empty history is a normal answer for history but a failure for output, which has nothing
    // to replay and ends with status 4.
    r = tavrin({"output", box});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("no command recorded for '" + box + "'"), std::string::npos) << r.err;
    // With no entries at all, the message names the box even though an id was given. The message
    // about the id needs a history that has entries.
    r = tavrin({"output", box, "c1"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("no command recorded for '" + box + "'"), std::string::npos) << r.err;

    // An unknown box ends with status 4, a missing name with the usage status 2.
    for (const char* word : {"history", "output"}) {
        r = tavrin({word, "no-such-box-here"});
        EXPECT_EQ(r.status, 4) << word;
        EXPECT_NE(r.err.find("no such box 'no-such-box-here'"), std::string::npos) << r.err;
        r = tavrin({word});
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_NE(r.err.find("missing box name"), std::string::npos) << r.err;
    }
}

TEST_F(History, OutputReplaysTheRecordedRun) {
    int64_t now = now_secs();
    // Written oldest first, so the last entry, c10, is the newest. The id c7 stands on both sides
    // of c8 to show which of the two is picked.
    write_history({
        entry("c7", "first of two with one id", 1, now - 50, 3, "old\n", ""),
        entry("c8", "failing", 3, now - 40, 3, "hi\n", std::string("warn\xc3\xa9\n")),
        entry("c7", "second of two with one id", 2, now - 30, 3, "new\n", ""),
        entry("c9", "streamed", 6, now - 20, 3),
        entry("c10", "newest", 0, now - 10, 3, "no newline", ""),
    });

    // Without an id the newest run is replayed, byte for byte: no newline is added to a text that
    // lacks one.
    auto r = tavrin({"output", box});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no newline");
    EXPECT_EQ(r.err, "");

    // Each text returns on its own stream and the recorded 3 becomes the exit status of the tool.
    // Words after the id change nothing.
    r = tavrin({"output", box, "c8", "ignored"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_EQ(r.err, "warn\xc3\xa9\n");

    // A streamed run kept no output: nothing but its status.
    r = tavrin({"output", box, "c9"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "");

    // Ids can repeat: the oldest of them is the one shown.
    r = tavrin({"output", box, "c7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "old\n");

    // JSON: the entry itself, status 0 whatever was recorded.
    r = tavrin({"--json", "output", box, "c8"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, boost::json::serialize(
                         entry("c8", "failing", 3, now - 40, 3, "hi\n", "warn\xc3\xa9\n").to_json()) +
                         "\n");
    EXPECT_EQ(r.err, "");

    r = tavrin({"output", box, "c123"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("no command 'c123' in the history"), std::string::npos) << r.err;
    r = tavrin({"output", box, "C8"});  // ids are compared exactly
    EXPECT_EQ(r.status, 4);
}

// The whole road with a real box: exec records, history lists, output replays.
TEST(HistoryOfRealRuns, ExecThenHistoryThenOutput) {
    TAVRIN_REQUIRE_TESTENV();
    live_box b("histrun");
    ASSERT_TRUE(b.made) << b.error;
    temp_dir home;
    // The home is new, so the record has to be written here before the tool can find the box by
    // name.
    save_record(home.path, record_for(b.name));
    auto tavrin = [&](Words args) { return run_tool(args, {.home = home.path}); };

    // One word after the dashes, so a shell runs it and the redirection and the exit take effect.
    // The tool ends with the status of the command.
    ASSERT_EQ(tavrin({"exec", b.name, "--", "printf 'hi\\n'; echo oops >&2; exit 3"}).status, 3);
    ASSERT_EQ(tavrin({"exec", b.name, "--stream", "--", "echo", "streamed"}).status, 0);

    auto r = tavrin({"--json", "history", b.name});
    ASSERT_EQ(r.status, 0) << r.err;
    auto list = boost::json::parse(r.out).as_array();
    ASSERT_EQ(list.size(), 2u);
    auto newest = HistoryEntry::from_json(list[0]);
    auto older = HistoryEntry::from_json(list[1]);
    // The command is kept as its words joined by spaces; the --stream option is not part of it.
    EXPECT_EQ(newest.command, "echo streamed");
    EXPECT_EQ(older.command, "printf 'hi\\n'; echo oops >&2; exit 3");

    r = tavrin({"output", b.name, older.id});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_EQ(r.err, "oops\n");
    // The newest run was streamed, so its status of 0 comes back with no text, although the
    // command did print something.
    r = tavrin({"output", b.name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// A history whose last line was cut off mid-write (no newline): the next
// run's entry starts a line of its own, so `history` lists it and `output`
// replays it; the cut line stays skipped. A whole file gets no blank line.
TEST(HistoryOfRealRuns, AnEntryAfterACutLastLineStartsALineOfItsOwn) {
    TAVRIN_REQUIRE_TESTENV();
    own_box own("histcut");
    ASSERT_TRUE(own.box.made) << own.box.error;
    const live_box& b = own.box;
    auto tavrin = [&](Words args) { return own.tavrin(std::move(args)); };
    const std::string path = own.home.path + "/history/" + b.name + ".jsonl";
    const std::string whole =
        boost::json::serialize(entry("c1", "before", 0, now_secs() - 60, 5, "old\n").to_json()) + "\n";
    // Ends inside a key, with neither a closing brace nor a newline: an entry appended straight
    // after it would join this line and be lost with it.
    const std::string cut = R"({"id":"c2","command":"cut off","exit_code":0,"stdo)";
    spit(path, whole + cut);

    auto r = tavrin({"exec", b.name, "--", "echo", "after"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Repairing the line end is silent; the user of exec sees no warning.
    EXPECT_EQ(r.err, "");
    std::string text = slurp(path);
    // The earlier bytes, the cut piece included, stay as they were, and only a newline is put
    // after them.
    ASSERT_TRUE(text.starts_with(whole + cut + "\n")) << text;

    r = tavrin({"--json", "history", b.name});
    ASSERT_EQ(r.status, 0) << r.err;
    auto list = boost::json::parse(r.out).as_array();
    // Three lines are in the file by now, but the cut one doesn't count as a run.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(HistoryEntry::from_json(list[0]).command, "echo after");
    EXPECT_EQ(HistoryEntry::from_json(list[1]).command, "before");
    r = tavrin({"output", b.name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "after\n");

    // The file now ends in a newline: the next entry follows it directly.
    ASSERT_EQ(tavrin({"exec", b.name, "--", "echo", "again"}).status, 0);
    std::string later = slurp(path);
    EXPECT_EQ(later.find("\n\n"), std::string::npos) << later;
    // Four lines: before, the cut piece, after and again.
    EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), 4);
}

// A hand-edited history with times and statuses at the limits of their
// types: shown and replayed without overflow.
TEST_F(History, TimesAndStatusesAtTheLimits) {
    HistoryEntry oldest{"c1", "old", INT32_MIN, INT64_MIN, INT64_MIN, "a", ""};
    HistoryEntry newest{"c2", "new", INT32_MAX, INT64_MAX, INT64_MAX, "b", ""};
    write_history({oldest, newest});
    auto r = tavrin({"history", box});
    EXPECT_EQ(r.status, 0) << r.err;
    // The age of the oldest entry, now minus INT64_MIN, doesn't fit in 64 bits, so it is held at
    // INT64_MAX seconds, which shows as 106751991167300d.
    EXPECT_NE(r.out.find(std::to_string(INT64_MAX / 86400) + "d"), std::string::npos) << r.out;
    r = tavrin({"output", box, "c1"});
    // The low byte of INT32_MIN is 0, which would read as success, so a negative status has to
    // come out as 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "a");
    r = tavrin({"output", box, "c2"});
    // A status above 255 keeps only its low byte; for INT32_MAX that is 255 too.
    EXPECT_EQ(r.status, INT32_MAX & 255);
}

}  // namespace
}  // namespace tavrin::test
