// The repair of a swap a killed restore left: from which of the three names
// the engine shows, what puts the box back or finishes the swap.
#include "engine/swap.h"

#include "engine/stub_engine.h"
#include "store/records.h"
#include "support/fixtures.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tavrin {
namespace {

using Steps = std::vector<std::vector<std::string>>;

TEST(SwapRepair, EveryPlaceAKillCanLeaveTheNamesIn) {
    const std::string box = "tavrin-b", fresh = "tavrin-b.new-1", aside = "tavrin-b.old-1";
    const std::vector<std::string> rm_fresh{"rm", "-f", "-v", fresh}, rm_aside{"rm", "-f", "-v", aside},
        start{"start", box}, back{"rename", aside, box}, in{"rename", fresh, box};
    struct Case {
        SwapSight seen;
        bool running;
        std::string phase;
        Steps steps;
    };
    const Case cases[] = {
        // Made, not yet swapped (or swapped back): the new one goes.
        {{true, true, false}, true, "making", {rm_fresh, start}},
        {{true, true, false}, false, "back", {rm_fresh}},
        // Killed between the renames: the old one takes its name back.
        {{false, true, true}, true, "swapping", {back, rm_fresh, start}},
        {{false, true, true}, false, "swapping", {back, rm_fresh}},
        // No old container at all: the new one becomes the box's.
        {{false, true, false}, false, "swapping", {in, start}},
        // The new one has the name: the old one goes, freeing its ports.
        {{true, false, true}, true, "swapping", {rm_aside, start}},
        // Only the old one, aside.
        {{false, false, true}, true, "back", {back, start}},
        // One container under the box's name.
        {{true, false, false}, false, "swapping", {start}},
        {{true, false, false}, false, "making", {}},
        {{true, false, false}, true, "back", {start}},
        {{true, false, false}, false, "back", {}},
        {{false, false, false}, true, "swapping", {}},
    };
    for (const Case& c : cases) {
        SwapIntent intent{"b", fresh, aside, c.running, c.phase, {}};
        EXPECT_EQ(swap_repair(intent, c.seen), c.steps)
            << c.seen.box << c.seen.fresh << c.seen.aside << " " << c.running << " " << c.phase;
    }
}

// A swap that cannot be put right yet (here the engine does not say which
// containers it has) keeps its record: a rename, which would move the box's
// name away from the swap's containers, is refused, and an rm takes those
// containers with the box, record and all.
TEST(UnsettledSwap, RenameIsRefusedAndRmTakesItsContainers) {
    test::StubEngine stub("docker");
    test::temp_dir home;
    test::save_record(home.path, new_box_config("b", "default", "img"));
    const std::string intent = home.path + "/intents/swap-b.json";
    std::filesystem::create_directories(home.path + "/intents");
    test::spit(intent, R"({"box":"b","fresh":"tavrin-b.new-1","aside":"tavrin-b.old-1",)"
                       R"("oldWasRunning":true,"phase":"swapping"})");
    stub.answer("inspect", 1, "", "Error: the store is being repaired\n");

    auto r = test::run_tool({"rename", "b", "c"}, {.home = home.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: an interrupted restore of box 'b' could not be put right yet (the "
                     "engine did not answer or refused a step); try again once it answers, or remove the box "
                     "with `tavrin rm b`\n");
    EXPECT_TRUE(std::filesystem::exists(intent));
    EXPECT_TRUE(std::filesystem::exists(home.path + "/boxes/b.json"));
    for (const auto& call : stub.calls()) EXPECT_NE(call.front(), "rename");

    stub.clear_calls();
    r = test::run_tool({"rm", "b", "--yes"}, {.home = home.path});
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = stub.calls();
    for (const std::string name : {"tavrin-b", "tavrin-b.new-1", "tavrin-b.old-1"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), std::vector<std::string>{"rm", "-f", "-v", name}),
                  calls.end())
            << name;
    EXPECT_FALSE(std::filesystem::exists(intent));
    EXPECT_FALSE(std::filesystem::exists(home.path + "/boxes/b.json"));
}

}  // namespace
}  // namespace tavrin
