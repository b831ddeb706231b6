// The repair of a swap a killed restore left: from which of the three names
// the engine shows, what puts the box back or finishes the swap.
#include "engine/swap.h"

#include <gtest/gtest.h>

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
        SwapIntent intent{"b", fresh, aside, c.running, c.phase};
        EXPECT_EQ(swap_repair(intent, c.seen), c.steps)
            << c.seen.box << c.seen.fresh << c.seen.aside << " " << c.running << " " << c.phase;
    }
}

}  // namespace
}  // namespace tavrin
