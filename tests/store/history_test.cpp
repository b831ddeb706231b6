/*
 * Checks the per-box command history, one JSON line per entry in history/dev.jsonl, which
 * record_history and record_exec append to and read_history returns newest first. Most tests seed
 * the file with spit or record through the store, then compare the bytes on disk and the entries
 * read back. The store keeps two views apart: the file may hold up to 400 lines, while readers see
 * only the last 200. Other tests cover file modes, links, failures that may warn but not throw,
 * and how record_exec fills and cuts an entry.
 */
#include "store/history.h"

#include "store/boxes_store.h"

#include "store/state_dir.h"
#include "store/store_env.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

namespace {

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

// The id, command and numbers all follow from n, so entries can be told apart and compared whole:
// entry(5) has id c5, command "cmd 5" and the numbers 5, 1005 and 5, with both output texts empty.
HistoryEntry entry(int n) {
    std::string digits = std::to_string(n);
    return HistoryEntry{std::string("c").append(digits), std::string("cmd ").append(digits), n, 1000 + n, n, "", ""};
}

// Goes through the entry's own to_json, so comparing with it checks which lines are in the file
// and in what order, not how the JSON keys are spelled.
std::string line_of(const HistoryEntry& e) { return boost::json::serialize(e.to_json()) + "\n"; }

// A final newline adds no empty element, because the loop ends once start reaches the size. Blank
// lines inside the text do come out as empty strings, so a count of the result also shows blank
// lines left in the file.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // On an unfinished last line nl is npos, and the length reaches far past the end; substr
        // clamps it, so the rest of the text is returned.
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

class StoreHistory : public StoreTest {
protected:
    std::string file() { return at("history/dev.jsonl"); }
    std::vector<std::string> ids(int limit) {
        std::vector<std::string> out;
        for (auto& e : run([&] { return read_history("dev", limit); })) out.push_back(e.id);
        return out;
    }
};

TEST_F(StoreHistory, FirstRecordCreatesTheFolderAndOneLine) {
    run([] { return record_history("dev", entry(1)); });
    EXPECT_EQ(slurp(file()), line_of(entry(1)));
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(at("history")), 0755u);
    // Command output can hold secret values.
    EXPECT_EQ(mode_of(file()), 0600u);
    auto read = run([] { return read_history("dev", 20); });
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], entry(1));
}

TEST_F(StoreHistory, NewestFirstUpToTheLimit) {
    for (int i = 1; i <= 5; ++i) run([i] { return record_history("dev", entry(i)); });
    EXPECT_EQ(ids(3), (std::vector<std::string>{"c5", "c4", "c3"}));
    EXPECT_EQ(ids(100), (std::vector<std::string>{"c5", "c4", "c3", "c2", "c1"}));
    // Zero and negative limits give nothing; neither means "no limit".
    EXPECT_TRUE(ids(0).empty());
    EXPECT_TRUE(ids(-1).empty());
    EXPECT_TRUE(run([] { return read_history("other", 20); }).empty());
    EXPECT_TRUE(run([] { return read_history("../dev", 20); }).empty());
}

TEST_F(StoreHistory, AppendsUpToFourHundredThenKeepsTheNewestTwoHundred) {
    std::string text;
    // Seeds one line short of 400, so the next record is the last one that only appends.
    for (int i = 1; i <= 399; ++i) text += line_of(entry(i));
    spit(file(), text);
    run([] { return record_history("dev", entry(400)); });
    EXPECT_EQ(slurp(file()), text + line_of(entry(400)));  // appended, nothing rewritten
    // Readers take the last 200 lines only.
    auto read = run([] { return read_history("dev", 1000); });
    // The file holds 400 lines and the limit is 1000, yet c201 to c400 come back: a large limit
    // does not lift the cap of 200.
    ASSERT_EQ(read.size(), 200u);
    EXPECT_EQ(read.front().id, "c400");
    EXPECT_EQ(read.back().id, "c201");

    run([] { return record_history("dev", entry(401)); });
    auto lines = lines_of(slurp(file()));
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front() + "\n", line_of(entry(202)));
    EXPECT_EQ(lines.back() + "\n", line_of(entry(401)));
    EXPECT_EQ(ids(1), std::vector<std::string>{"c401"});
}

