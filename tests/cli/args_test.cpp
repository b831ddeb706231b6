/*
 * Checks how command words are sorted into positionals, flag values, switches and a tail, and how
 * single words are read as durations, ports and key-value pairs. The parser's table compares one
 * string per parse: a result is rendered to text and a usage error is turned into text too, so
 * success and failure share one column. An undeclared json flag changes the global json_mode
 * instead of the result, so that global has to be reset around parses. The remaining tests call
 * the helpers directly and compare returned values or the message of the thrown CliError.
 */
#include "cli/args.h"
#include "cli/error.h"
#include "cli/output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

using words = std::vector<std::string>;

// One line per parse, so a table row can state the whole outcome.
std::string render(const Args& a) {
    // Joins without quoting, so an empty word shows as nothing between two commas: "-", "" and "x"
    // give [-,,x]. A list holding one empty string prints [] just like an empty list; in
    // values={name:[]} the key shows that a value was given.
    auto list = [](const std::vector<std::string>& v) {
        std::string r = "[";
        for (size_t i = 0; i < v.size(); ++i) r += (i ? "," : "") + v[i];
        return r + "]";
    };
    std::string r = "pos=" + list(a.positionals) + " values={";
    bool first = true;
    for (const auto& [k, v] : a.values) {
        r += (first ? "" : ",") + k + ":" + list(v);
        first = false;
    }
    r += "} flags={";
    first = true;
    for (const auto& [k, v] : a.flags) {
        // A flag stored as false would print "=false". The rows with --yes=no expect flags={}, so
        // they also prove that an unset flag is left out of the map, not kept with a false value.
        r += (first ? "" : ",") + k + (v ? "" : "=false");
        first = false;
    }
    return r + "} rest=" + list(a.rest);
}

// Turns a CliError into "usage: " plus its message, after checking that it is a usage error with
// status 2. An exception of another type is not caught and fails the test.
std::string parse_outcome(const words& w, const words& values, const words& bools) {
    try {
        return render(parse_args(w, values, bools));
    } catch (const CliError& e) {
        EXPECT_TRUE(e.is_usage());
        EXPECT_EQ(e.code, 2);
        return "usage: " + e.message;
    }
}

struct ParseCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as googletest demands.
    const char* name;
    words input;
    words values;
    words bools;
    std::string want;
};

// Parsing can write the global json_mode when json is not declared. It is cleared before and after
// each case so that no case inherits the mode or leaves it on for later tests.
class ParseArgs : public ::testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override { json_mode = false; }
    void TearDown() override { json_mode = false; }
};

TEST_P(ParseArgs, Outcome) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_outcome(c.input, c.values, c.bools), c.want);
}

// The usual declarations for the table. Because kBools lists json, these rows record --json as a
// flag; rows with an empty bool list treat json, -y and --y as undeclared.
const words kValues{"env", "name"};
const words kBools{"yes", "json"};

