// The fork's temporary image name: one the engines take for every box name.
#include "boxes/fork.h"

#include "engine/images.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(ForkImageName, EveryBoxNameGivesAnImageName) {
    const std::pair<std::string, std::string> cases[] = {
        {"dev", "tavrin-fork-dev-0a1b:latest"},
        {"dev_", "tavrin-fork-dev--0a1b:latest"},
        {"dev-", "tavrin-fork-dev--0a1b:latest"},
        {"a_-_b", "tavrin-fork-a---b-0a1b:latest"},
        {"9__x", "tavrin-fork-9--x-0a1b:latest"},
    };
    for (const auto& [box, want] : cases) {
        ASSERT_TRUE(valid_box_name(box)) << box;
        std::string image = fork_image_name(box, "0a1b");
        EXPECT_EQ(image, want);
        EXPECT_TRUE(valid_image_repository(image.substr(0, image.rfind(':')))) << image;
    }
}

}  // namespace
}  // namespace tavrin
