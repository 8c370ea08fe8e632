// Chipset policy and early chipset set-up: the SiliconPolicyPpi peer's config blocks, the early
// power-management status clearing, the graphics block update and the PCIe device table.
#include <gtest/gtest.h>

#include <cstring>

#include "module/core/ConfigBlocks.h"
#include "module/core/PolicyPpis.h"
#include "sim/peers/SiliconPolicy.h"
#include "tests/support/Harness.h"

namespace {

using sim::Json;

uint32_t Load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// --- The SiliconPolicyPpi peer: a table the module's GetConfigBlock reads.

TEST(SiliconPolicyPeer, ConfigBlocksFoundThroughTheInstalledInterface) {
  auto world = test::Attach();
  void* table = nullptr;
  ASSERT_EQ(world->foundation().LocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &table), EFI_SUCCESS);
  const auto* bytes = static_cast<const uint8_t*>(table);
  EXPECT_EQ(bytes[0x11], 2);  // block count

  void* block0 = nullptr;
  ASSERT_EQ(GetConfigBlock(table, 0, &block0), EFI_SUCCESS);
  EXPECT_EQ(Load32(static_cast<uint8_t*>(block0) + 0x2C), 0x04800000u);
  void* block2 = nullptr;
  ASSERT_EQ(GetConfigBlock(table, 2, &block2), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t*>(block2)[0], 2);
  EXPECT_EQ(static_cast<uint8_t*>(block2) - bytes, Load32(bytes + 0x18 + 4));
}

TEST(SiliconPolicyPeer, BlockListAndValuesFromTheScenario) {
  auto world = test::Attach({{"peers",
                              {{"SiliconPolicyPpi",
                                {{"blocks", {2, 7, 0, 0}}, {"AboveSmramSize", "0x1000000"}}}}}});
  void* table = world->Get<sim::SiliconPolicyComponent>()->table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(table)[0x11], 4);
  void* block0 = nullptr;
  ASSERT_EQ(GetConfigBlock(table, 0, &block0), EFI_SUCCESS);
  EXPECT_EQ(Load32(static_cast<uint8_t*>(block0) + 0x2C), 0x01000000u);
  // The first of two blocks with id 0 is the one found: the third in table order.
  EXPECT_EQ(static_cast<uint8_t*>(block0) - static_cast<uint8_t*>(table),
            Load32(static_cast<uint8_t*>(table) + 0x18 + 8));

  auto empty = Json{{"peers", {{"SiliconPolicyPpi", {{"blocks", Json::array()}}}}}};
  world.reset();
  world = test::Attach(empty);
  void* block = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(GetConfigBlock(world->Get<sim::SiliconPolicyComponent>()->table(), 0, &block), EFI_NOT_FOUND);
  EXPECT_EQ(block, reinterpret_cast<void*>(0x1234));
}

TEST(SiliconPolicyPeer, AbsentWhenTheScenarioSaysSo) {
  auto world = test::Attach({{"peers", {{"SiliconPolicyPpi", {{"present", false}}}}}});
  void* table = nullptr;
  EXPECT_EQ(world->foundation().LocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &table), EFI_NOT_FOUND);
}

}  // namespace