// Words are read from left to right, and a value flag takes the next word whatever it is. In
// "--name", "--", "x" the separator is therefore the value of name, and x is a positional, not
// part of rest. Repeated bools overwrite each other: --yes followed by --yes=off ends unset. The
// first error ends the parse, so "--bad", "--env" reports --bad and never gets to the missing
// value.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseArgs,
    ::testing::Values(
        ParseCase{"separator_keeps_flags_after_it", {"a", "--", "--yes", "-x"}, kValues, kBools,
                  "pos=[a] values={} flags={} rest=[--yes,-x]"},
        ParseCase{"second_separator_lands_in_rest", {"--", "b", "--", "c"}, kValues, kBools,
                  "pos=[] values={} flags={} rest=[b,--,c]"},
        ParseCase{"value_forms_keep_order", {"--env", "A=1", "-e", "B=2", "--env=C=3"}, kValues, kBools,
                  "pos=[] values={env:[A=1,B=2,C=3]} flags={} rest=[]"},
        ParseCase{"value_flag_takes_any_next_word", {"--env", "--yes"}, kValues, kBools,
                  "pos=[] values={env:[--yes]} flags={} rest=[]"},
        ParseCase{"value_flag_takes_separator", {"--name", "--", "x"}, kValues, kBools,
                  "pos=[x] values={name:[--]} flags={} rest=[]"},
        ParseCase{"bool_with_yes_values_is_set", {"--yes=1", "--yes=true", "--yes=on", "--yes=yes"},
                  kValues, kBools, "pos=[] values={} flags={yes} rest=[]"},
        ParseCase{"bool_with_no_values_is_unset", {"--yes=no"}, kValues, kBools,
                  "pos=[] values={} flags={} rest=[]"},
        ParseCase{"bool_last_value_wins", {"--yes", "--yes=off", "--yes=0", "--yes=false"}, kValues, kBools,
                  "pos=[] values={} flags={} rest=[]"},
        ParseCase{"bool_with_other_value_is_refused", {"--yes=maybe"}, kValues, kBools,
                  "usage: bad value 'maybe' for --yes"},
        ParseCase{"bool_with_empty_value_is_refused", {"--yes="}, kValues, kBools,
                  "usage: bad value '' for --yes"},
        ParseCase{"bool_values_are_exact", {"--yes=YES"}, kValues, kBools,
                  "usage: bad value 'YES' for --yes"},
        ParseCase{"undeclared_json_value_checked", {"--json=2"}, kValues, {},
                  "usage: bad value '2' for --json"},
        ParseCase{"unknown_with_value_drops_value", {"--foo=1"}, kValues, kBools, "usage: unknown flag --foo"},
        ParseCase{"dash_and_empty_are_positionals", {"-", "", "x"}, kValues, kBools,
                  "pos=[-,,x] values={} flags={} rest=[]"},
        ParseCase{"negative_number_is_a_flag", {"-5"}, kValues, kBools, "usage: unknown flag -5"},
        ParseCase{"long_value_flag_last", {"x", "--env"}, kValues, kBools, "usage: --env needs a value"},
        // Messages name the flag as typed, not the long name it stands for.
        ParseCase{"short_value_flag_last", {"-e"}, kValues, kBools, "usage: -e needs a value"},
        ParseCase{"short_named_as_typed", {"-y"}, kValues, {}, "usage: unknown flag -y"},
        ParseCase{"short_follow_named_as_typed", {"x", "-f"}, kValues, kBools, "usage: unknown flag -f"},
        ParseCase{"long_single_letter_named_as_typed", {"--y"}, kValues, {}, "usage: unknown flag --y"},
        ParseCase{"long_single_letter_value_named_as_typed", {"--y=maybe"}, kValues, kBools,
                  "usage: bad value 'maybe' for --y"},
        ParseCase{"long_single_letter_value_flag_last", {"--e"}, kValues, kBools, "usage: --e needs a value"},
        ParseCase{"short_form_of_long_name", {"-yes", "-y"}, kValues, kBools,
                  "pos=[] values={} flags={yes} rest=[]"},
        ParseCase{"short_has_no_assignment_form", {"-e=A"}, kValues, kBools, "usage: unknown flag -e=A"},
        ParseCase{"long_single_letter_is_canonical", {"--y"}, kValues, kBools,
                  "pos=[] values={} flags={yes} rest=[]"},
        ParseCase{"mixed_order", {"--yes", "box", "--name", "n", "more"}, kValues, kBools,
                  "pos=[box,more] values={name:[n]} flags={yes} rest=[]"},
        ParseCase{"equals_first_is_no_assignment", {"--=x"}, kValues, kBools, "usage: unknown flag --=x"},
        ParseCase{"empty_value_by_assignment", {"--name="}, kValues, kBools,
                  "pos=[] values={name:[]} flags={} rest=[]"},
        ParseCase{"declared_json_only_recorded", {"--json"}, kValues, kBools,
                  "pos=[] values={} flags={json} rest=[]"},
        ParseCase{"undeclared_quiet_refused", {"--quiet"}, {}, {}, "usage: unknown flag --quiet"},
        ParseCase{"stops_at_first_error", {"--bad", "--env"}, kValues, kBools, "usage: unknown flag --bad"}),
    [](const auto& info) { return std::string(info.param.name); });

// A flag listed both ways: the long form takes a value, the short form is a bool.
TEST(ParseArgsLookupOrder, LongSearchesValuesFirstShortSearchesBoolsFirst) {
    words both{"follow"};
    EXPECT_EQ(parse_outcome({"--follow", "x"}, both, both), "pos=[] values={follow:[x]} flags={} rest=[]");
    // Here x stays a positional, because the bool meaning of -f takes no word.
    EXPECT_EQ(parse_outcome({"-f", "x"}, both, both), "pos=[x] values={} flags={follow} rest=[]");
}

