// The text forms of get and ls and the metadata filter of ls, on records made
// in memory; the commands themselves run end to end in inspect_e2e.cpp.
#include "boxes/details.h"

#include "cli/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

using Lines = std::vector<std::string>;

// Ports, env and meta stay empty and both limits are zero, so a test sets just the fields whose
// rows it checks. Tests pass the current time as an offset from created_at, 1000.
BoxConfig plain_box() {
    BoxConfig b;
    b.name = "dev";
    b.template_ = "default";
    b.image = "debian:bookworm-slim";
    b.created_at = 1000;
    b.auto_suspend_secs = 0;
    b.max_run_secs = 0;
    return b;
}

// The list goes in under the key "meta" in the order given, which the filter tests rely on when
// they compare pairs in sequence.
Args meta_args(std::vector<std::string> values) {
    Args a;
    a.values["meta"] = std::move(values);
    return a;
}

TEST(BoxDetails, ABareBoxHasFourDetailLinesEndingInAutoPauseOff) {
    // 59 seconds is the last age before a full minute, so it must still print in seconds.
    EXPECT_EQ(box_detail_lines(plain_box(), 1000 + 59),
              (Lines{"  template   default (debian:bookworm-slim)", "  created    59s ago",
                     "  home       /data/home", "  auto-pause off"}));
}

TEST(BoxDetails, EveryOptionalRowInItsPlaceAndEnvValuesNeverShown) {
    BoxConfig b = plain_box();
    // Each pair is box port first, host port second; the output turns them round, so {80, 8080}
    // reads 8080 -> 80.
    b.ports = {{80, 8080}, {443, 444}};
    // B stands before A to show that names keep the record's order and are not sorted.
    b.env = {{"B", "secret-b"}, {"A", "secret-a"}};
    b.meta = {{"team", "a"}, {"k", "x=y"}, {"empty", ""}};
    b.auto_suspend_secs = 5400;
    b.max_run_secs = 7200;
    // 3599 seconds is 59m59s, and the age is cut down to 59m, not rounded up to an hour.
    Lines got = box_detail_lines(b, 1000 + 3599);
    EXPECT_EQ(got, (Lines{"  template   default (debian:bookworm-slim)", "  created    59m ago",
                          "  home       /data/home", "  ports      8080 -> 80, 444 -> 443",
                          "  env        B, A", "  meta       team=a, k=x=y, empty=",
                          "  auto-pause after 1h30m idle", "  max run    2h"}));
    for (const auto& l : got) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST(BoxDetails, AgesAndLimitsInTheirUnits) {
    struct Case {
        int64_t age;
        int64_t auto_suspend;
        std::string created, auto_pause;
    };
    // An age shows its largest unit alone, rounded down: 86399 is 23h, 86400 is 1d. A limit joins
    // its units but drops the seconds once larger ones exist: 90061 is 86400 + 3600 + 60 + 1,
    // printed 1d1h1m.
    const Case cases[] = {
        {86399, 1800, "  created    23h ago", "  auto-pause after 30m idle"},
        {86400, 90061, "  created    1d ago", "  auto-pause after 1d1h1m idle"},
        {-5, 45, "  created    0s ago", "  auto-pause after 45s idle"},  // created in the future
        {0, -1, "  created    0s ago", "  auto-pause off"},
    };
    for (const Case& c : cases) {
        BoxConfig b = plain_box();
        b.auto_suspend_secs = c.auto_suspend;
        Lines got = box_detail_lines(b, b.created_at + c.age);
        EXPECT_EQ(got[1], c.created) << c.age;
        // The auto-pause row comes last here because max_run_secs is zero, which leaves out the
        // max run row.
        EXPECT_EQ(got.back(), c.auto_pause) << c.auto_suspend;
    }
}

TEST(BoxListRow, HostPortFirstWithoutSpacesAndNoAgoSuffix) {
    BoxConfig b = plain_box();
    // Without ports the last cell is an empty string, so the row still has five cells.
    EXPECT_EQ(box_list_row(b, "running", 1000 + 300), (Lines{"dev", "running", "default", "5m", ""}));
    b.ports = {{80, 8080}, {443, 444}};
    EXPECT_EQ(box_list_row(b, "lost", 1000 + 7200), (Lines{"dev", "lost", "default", "2h", "8080->80,444->443"}));
}

TEST(MetaFilter, PairsSplitAtTheFirstEqualsInTheOrderGiven) {
    EXPECT_EQ(meta_filter(Args{}), MetaFilter{});
    EXPECT_EQ(meta_filter(meta_args({"team=a", "k=a=b", "t="})),
              (MetaFilter{{"team", "a"}, {"k", "a=b"}, {"t", ""}}));
}

TEST(MetaFilter, ValuesThatAreNoAssignmentAreUsageErrors) {
    // These lack a key, an equals sign, and both. The valid pair ahead of each shows that one good
    // value does not excuse a later bad one.
    for (std::string bad : {"=x", "team", ""}) {
        try {
            meta_filter(meta_args({"team=a", bad}));
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const CliError& e) {
            EXPECT_TRUE(e.is_usage());
            EXPECT_EQ(e.message, "--meta expects KEY=VALUE, got '" + bad + "'");
        }
    }
}

TEST(MetaFilter, EveryPairMustMatchExactly) {
    BoxConfig b = plain_box();
    b.meta = {{"team", "a"}, {"env", "prod"}, {"blank", ""}, {"k", "a=b"}};
    BoxConfig bare = plain_box();
    struct Case {
        MetaFilter filter;
        bool box, bare_box;
    };
    // Pairs are joined by "and", so team=a with env=dev fails although team matches. The empty
    // filter has nothing to fail and accepts even the box without metadata.
    const Case cases[] = {
        {{}, true, true},
        {{{"team", "a"}}, true, false},
        {{{"team", "a"}, {"env", "prod"}}, true, false},
        {{{"team", "a"}, {"env", "dev"}}, false, false},
        {{{"team", "A"}}, false, false},   // case counts
        {{{"team", "a "}}, false, false},  // whole text
        {{{"blank", ""}}, true, false},    // an empty value is a value; a missing key is not
        {{{"k", "a=b"}}, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(meta_matches(b, c.filter), c.box) << c.filter.size();
        EXPECT_EQ(meta_matches(bare, c.filter), c.bare_box) << c.filter.size();
    }
}

}  // namespace
}  // namespace tavrin
