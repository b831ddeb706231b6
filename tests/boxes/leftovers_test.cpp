/*
 * Checks how a box name is read out of a container name: the tavrin- prefix and an .old- or .new-
 * ending come off, and nullopt answers when no valid name is left.
 */
#include "boxes/leftovers.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Leftovers, TheBoxAContainerNameSpeaksFor) {
    EXPECT_EQ(container_box_name("tavrin-dev"), "dev");
    EXPECT_EQ(container_box_name("tavrin-dev.old-1a2b"), "dev");
    EXPECT_EQ(container_box_name("tavrin-dev.new-1a2b"), "dev");
    EXPECT_EQ(container_box_name("tavrin-"), std::nullopt);
    EXPECT_EQ(container_box_name("tavrin-../x"), std::nullopt);
    EXPECT_EQ(container_box_name("other-dev"), std::nullopt);
    EXPECT_EQ(container_box_name("tavrin-Dev"), std::nullopt);
}

}  // namespace
}  // namespace tavrin