TEST(ParseArgsJson, UndeclaredJsonSwitchesJsonModeInAnyForm) {
    for (const char* form : {"--json", "--json=1", "-json"}) {
        // Without this reset the first form would leave the mode on, and the later forms would
        // pass without doing anything.
        json_mode = false;
        Args a = parse_args({form}, {}, {});
        EXPECT_TRUE(json_mode) << form;
        EXPECT_TRUE(a.flags.empty()) << form;
    }
    json_mode = false;
    // with_common puts json among the bools, which makes it a declared flag. The caller then
    // decides what it means, and the global must stay untouched.
    parse_args({"--json"}, with_common({}, {}));
    EXPECT_FALSE(json_mode) << "a declared json flag is only recorded";
}

TEST(ArgsAccess, ArgValueHas) {
    Args a = parse_args({"dev", "--env", "A=1", "--env", "B=2", "-y"}, {"env"}, {"yes"});
    EXPECT_EQ(a.arg(0, "box name"), "dev");
    try {
        a.arg(1, "job id");
        // Reached only if arg did not throw. It records a failure without throwing, so the handler
        // below cannot swallow it.
        ADD_FAILURE() << "no second positional";
    } catch (const CliError& e) {
        EXPECT_TRUE(e.is_usage());
        EXPECT_EQ(e.message, "missing job id");
    }
    // A repeated value flag answers with its last value, so B=2 wins over A=1.
    EXPECT_EQ(a.value("env"), "B=2");
    EXPECT_EQ(a.value("name"), std::nullopt);
    // Found by its long name although -y was typed, since flags are stored under their canonical
    // names.
    EXPECT_TRUE(a.has("yes"));
    EXPECT_FALSE(a.has("force"));
}

TEST(WithCommon, CommonFlagsFirstAndAcceptedEverywhere) {
    FlagSpec s = with_common({"env"}, {"yes"});
    // The common flags come before the caller's own, and the comparison fixes that order.
    EXPECT_EQ(s.values, (words{"output", "env"}));
    EXPECT_EQ(s.bools, (words{"json", "help", "quiet", "yes"}));
    // None of these three flags was passed to with_common by the caller; they parse because it
    // added them.
    Args a = parse_args({"-q", "-h", "-o", "table"}, s);
    EXPECT_TRUE(a.has("quiet"));
    EXPECT_TRUE(a.has("help"));
    EXPECT_EQ(a.value("output"), "table");
}

TEST(CanonicalFlag, ShortNamesAndEverythingElse) {
    const std::pair<const char*, const char*> table[] = {
        {"y", "yes"},     {"f", "follow"}, {"e", "env"},  {"p", "parents"}, {"r", "recursive"},
        {"q", "quiet"},   {"h", "help"},   {"o", "output"}, {"c", "count"}, {"x", "x"},
        {"yes", "yes"},   {"Y", "Y"},      {"", ""}};
    // A known letter gives its long name. Everything else comes back unchanged: x, the upper-case
    // Y, a name that is already long, and the empty string.
    for (const auto& [in, want] : table) EXPECT_EQ(canonical_flag(in), want) << in;
}

TEST(RestTail, DropsFirstWord) {
    // An empty list has no first word to drop and gives an empty list, not an error.
    EXPECT_EQ(rest_tail({}), words{});
    EXPECT_EQ(rest_tail({"a"}), words{});
    EXPECT_EQ(rest_tail({"a", "b", "c"}), (words{"b", "c"}));
}

TEST(Assignment, SplitAndParse) {
    using kv = std::pair<std::string, std::string>;
    EXPECT_EQ(split_assignment("A=1"), kv("A", "1"));
    EXPECT_EQ(split_assignment("A="), kv("A", ""));
    // Only the first '=' splits, so later ones belong to the value.
    EXPECT_EQ(split_assignment("A=b=c"), kv("A", "b=c"));
    // The key must not be empty, although the value may be, as "A=" shows.
    EXPECT_EQ(split_assignment("=x"), std::nullopt);
    EXPECT_EQ(split_assignment("novalue"), std::nullopt);
    EXPECT_EQ(parse_assignment("env", "K=V"), kv("K", "V"));
    try {
        // The first argument is the flag's name and serves the message: "meta" appears there as
        // --meta.
        parse_assignment("meta", "oops");
        ADD_FAILURE() << "no '=' must fail";
    } catch (const CliError& e) {
        EXPECT_TRUE(e.is_usage());
        EXPECT_EQ(e.message, "--meta expects KEY=VALUE, got 'oops'");
    }
}