TEST_F(StoreHistory, BlankLinesAndCarriageReturnsAreSkippedGarbageStaysAndCounts) {
    // The substr drops the entry's newline so that a carriage return can go before it. The lines
    // are then: empty, c1, spaces only, garbage, and c2 behind a tab.
    std::string text = "\n" + line_of(entry(1)).substr(0, line_of(entry(1)).size() - 1) +
                       "\r\n   \r\nnot json at all\n\t" + line_of(entry(2));
    spit(file(), text);
    EXPECT_EQ(ids(10), (std::vector<std::string>{"c2", "c1"}));  // garbage skipped when reading

    // An append leaves what is there as it is.
    run([] { return record_history("dev", entry(3)); });
    EXPECT_EQ(slurp(file()), text + line_of(entry(3)));
    EXPECT_EQ(ids(10), (std::vector<std::string>{"c3", "c2", "c1"}));

    // The garbage line counts among the 200 that readers take, blank lines do not.
    std::string full;
    for (int i = 1; i <= 199; ++i) full += line_of(entry(i)) + (i == 1 ? "garbage\n\n" : "");
    spit(file(), full);
    // 199 entries and the garbage make exactly 200 counted lines, so all the entries are read. If
    // the empty line counted too, c1 would fall out and leave 198.
    EXPECT_EQ(run([] { return read_history("dev", 1000); }).size(), 199u);
    run([] { return record_history("dev", entry(500)); });
    // With c500 there are 201 counted lines and c1 drops out. The garbage, c2 to c199 and c500
    // remain, again 199 entries; if garbage did not count, there would be 200.
    EXPECT_EQ(run([] { return read_history("dev", 1000); }).size(), 199u);

    // A compaction writes the kept lines trimmed, without the blank ones.
    std::string many = "\n\n";
    for (int i = 1; i <= 400; ++i) many += line_of(entry(i)).substr(0, line_of(entry(i)).size() - 1) + " \r\n\n";
    spit(file(), many);
    run([] { return record_history("dev", entry(401)); });
    auto lines = lines_of(slurp(file()));
    ASSERT_EQ(lines.size(), 200u);
    // The seeded line for 202 ended in a space and a carriage return, so a match with the plain
    // line shows the trimming.
    EXPECT_EQ(lines.front() + "\n", line_of(entry(202)));
}

