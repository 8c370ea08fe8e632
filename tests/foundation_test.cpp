#include <gtest/gtest.h>

#include "sim/scenario/World.h"

TEST(WorldSmoke, DefaultBoardBoots) {
  sim::World world(sim::Json::object());
  world.Boot();
  EXPECT_EQ(world.result().entry_status, 0u);
}
