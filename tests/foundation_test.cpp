#include <gtest/gtest.h>

#include <set>

#include "sim/components/Components.h"
#include "sim/scenario/World.h"
#include "support/Harness.h"

TEST(WorldSmoke, DefaultBoardBoots) {
  sim::World world(sim::MakeComponents, sim::Json::object());
  world.Boot();
  EXPECT_EQ(world.result().entry_status, 0u);
}

// A later phase walks the HOB list by each header's length: on the default board, after the
// module's odd-length HOBs, that walk still meets every created HOB and ends at the end HOB.
TEST(FoundationHobs, TheListStaysWalkableByLengthAfterTheModulesHobs) {
  auto world = test::Boot();
  const sim::Foundation& f = world->foundation();
  std::set<uint32_t> seen;
  const uint8_t* p = f.hob_list();
  const uint8_t* end = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(f.phit()->EfiEndOfHobList));
  int steps = 0;
  for (; p < end && steps < 1000; ++steps) {
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
    const uint32_t length = h->HobLength;  // a copy: after an odd length the header is unaligned
    ASSERT_GE(length, 8u);
    seen.insert(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
    p += length;
  }
  EXPECT_EQ(p, end);
  const uint16_t last_type = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p)->HobType;
  EXPECT_EQ(last_type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  ASSERT_GE(f.created_hobs().size(), 2u);  // CpuInfoHob and TbtInfoHob on the default board
  for (uint32_t created : f.created_hobs()) EXPECT_EQ(seen.count(created), 1u);
}
