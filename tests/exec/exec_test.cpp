// The pure rules of running commands in boxes: the in-box argument vector,
// the flag values of exec, the time-limit status, what the history keeps of
// a stream, and the pieces of history and output.
#include "exec/exec.h"
#include "exec/history_cmd.h"
#include "exec/shell.h"

#include "cli/error.h"
#include "cli/output.h"
#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <random>

namespace tavrin {
namespace {

using Words = std::vector<std::string>;

// Runs f and hands back the message of the CliError it throws, checking on the way that the error
// is a usage error. An exception of another type isn't caught here, so it fails the calling test.
template <class F>
std::string usage_message(F f) {
    try {
        f();
    } catch (const CliError& e) {
        EXPECT_TRUE(e.is_usage());
        return e.message;
    }
    // Matches none of the expected messages, so a call that wrongly accepts a bad value fails the
    // caller's comparison.
    return "(no error)";
}

TEST(ExecArgv, ShellLineDirectWordsAndTimeLimit) {
    struct Case {
        Words words;
        std::optional<int64_t> timeout;
        std::string shell;
        Words expected;
    };
    // One word is a shell line and goes to the shell after -lc; two or more words are the argument
    // vector itself and no shell parses them. A time limit only puts a prefix in front of either
    // form: with 30, timeout sends its first signal after 30s and a KILL 5 seconds later if the
    // command is still running.
    std::vector<Case> cases = {
        {{"ls -la | wc -l"}, std::nullopt, "bash", {"bash", "-lc", "ls -la | wc -l"}},
        {{"uptime"}, std::nullopt, "sh", {"sh", "-lc", "uptime"}},
        {{"ls", "-la"}, std::nullopt, "bash", {"ls", "-la"}},
        {{"ls", "-la"}, 30, "bash", {"timeout", "-k", "5", "30s", "ls", "-la"}},
        {{"sleep 9"}, 600, "sh", {"timeout", "-k", "5", "600s", "sh", "-lc", "sleep 9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_argv(c.words, c.timeout, c.shell), c.expected);
}

TEST(ExecEnv, OrderRepeatsAndRefusals) {
    // A repeated name keeps its first place but takes its last value, so A stays in front with 2.
    // The split is at the first '=', which leaves x=y as the value of C, and an empty value is
    // allowed.
    EnvPairs env = parse_exec_env({"A=1", "B=", "C=x=y", "A=2"});
    EnvPairs expected{{"A", "2"}, {"B", ""}, {"C", "x=y"}};
    EXPECT_EQ(env, expected);
    EXPECT_EQ(usage_message([] { parse_exec_env({"A=1", "NOPE"}); }),
              "--env expects KEY=VALUE, got 'NOPE'");
    EXPECT_EQ(usage_message([] { parse_exec_env({"=x"}); }), "--env expects KEY=VALUE, got '=x'");
    // Digits are allowed in a name but not as its first character, although the message doesn't
    // say so.
    EXPECT_EQ(usage_message([] { parse_exec_env({"1A=x"}); }),
              "bad --env name '1A' (letters, digits and _)");
    EXPECT_EQ(usage_message([] { parse_exec_env({"A B=x"}); }),
              "bad --env name 'A B' (letters, digits and _)");
}

TEST(ExecTimeout, AcceptedAndRefusedValues) {
    struct Case {
        std::string text;
        int64_t secs;
    };
    // A bare number counts seconds, and units add up: 1m30s is 60 + 30 = 90. The limit of 600 is
    // itself accepted.
    for (const auto& c : std::vector<Case>{{"1", 1}, {"90", 90}, {"1m30s", 90}, {"10m", 600}, {"600", 600}})
        EXPECT_EQ(parse_exec_timeout(c.text), c.secs) << c.text;
    for (const char* bad : {"0", "0s", "1.5m", "soon", "", "-5", "m"})
        EXPECT_EQ(usage_message([&] { parse_exec_timeout(bad); }), "bad --timeout '" + std::string(bad) + "'");
    for (const char* big : {"601", "11m", "1h", "99999999999999999999"}) {
        std::string msg = usage_message([&] { parse_exec_timeout(big); });
        // A number too large to be a duration at all is simply no duration.
        EXPECT_TRUE(msg == "--timeout is at most 600 seconds" || msg == "bad --timeout '" + std::string(big) + "'")
            << big << ": " << msg;
    }
    // The loop above accepts either message, so this pins the exact one for the first value past
    // the limit.
    EXPECT_EQ(usage_message([] { parse_exec_timeout("601"); }), "--timeout is at most 600 seconds");
}

TEST(ExecTimeout, StatusMapping) {
    // 124 is the status timeout gives on expiry; 137 and 143 are 128 + 9 (KILL) and 128 + 15
    // (TERM). With a limit set, the three are reported as one status.
    for (int s : {124, 137, 143}) EXPECT_EQ(exec_status_after_timeout(s, true), 124);
    for (int s : {0, 1, 125, 130, -9}) EXPECT_EQ(exec_status_after_timeout(s, true), s);
    // Without a limit these numbers are the command's own status and must pass through unchanged.
    for (int s : {124, 137, 143, 0}) EXPECT_EQ(exec_status_after_timeout(s, false), s);
}

TEST(HistoryText, CutsLikeTheWholeDecodedText) {
    // What the entry keeps must equal decoding everything and cutting it,
    // whatever broken bytes sit around the cut.
    std::mt19937 rng(7);
    std::vector<std::string> samples;
    // A character or a broken piece straddling the limit.
    auto around_cut = [](size_t lead, std::string_view middle) {
        std::string s(lead, 'a');
        s.append(middle);
        s.append(16, 'b');
        return s;
    };
    samples.push_back(std::string(70000, 'a'));
    // The two-byte character fills offsets 65535 and 65536, so a cut at 65536 bytes falls inside
    // it. The next sample does the same to a four-byte character, with two bytes on each side.
    samples.push_back(around_cut(65535, "\xc3\xa9"));
    samples.push_back(around_cut(65534, "\xf0\x9f\x98\x80"));
    // The first half of a four-byte character, followed by plain letters: the cut falls in a
    // sequence that was never complete.
    samples.push_back(around_cut(65535, "\xf0\x9f"));
    // None of these eight bytes can stand alone in UTF-8, so an offset in the raw bytes needn't be
    // the same offset in the decoded text.
    samples.push_back(around_cut(65530, "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8"));
    samples.push_back(std::string(100, 'a'));
    samples.push_back("");
    for (int round = 0; round < 40; ++round) {
        // Lengths run from 60000 to 71999, so samples land on both sides of the 65536 limit.
        std::string s(60000 + rng() % 12000, '\0');
        bool sparse = round % 2 == 0;
        // Even rounds are mostly x, y and z, with about one byte in sixteen drawn from all 256
        // values; odd rounds draw every byte that way. The fixed seed makes a failing sample come
        // back on the next run.
        for (auto& c : s) c = static_cast<char>(sparse && rng() % 16 ? 'x' + rng() % 3 : rng() % 256);
        samples.push_back(std::move(s));
    }
    for (const auto& raw : samples) {
        std::string whole = truncate_utf8(rt::utf8::lossy(raw), 65536);
        std::string kept = history_text(raw);
        // Compared inside EXPECT_TRUE so that a failure prints the sizes and not two texts of up
        // to 64 KiB.
        EXPECT_TRUE(kept == whole) << raw.size() << " bytes: " << kept.size() << " vs " << whole.size();
        EXPECT_TRUE(rt::utf8::valid(kept));
        EXPECT_LE(kept.size(), 65536u);
    }
}

TEST(ShellArgv, WordsAndVector) {
    Args a;
    a.positionals = {"dev", "a"};
    a.rest = {"b"};
    // The first positional is the box and is dropped; the words in rest come before the
    // positionals that remain.
    EXPECT_EQ(shell_words(a), (Words{"b", "a"}));
    // No words give a login shell, one word is a line for -lc, and several words run directly, as
    // with exec.
    EXPECT_EQ(shell_argv({}, "bash"), (Words{"bash", "-l"}));
    EXPECT_EQ(shell_argv({}, "sh"), (Words{"sh", "-l"}));
    EXPECT_EQ(shell_argv({"cd /tmp && ls"}, "bash"), (Words{"bash", "-lc", "cd /tmp && ls"}));
    EXPECT_EQ(shell_argv({"ls", "-la"}, "bash"), (Words{"ls", "-la"}));
}

TEST(HistoryLimit, Integers) {
    // The tool's integer syntax: a sign, decimal or 0x/0o/0b digits, single
    // underscores between digits.
    for (auto [text, v] : std::vector<std::pair<std::string, int32_t>>{
             {"20", 20}, {"0", 0}, {"-3", -3}, {"+4", 4}, {"007", 7}, {"2147483647", 2147483647},
             {"-2147483648", INT32_MIN}, {"0x10", 16}, {"0XfF", 255}, {"-0b101", -5}, {"0O17", 15},
             {"1_000", 1000}, {"0x7fff_ffff", 2147483647}, {"-0x8000_0000", INT32_MIN}, {"0_5", 5}})
        EXPECT_EQ(parse_history_limit(text), v) << text;
    // The range check has to know the sign: 0x80000000 is 2147483648, one past the maximum, while
    // the same digits with a minus are accepted above. An underscore needs a digit on both sides,
    // which rules out 0x_1 and 0_x1 but not 0_5.
    for (const char* bad : {"", "x", "1.5", "2147483648", "-2147483649", "3x", " 3", "3 ", "+", "-",
                            "--3", "+-3", "0x", "-0b", "0x80000000", "0b2", "0o8", "0xg", "1__0",
                            "_1", "1_", "0x_1", "0_x1", "0d10", "1e3"})
        EXPECT_EQ(usage_message([&] { parse_history_limit(bad); }), "bad --limit '" + std::string(bad) + "'");
}

TEST(HistoryRows, Cells) {
    HistoryEntry e;
    e.id = "c42";
    e.command = "ls -la";
    e.exit_code = 3;
    e.started_at = 1000;
    e.duration_ms = 1534;
    // The age is 1090 - 1000 = 90 seconds and shows as 1m: it is cut down to one whole unit, not
    // rounded.
    EXPECT_EQ(history_row(e, 1090), (Words{"c42", "1m", "3", "1534ms", "ls -la"}));
    EXPECT_EQ(history_row(e, 900)[1], "0s");  // a start in the future
    EXPECT_EQ(history_row(e, 1000 + 2 * 86400 + 5)[1], "2d");
}

TEST(HistoryPick, NewestOrOldestWithTheId) {
    auto make = [](std::string id, std::string cmd) {
        HistoryEntry e;
        e.id = std::move(id);
        e.command = std::move(cmd);
        return e;
    };
    std::vector<HistoryEntry> newest_first{make("c3", "newest"), make("c1", "later c1"),
                                           make("c2", "middle"), make("c1", "earlier c1")};
    // Without an id the first element wins, so the caller must pass the list newest first. With an
    // id the last match wins, which in this order is the oldest entry.
    EXPECT_EQ(pick_history_entry(newest_first, std::nullopt)->command, "newest");
    EXPECT_EQ(pick_history_entry(newest_first, "c1")->command, "earlier c1");
    EXPECT_EQ(pick_history_entry(newest_first, "c2")->command, "middle");
    EXPECT_FALSE(pick_history_entry(newest_first, "C1"));
    EXPECT_FALSE(pick_history_entry({}, std::nullopt));
}

}  // namespace
}  // namespace tavrin