TEST(ParseDuration, Table) {
    struct Row {
        const char* text;
        // Seconds per unit for a number with no letter after it: "1h30" with 60 is 3600 + 30 * 60
        // = 5400.
        int64_t unit;
        std::optional<int64_t> want;
    };
    // Terms are added up in any order and may repeat, so "1h1h" is 7200. Blanks are accepted
    // around the text but not inside it. The limit of 100000000000 applies to each number before
    // it is multiplied, which is why 100000000000w passes and a plain 100000000001 does not.
    const Row rows[] = {
        {" \t90s\r\n", 1, 90},
        {"1h30m", 1, 5400},
        {"30m1h", 1, 5400},
        {"1h1h", 1, 7200},
        {"2w", 1, 2 * 604800},
        {"1d", 1, 86400},
        {"10", 60, 600},
        {"5", 60, 300},
        {"1h30", 60, 5400},
        {"10", 1, 10},
        {"0", 60, 0},
        {"100000000000", 1, 100000000000},
        {"100000000001", 1, std::nullopt},
        {"100000000000w", 1, 100000000000 * 604800},
        {"h", 1, std::nullopt},
        {"1.5h", 1, std::nullopt},
        {"1H", 1, std::nullopt},
        {"-5", 1, std::nullopt},
        {"+5", 1, std::nullopt},
        {"", 1, std::nullopt},
        {"   ", 1, std::nullopt},
        {"1h 30m", 1, std::nullopt},
        {"1hm", 1, std::nullopt},
        {"5x", 1, std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_duration(r.text, r.unit), r.want) << "'" << r.text << "'";
}

// Every term within the number limit, but the sum past 64 bits: no duration,
// never a wrapped-around small or negative one.
TEST(ParseDuration, SumPastSixtyFourBitsIsNone) {
    std::string near_max;
    for (int i = 0; i < 152; ++i) near_max += "100000000000w";  // 152 * 6.048e16 < 2^63
    EXPECT_EQ(parse_duration(near_max, 1), int64_t{152} * 100000000000 * 604800);
    // A 153rd term brings the sum to about 9.25e18, above the limit of about 9.22e18.
    EXPECT_EQ(parse_duration(near_max + "100000000000w", 1), std::nullopt);
    // The same excess, reached through the unit of a bare last number instead of a letter.
    EXPECT_EQ(parse_duration(near_max + "100000000000", 604800), std::nullopt);
}

TEST(ParsePort, Table) {
    struct Row {
        const char* text;
        int want;           // 0: fails
        const char* error;  // the message when it fails
    };
    // Prefixes choose the base, and a leading zero alone does not: 08080 is decimal. 0x1F90 is
    // 4096 + 3840 + 144 = 8080. The message names the range only when the number was read and fits
    // a signed 32-bit int; 2147483647 gets the range, 2147483648 does not.
    const Row rows[] = {
        {"8080", 8080, nullptr},
        {"1", 1, nullptr},
        {"65535", 65535, nullptr},
        {"+80", 80, nullptr},
        {"0x1F90", 8080, nullptr},
        {"0o17620", 8080, nullptr},
        {"0b1111110010000", 8080, nullptr},
        {"08080", 8080, nullptr},
        {"8_080", 8080, nullptr},
        {"0X1f90", 8080, nullptr},
        {"0", 0, "bad port '0' (1-65535)"},
        {"65536", 0, "bad port '65536' (1-65535)"},
        {"-1", 0, "bad port '-1' (1-65535)"},
        {"2147483647", 0, "bad port '2147483647' (1-65535)"},
        {"-2147483648", 0, "bad port '-2147483648' (1-65535)"},
        {"2147483648", 0, "bad port '2147483648'"},
        {"99999999999999999999", 0, "bad port '99999999999999999999'"},
        {"abc", 0, "bad port 'abc'"},
        {"", 0, "bad port ''"},
        {" 80", 0, "bad port ' 80'"},
        {"80 ", 0, "bad port '80 '"},
        {"0x", 0, "bad port '0x'"},
        {"0b2", 0, "bad port '0b2'"},
        {"1e3", 0, "bad port '1e3'"},
        {"+", 0, "bad port '+'"},
    };
    for (const auto& r : rows) {
        try {
            int got = parse_port(r.text);
            // A row that should have failed but returned a port is caught here, with the port in
            // the message.
            EXPECT_EQ(r.error, nullptr) << "'" << r.text << "' gave " << got;
            EXPECT_EQ(got, r.want) << r.text;
        } catch (const CliError& e) {
            EXPECT_TRUE(e.is_usage());
            // Must come before the comparison below, because comparing a string with a null
            // pointer is undefined.
            ASSERT_NE(r.error, nullptr) << "'" << r.text << "' failed: " << e.message;
            EXPECT_EQ(e.message, r.error);
        }
    }
}

}  // namespace
}  // namespace tavrin
