// How rm recognises a container the tool made for a box whose record is gone:
// both labels, exactly, or the container is left alone.
#include "boxes/remove.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

TEST(LeftoverContainer, OnlyBothLabelsNamingThisBoxCount) {
    struct Case {
        std::string labels;
        bool ours;
    };
    const Case cases[] = {
        {R"({"tavrin-name":"dev","tavrin.managed":"1"})", true},
        {R"({"other":"x","tavrin.managed":"1","tavrin-name":"dev"})", true},
        {R"({"tavrin-name":"dev"})", false},
        {R"({"tavrin.managed":"1"})", false},
        {R"({"tavrin-name":"dev2","tavrin.managed":"1"})", false},
        {R"({"tavrin-name":"de","tavrin.managed":"1"})", false},
        {R"({"tavrin-name":"dev","tavrin.managed":"true"})", false},
        {R"({"tavrin-name":"dev","tavrin.managed":1})", false},
        {R"({})", false},
        {"null", false},  // no labels at all
        {"map[tavrin-name:dev tavrin.managed:1]", false},  // not JSON
        {"", false},
    };
    for (const Case& c : cases) {
        CommandOutput inspected;
        inspected.code = 0;
        inspected.out = "running\t0a1b\t2c3d\t" + c.labels + "\n";
        EXPECT_EQ(made_for_box(owner_from_inspect(inspected), "dev"), c.ours) << c.labels;
    }
}

}  // namespace
}  // namespace tavrin
