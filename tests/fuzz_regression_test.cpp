// Inputs the fuzz harnesses found that broke the simulated world, kept as regression cases (the
// asan preset runs them under ASan and UBSan).
#include <gtest/gtest.h>

#include <cstring>

#include "module/core/ConfigBlocks.h"
#include "module/core/PolicyPpis.h"
#include "module/policy/chipset/Chipset.h"
#include "sim/components/Components.h"
#include "sim/components/PeiCachePpi.h"
#include "support/Harness.h"

namespace {

using sim::Json;

// hob_list: a raw HOB whose length is odd puts the next header at an odd address; the report's
// walk must read it as bytes, not through a misaligned reference.
TEST(FuzzRegression, ReportWalksHobsAtOddAddresses) {
  auto world = std::make_unique<sim::World>(sim::MakeComponents, Json::object());
  const uint8_t hobs[] = {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00,                                             // type 0x0500, length 9
                          0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};  // then one of 8
  ASSERT_NE(world->foundation().AddRawHob(hobs, sizeof(hobs)), nullptr);
  world->Boot();
  const Json report = sim::BuildReport(*world);
  const Json& list = report["hobs"];
  size_t raw = 0;
  while (raw < list.size() && list[raw]["type"] != "0x0500") ++raw;
  ASSERT_LT(raw + 2, list.size());  // the two raw HOBs, then at least the end HOB
  EXPECT_EQ(list[raw]["length"], 9);
  const uint32_t first = std::stoul(list[raw]["address"].get<std::string>(), nullptr, 16);
  EXPECT_EQ(list[raw + 1]["address"], sim::Hex(first + 9, 8));  // at an odd address, 9 bytes on
  EXPECT_EQ(list[raw + 1]["type"], "0x0003");
  EXPECT_EQ(list.back()["name"], "end");
}

// config_block_table: a graphics block at an odd offset of its table. The flag update must not
// dereference a misaligned word (UBSan stops the asan suite on one).
TEST(FuzzRegression, GraphicsBlockAtAnOddOffset) {
  auto world = test::Attach();
  auto* table = static_cast<uint8_t*>(world->foundation().AllocatePeerMemory(0x100));
  const uint32_t size = 0x100;  // the table's stated size
  std::memcpy(table, &size, 4);
  table[0x11] = 1;               // one block
  const uint32_t offset = 0x31;  // at an odd offset
  std::memcpy(table + 0x18, &offset, 4);
  const uint16_t id = kGraphicsConfigBlockId;
  std::memcpy(table + offset, &id, 2);
  EXPECT_EQ(UpdateSaGraphicsPolicy(table), EFI_SUCCESS);
  uint32_t flags = 0;
  std::memcpy(&flags, table + offset + 0x08, 4);
  EXPECT_EQ(flags >> 27 & 1u, 1u);  // the built-in SaSetup has graphics on
  test::ExpectGuardsIntact(*world);
}

// config_block_table: a table of 0x28 bytes whose graphics block (id 2) sits at offset 4, so
// that the block's GraphicsFile2Data word (+0x14) is the table's offset entry 0. The graphics
// update stores a flash address there; the cache set-up's lookup of block 0 must then skip that
// entry, which points outside the table, instead of reading through it.
TEST(FuzzRegression, GraphicsBlockOverlappingTheOffsetArray) {
  sim::World world(sim::MakeComponents,
                   Json{{"foundation", {{"withhold", {sim::GuidToString(SiliconPolicyPpiGuid)}}}}});
  sim::Foundation& f = world.foundation();
  auto* table = static_cast<uint8_t*>(f.AllocatePeerMemory(0x28));
  const uint32_t size = 0x28, offset = 4;
  const uint16_t id = kGraphicsConfigBlockId;
  std::memcpy(table, &size, 4);
  table[0x11] = 1;
  std::memcpy(table + 0x18, &offset, 4);
  std::memcpy(table + offset, &id, 2);
  auto* guid = static_cast<EFI_GUID*>(f.AllocatePeerMemory(sizeof(EFI_GUID)));
  *guid = SiliconPolicyPpiGuid;
  auto* descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR*>(f.AllocatePeerMemory(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  *descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, guid, table};
  f.InstallPpi(descriptor, false);
  world.Boot();
  EXPECT_TRUE(world.result().guard_violations.empty()) << test::GuardReport(world);
  ASSERT_TRUE(world.result().end_of_pei_status.has_value());
  EXPECT_EQ(*world.result().end_of_pei_status, EFI_SUCCESS);
  uint32_t base_address = 0, entry = 0;
  std::memcpy(&base_address, table + offset + 0x20, 4);
  std::memcpy(&entry, table + 0x18, 4);
  EXPECT_EQ(base_address, 0xC0000000u);  // the graphics update ran
  EXPECT_GT(entry, size);                // and left a flash address in the offset entry
  // No block 0 was found: nothing above SMRAM (0x88000000 + 0x800000) is kept uncached.
  uint64_t lowest_uncached = UINT64_MAX;
  for (const sim::CacheCall& c : world.Get<sim::CacheComponent>()->calls()) {
    if (c.op == "SetRangeAttribute" && c.type == 0 && c.base >= 0x100000) {
      lowest_uncached = std::min(lowest_uncached, c.base);
    }
  }
  EXPECT_EQ(lowest_uncached, 0x88800000u);
}

}  // namespace