TEST_F(StoreHistory, WhatIsInTheFileIsNeverOverwritten) {
    // Lines that are not text stay; the new entry goes after them, and
    // readers skip what they cannot decode.
    const std::string broken = line_of(entry(1)) + "\xFF\xFE broken\n";
    spit(file(), broken);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(run([] { return record_history("dev", entry(2)); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(slurp(file()), broken + line_of(entry(2)));
    EXPECT_EQ(ids(10), (std::vector<std::string>{"c2", "c1"}));

    // A folder in the file's place is not a history: one warning line, and
    // the folder stays.
    fs::remove(file());
    fs::create_directories(file());
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(run([] { return record_history("dev", entry(2)); }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(file()), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(StoreHistory, AppendsNeverFollowASymbolicLink) {
    fs::create_directories(at("history"));
    std::string target = tmp.path + "/elsewhere";
    spit(target, "theirs\n");
    fs::create_symlink(target, file());
    testing::internal::CaptureStderr();
    run([] { return record_history("dev", entry(1)); });
    std::string err = testing::internal::GetCapturedStderr();
    // An append through the link would have added an entry to a file outside the state directory.
    EXPECT_EQ(slurp(target), "theirs\n");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The mode of what the store writes, under the file-creation masks users
// have: new files honour the mask, rewrites never widen a file.
TEST_F(StoreHistory, ModesFollowTheMaskAndNeverWiden) {
    struct Case {
        mode_t mask;
        unsigned home, history, record;
    };
    // The box record gets 0666 less the mask: 0644 under 022, 0600 under 077 and 0640 under 027.
    // The state directory and the history file have fixed modes that none of these masks changes.
    for (Case c : {Case{022, 0700, 0600, 0644}, Case{077, 0700, 0600, 0600}, Case{027, 0700, 0600, 0640}}) {
        SCOPED_TRACE(c.mask);
        // Each case has to create its files anew, since an existing file would keep the mode from
        // the case before.
        fs::remove_all(home);
        // The mask belongs to the whole process, so the old one is put back before the checks.
        mode_t old = ::umask(c.mask);
        run([] { return record_history("dev", entry(1)); });
        run([] { return save_box(new_box_config("dev", "t", "img")); });
        ::umask(old);
        EXPECT_EQ(mode_of(home), c.home);
        EXPECT_EQ(mode_of(file()), c.history);
        EXPECT_EQ(mode_of(box_config_path("dev")), c.record);
    }
    // A chmod by the user stays through later writes; a wider history file
    // is narrowed.
    fs::permissions(box_config_path("dev"), fs::perms(0600));
    fs::permissions(file(), fs::perms(0644));
    run([] { return update_box("dev", [](BoxConfig& b) { b.shell = "sh"; }); });
    run([] { return record_history("dev", entry(2)); });
    EXPECT_EQ(mode_of(box_config_path("dev")), 0600u);
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(StoreHistory, FailuresToStoreWarnOnceAndNeverRaise) {
    // A regular file at the state directory's path means that nothing below it can be created, so
    // each write fails.
    spit(home, "a file where the state directory should be");
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(run([] { return record_history("dev", entry(1)); }));
    EXPECT_NO_THROW(run([] { return record_exec("dev", {"ls"}, 0, 1, 2, "", ""); }));
    std::string err = testing::internal::GetCapturedStderr();
    // Two failed calls give two lines: each call warns once for itself, whatever was printed
    // before.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(err.find("tavrin: warning: could not write history file"), 0u) << err;
    EXPECT_TRUE(run([] { return read_history("dev", 5); }).empty());
    // Runs after the capture has ended, so only the lack of an exception is checked here, not what
    // is printed.
    EXPECT_NO_THROW(run([] { return record_history("Bad/Name", entry(1)); }));
}

TEST_F(StoreHistory, RecordExecBuildsTheEntry) {
    // Longer than the 65536 bytes kept of an output, so the entry must hold a cut copy.
    std::string big(70000, 'x');
    int64_t before = rt::now_millis();
    run([&] { return record_exec("dev", {"echo", "a b", "c"}, 7, 1700000000, 1234, big, "err"); });
    int64_t after = rt::now_millis();
    run([] { return record_exec("dev", {"vim"}, 0, 1700000001, 5, "", ""); });

    auto read = run([] { return read_history("dev", 10); });
    ASSERT_EQ(read.size(), 2u);
    // Newest first puts the "vim" entry at 0 and this one at 1. Its command is the arguments
    // joined by single spaces without quotes, so "a b" can no longer be told from two arguments.
    const auto& e = read[1];
    EXPECT_EQ(e.command, "echo a b c");
    EXPECT_EQ(e.exit_code, 7);
    EXPECT_EQ(e.started_at, 1700000000);
    EXPECT_EQ(e.duration_ms, 1234);
    EXPECT_EQ(e.stdout_text, std::string(65536, 'x'));
    EXPECT_EQ(e.stderr_text, "err");
    ASSERT_GE(e.id.size(), 2u);
    EXPECT_EQ(e.id[0], 'c');
    int64_t n = std::stoll(e.id.substr(1));
    EXPECT_EQ(std::to_string(n), e.id.substr(1));  // no leading zeros
    // The id is "c" and the clock's milliseconds modulo 100000, so a time ending in 00042 gives
    // c42. The exact millisecond is unknown, so each one between before and after is tried; this
    // also works when the remainder wraps to 0 in between.
    bool in_window = false;
    for (int64_t t = before; t <= after; ++t) in_window |= (t % 100000 == n);
    EXPECT_TRUE(in_window) << e.id;

    EXPECT_EQ(read[0].command, "vim");
    EXPECT_EQ(read[0].stdout_text, "");
}

TEST_F(StoreHistory, CutsOutputAtAWholeCharacter) {
    // In UTF-8 é takes two bytes, 65537 in all. A cut at 65536 would keep only its first half, so
    // the cut moves back to 65535.
    std::string text = std::string(65535, 'x') + "é";  // the cut falls inside é
    run([&] { return record_exec("dev", {"x"}, 0, 1, 1, text, ""); });
    EXPECT_EQ(run([] { return read_history("dev", 1); })[0].stdout_text, std::string(65535, 'x'));
}

}  // namespace
