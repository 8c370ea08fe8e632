// CreateHob keeps the length the caller asked for in the header, and the next HOB starts that
// many bytes on, so walkers that step by HobLength land on it whatever the length.
#include <gtest/gtest.h>

#include <cstring>

#include "pi/Hob.h"
#include "tests/support/Harness.h"

namespace {

TEST(FoundationCreateHob, NextHobStartsHobLengthBytesOn) {
  auto world = test::Attach({{"foundation", {{"hob_arena_size", "0x20000"}}}});
  sim::Foundation& f = world->foundation();
  // 0x2F and 0x69 are the lengths of the module's own HOBs; 0xFFFF the largest a header states.
  const UINT16 lengths[] = {0x2F, 0x69, 0x18, 0x30, 0xFFFF};
  std::vector<const EFI_HOB_GENERIC_HEADER*> created;
  for (UINT16 length : lengths) {
    void* hob = nullptr;
    ASSERT_EQ(f.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, length, &hob), EFI_SUCCESS) << length;
    created.push_back(static_cast<const EFI_HOB_GENERIC_HEADER*>(hob));
  }
  for (size_t i = 0; i < created.size(); ++i) {
    const UINT16 stated = created[i]->HobLength;  // a copy: the HOB may lie at an odd address
    EXPECT_EQ(stated, lengths[i]);
    const auto* next = reinterpret_cast<const uint8_t*>(created[i]) + lengths[i];
    if (i + 1 < created.size()) {
      EXPECT_EQ(next, reinterpret_cast<const uint8_t*>(created[i + 1])) << i;
    } else {
      const UINT16 type = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(next)->HobType;
      EXPECT_EQ(type, EFI_HOB_TYPE_END_OF_HOB_LIST);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(next), f.phit()->EfiEndOfHobList);
    }
  }
}

}  // namespace

namespace {

TEST(FoundationCreateHob, ReportWalksPastOddLengths) {
  auto world = test::Attach();
  const EFI_GUID name = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  world->NameGuid(name, "OddHob");
  for (UINT16 length : {UINT16{0x2F}, UINT16{0x69}}) {
    void* hob = nullptr;
    ASSERT_EQ(world->foundation().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, length, &hob),
              EFI_SUCCESS);
    std::memcpy(static_cast<uint8_t*>(hob) + 8, &name, sizeof(name));
  }
  const sim::Json hobs = sim::BuildReport(*world)["hobs"];
  std::vector<std::string> seen;
  for (const sim::Json& h : hobs)
    seen.push_back(h["name"].get<std::string>() + "/" + std::to_string(h["length"].get<int>()));
  // The board's own HOBs come first; the two odd-length ones and the end HOB close the list.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "PHIT/56");
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{"OddHob/47", "OddHob/105", "end/8"}));
  const sim::Json& odd = hobs[hobs.size() - 3];
  EXPECT_EQ(odd["bytes"].get<std::string>().substr(0, 8), "04002f00");
  EXPECT_EQ(odd["origin"], "module");
}

}  // namespace
