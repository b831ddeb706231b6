// The parts of snapshots that need no engine: the default name's calendar and
// which variables of a box's environment go into an image empty.
#include "files/snapshot.h"
#include "skills/skills.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(DefaultSnapshotName, UtcDateAndMinute) {
    struct Case {
        int64_t seconds;
        std::string want;
    };
    const Case cases[] = {
        {0, "dev-19700101-0000"},
        {59, "dev-19700101-0000"},
        {1709210096, "dev-20240229-1234"},  // a leap day
        {1709251199, "dev-20240229-2359"},
        {1709251200, "dev-20240301-0000"},
        {1735689599, "dev-20241231-2359"},  // the last second of a year
        {1735689600, "dev-20250101-0000"},
        {1741338341, "dev-20250307-0905"},
        {951782400, "dev-20000229-0000"},   // 2000 is a leap year
        {4107542400, "dev-21000301-0000"},  // 2100 is not: 28 February, then March
        {4107542399, "dev-21000228-2359"},
    };
    for (const auto& c : cases) EXPECT_EQ(default_snapshot_name("dev", c.seconds), c.want) << c.seconds;
}

TEST(SnapshotNames, SaveTakesNamesAnImageCanCarry) {
    struct Case {
        std::string name;
        bool savable;
    };
    const Case cases[] = {
        {"before-upgrade", true}, {"v1.2_base", true}, {"a__b", true},   {"a---b", true},
        {"9lives", true},         {std::string(80, 'a'), true},
        {"MySnap", false},        {"a..b", false},     {"a___b", false}, {"a._b", false},
        {"end-", false},          {"end.", false},     {"-x", false},    {"sn_x", false},
        {"im_x", false},          {"", false},         {std::string(81, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(savable_snapshot_name(c.name), c.savable) << c.name;
}

// The snapshots skill's own examples of the rule agree with what save takes.
TEST(SnapshotNames, TheSkillTextStatesTheRuleSaveApplies) {
    std::string text;
    for (const SkillFile& f : bundled_skill_files())
        if (f.skill == "tavrin-snapshots" && f.path == "SKILL.md") text = f.content;
    size_t from = text.find("Snapshot names are");
    ASSERT_NE(from, std::string::npos);
    size_t open = text.find("(so", from), close = text.find(')', open);
    ASSERT_NE(open, std::string::npos) << "the rule has no examples";
    std::string examples = text.substr(open, close - open);
    size_t never = examples.find("never");
    ASSERT_NE(never, std::string::npos);
    int seen = 0;
    for (size_t tick = examples.find('`'); tick != std::string::npos; tick = examples.find('`', tick + 1)) {
        size_t end = examples.find('`', tick + 1);
        std::string name = examples.substr(tick + 1, end - tick - 1);
        EXPECT_EQ(savable_snapshot_name(name), tick < never) << name;
        tick = end;
        ++seen;
    }
    EXPECT_GE(seen, 4);
    EXPECT_EQ(text.find("`A-Z`, `0-9`"), std::string::npos) << "capital letters offered for save";
}

TEST(SecretVariables, KeptNamesOrElseEveryNameOrValueTheStoreOrSelectionCouldHaveGiven) {
    const EnvPairs env{
        {"HOME", "/data/home"},  {"SEL", "old"},        {"SAME", "v"},   {"CHANGED", "mine"},
        {"NOT_STORED", "v"},     {"bad-name", "v"},     {"HOSTNAME", "dev"}, {"EMPTY", ""},
        {"9LEADING_DIGIT", "d"}, {"PLAIN", "theirs"},
    };
    const TextMap store{{"SEL", "new"},  {"SAME", "v"},       {"CHANGED", "theirs"},
                        {"bad-name", "v"}, {"9LEADING_DIGIT", "d"}, {"EMPTY", ""}, {"ABSENT", "a"}};
    using Names = std::vector<std::string>;
    struct Case {
        std::string what;
        std::optional<TextMap> store;
        Names selected;
        std::optional<Names> delivered;
        Names want;
    };
    const Case cases[] = {
        // Kept names: exactly those, whatever the store and the selection say
        // now (removed, deselected, rotated, or a plain variable that happens
        // to hold a stored value); in the environment's order, and a name the
        // rule refuses never becomes an engine word.
        {"kept", store, {"SEL"}, Names{"NOT_STORED", "CHANGED", "bad-name", "GONE"}, {"CHANGED", "NOT_STORED"}},
        {"kept, nothing delivered", store, {"SEL", "SAME"}, Names{}, {}},
        {"kept, no store", std::nullopt, {}, Names{"SAME"}, {"SAME"}},
        // A record from before: selected, stored under that name, or holding
        // a stored value under another name.
        {"old record", store, {"ABSENT", "HOSTNAME", "bad-name"},
         std::nullopt, {"SEL", "SAME", "CHANGED", "NOT_STORED", "HOSTNAME", "EMPTY", "9LEADING_DIGIT", "PLAIN"}},
        {"old record, empty store", TextMap{}, {"SEL", "SAME"}, std::nullopt, {"SEL", "SAME"}},
        // A store that does not read: what the box selected.
        {"old record, unreadable store", std::nullopt, {"SEL", "CHANGED", "bad-name", "ABSENT"}, std::nullopt,
         {"SEL", "CHANGED"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(secret_variables(env, c.store, c.selected, c.delivered), c.want) << c.what;
}

}  // namespace
}  // namespace tavrin
