/*
 * Checks UTF-8 validation, lossy repair and UTF-16 length against fixed byte strings. A table of
 * broken and well-formed inputs pins how many replacement characters each yields, and every row
 * also ties the validator to the repair. A second test slides short sequences through ASCII
 * padding, and the last counts UTF-16 units.
 */
#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
    const char* name;
    std::string in;
    std::string want;  // as Python's bytes.decode("utf-8", "replace") gives it
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, MatchesStandardReplacement) {
    const auto& c = GetParam();
    EXPECT_EQ(rt::utf8::lossy(c.in), c.want);
    // Repair must change exactly the inputs that validation refuses, so an unchanged string means
    // a valid one.
    EXPECT_EQ(rt::utf8::valid(c.in), c.in == c.want);
    EXPECT_TRUE(rt::utf8::valid(rt::utf8::lossy(c.in)));
}

// A truncated but so far legal prefix becomes one replacement: F1 80 80, E1 80 and C2 give three.
// In ED A0 80, A0 cannot follow ED, so each byte is replaced alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(
        LossyCase{"overlong_two_byte", "\xC0\x80", R + R},
        LossyCase{"surrogate", "\xED\xA0\x80", R + R + R},
        LossyCase{"above_max_code_point", "\xF4\x90\x80\x80", R + R + R + R},
        LossyCase{"overlong_three_byte", "\xE0\x80\xAF", R + R + R},
        LossyCase{"truncated_three_byte", "\xE2\x82", R},
        LossyCase{"truncated_four_byte", "\xF0\x9F\x98", R},
        LossyCase{"truncated_between_ascii", "a\xF0\x9F" "b", "a" + R + "b"},
        LossyCase{"lone_continuations", "\x80\xBF", R + R},
        LossyCase{"never_a_lead", "\xFF", R},
        LossyCase{"valid_one_to_four_bytes", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                  "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        LossyCase{"truncated_runs_back_to_back", "\xF1\x80\x80\xE1\x80\xC2", R + R + R},
        LossyCase{"last_before_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        LossyCase{"nul_is_valid", std::string("a\0b", 3), std::string("a\0b", 3)},
        LossyCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Long ASCII runs are checked in steps of eight bytes: a sequence anywhere
// around those steps is still judged as it is alone.
TEST(Utf8, SequencesAtEveryOffsetOfLongAsciiRuns) {
    struct Case {
        std::string seq;
        bool ok;
    };
    const Case cases[] = {
        {"\xC3\xA9", true},          {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
        {"\xE2\x82", false},         {"\xED\xA0\x80", false},    {"\x80", false},
    };
    for (const auto& c : cases) {
        // Offsets 0 to 19 put the sequence at each position within an eight-byte step, including
        // across its boundary.
        for (size_t before = 0; before < 20; ++before) {
            // With 0 the sequence ends the string; otherwise a truncated one is cut off by a 'b'.
            for (size_t after : {0, 1, 7, 8, 9, 17}) {
                std::string s = std::string(before, 'a') + c.seq + std::string(after, 'b');
                EXPECT_EQ(rt::utf8::valid(s), c.ok) << before << " " << after;
                EXPECT_EQ(rt::utf8::lossy(s) == s, c.ok) << before << " " << after;
            }
        }
    }
    EXPECT_TRUE(rt::utf8::valid(std::string(1000, 'x')));
}

TEST(Utf8, Utf16LengthCountsSurrogatePairsAsTwo) {
    // Units are 1+1+1+2+1+1 = 7; only the four-byte sequence needs a pair.
    EXPECT_EQ(rt::utf8::utf16_len("h\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC"), 7u);  // "hé 😀 €"
    EXPECT_EQ(rt::utf8::utf16_len(""), 0u);
    // A broken sequence counts as the one replacement character it becomes.
    EXPECT_EQ(rt::utf8::utf16_len("a\xF0\x9F" "b"), 3u);
}

}  // namespace
