#include "store/history.h"

#include "store/state_dir.h"
#include "store/store_env.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

HistoryEntry entry(int n) {
    return HistoryEntry{"c" + std::to_string(n), "cmd " + std::to_string(n), n, 1000 + n, n, "", ""};
}

std::string line_of(const HistoryEntry& e) { return boost::json::serialize(e.to_json()) + "\n"; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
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
    EXPECT_EQ(mode_of(at("history")), 0755u);
    EXPECT_EQ(mode_of(file()), 0644u);
    auto read = run([] { return read_history("dev", 20); });
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], entry(1));
}

TEST_F(StoreHistory, NewestFirstUpToTheLimit) {
    for (int i = 1; i <= 5; ++i) run([i] { return record_history("dev", entry(i)); });
    EXPECT_EQ(ids(3), (std::vector<std::string>{"c5", "c4", "c3"}));
    EXPECT_EQ(ids(100), (std::vector<std::string>{"c5", "c4", "c3", "c2", "c1"}));
    EXPECT_TRUE(ids(0).empty());
    EXPECT_TRUE(ids(-1).empty());
    EXPECT_TRUE(run([] { return read_history("other", 20); }).empty());
    EXPECT_TRUE(run([] { return read_history("../dev", 20); }).empty());
}

TEST_F(StoreHistory, KeepsTheNewestTwoHundred) {
    std::string text;
    for (int i = 1; i <= 200; ++i) text += line_of(entry(i));
    spit(file(), text);
    run([] { return record_history("dev", entry(201)); });
    auto lines = lines_of(slurp(file()));
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front() + "\n", line_of(entry(2)));
    EXPECT_EQ(lines.back() + "\n", line_of(entry(201)));
    EXPECT_EQ(ids(1), std::vector<std::string>{"c201"});
}

TEST_F(StoreHistory, BlankLinesAndCarriageReturnsGoGarbageStaysAndCounts) {
    std::string text = "\n" + line_of(entry(1)).substr(0, line_of(entry(1)).size() - 1) +
                       "\r\n   \r\nnot json at all\n\t" + line_of(entry(2));
    spit(file(), text);
    EXPECT_EQ(ids(10), (std::vector<std::string>{"c2", "c1"}));  // garbage skipped when reading

    run([] { return record_history("dev", entry(3)); });
    EXPECT_EQ(slurp(file()), line_of(entry(1)) + "not json at all\n" + line_of(entry(2)) + line_of(entry(3)));

    // The garbage line counts among the 200.
    std::string full = "garbage\n";
    for (int i = 1; i <= 199; ++i) full += line_of(entry(i));
    spit(file(), full);
    run([] { return record_history("dev", entry(500)); });
    auto lines = lines_of(slurp(file()));
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front() + "\n", line_of(entry(1)));
}

TEST_F(StoreHistory, AHistoryThatCannotBeReadIsLeftAlone) {
    const std::string unreadable = line_of(entry(1)) + "\xFF\xFE broken\n";
    spit(file(), unreadable);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(run([] { return record_history("dev", entry(2)); }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(file()), unreadable);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("history"), std::string::npos) << err;
    EXPECT_NE(err.find(file()), std::string::npos) << err;

    // A folder in the file's place is not a history either.
    fs::remove(file());
    fs::create_directories(file());
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(run([] { return record_history("dev", entry(2)); }));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(StoreHistory, FailuresToStoreAreSilent) {
    spit(home, "a file where the state directory should be");
    EXPECT_NO_THROW(run([] { return record_history("dev", entry(1)); }));
    EXPECT_NO_THROW(run([] { return record_exec("dev", {"ls"}, 0, 1, 2, "", ""); }));
    EXPECT_TRUE(run([] { return read_history("dev", 5); }).empty());
    EXPECT_NO_THROW(run([] { return record_history("Bad/Name", entry(1)); }));
}

TEST_F(StoreHistory, RecordExecBuildsTheEntry) {
    std::string big(70000, 'x');
    int64_t before = rt::now_millis();
    run([&] { return record_exec("dev", {"echo", "a b", "c"}, 7, 1700000000, 1234, big, "err"); });
    int64_t after = rt::now_millis();
    run([] { return record_exec("dev", {"vim"}, 0, 1700000001, 5, "", ""); });

    auto read = run([] { return read_history("dev", 10); });
    ASSERT_EQ(read.size(), 2u);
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
    bool in_window = false;
    for (int64_t t = before; t <= after; ++t) in_window |= (t % 100000 == n);
    EXPECT_TRUE(in_window) << e.id;

    EXPECT_EQ(read[0].command, "vim");
    EXPECT_EQ(read[0].stdout_text, "");
}

TEST_F(StoreHistory, CutsOutputAtAWholeCharacter) {
    std::string text = std::string(65535, 'x') + "é";  // the cut falls inside é
    run([&] { return record_exec("dev", {"x"}, 0, 1, 1, text, ""); });
    EXPECT_EQ(run([] { return read_history("dev", 1); })[0].stdout_text, std::string(65535, 'x'));
}

}  // namespace
