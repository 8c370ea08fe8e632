// CreateHob lays HOBs out as a PEI core does: each one an 8-byte multiple that its header states,
// so the next HOB follows at HobLength.
#include <gtest/gtest.h>

#include "pi/Hob.h"
#include "tests/support/Harness.h"

namespace {

TEST(FoundationCreateHob, RoundsTheLengthUpAndStatesIt) {
  const std::pair<UINT16, UINT16> cases[] = {{47, 48}, {48, 48}, {24, 24}, {25, 32}, {0xFFF1, 0xFFF8}};
  for (const auto& [asked, stated] : cases) {
    auto world = test::Attach({{"foundation", {{"hob_arena_size", "0x20000"}}}});
    void* hob = nullptr;
    ASSERT_EQ(world->foundation().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, asked, &hob), EFI_SUCCESS) << asked;
    const auto* header = static_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    EXPECT_EQ(header->HobLength, stated) << asked;
    const auto* next = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(static_cast<const uint8_t*>(hob) + stated);
    EXPECT_EQ(next->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST) << asked;
  }
  // A length that would round past 0xFFFF cannot be stated in the header.
  auto world = test::Attach({{"foundation", {{"hob_arena_size", "0x20000"}}}});
  void* hob = nullptr;
  EXPECT_EQ(world->foundation().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 0xFFF9, &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(hob, nullptr);
}

}  // namespace
