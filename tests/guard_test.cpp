// The simulated world's memory guards and unclaimed-access sites: a write just outside what the
// module was given is found after the boot and reported; a write just inside is not.
#include <gtest/gtest.h>

#include <cstring>

#include <functional>
#include <string>

#include "module/core/PolicyPpis.h"
#include "pi/Guids.h"
#include "sim/components/Components.h"
#include "sim/foundation/GuestMemory.h"
#include "support/Harness.h"

namespace {

using sim::Json;

struct GuardCase {
  const char* name;
  const char* area;  // expected start of the violation's area; null: no violation
  std::function<void(sim::World&)> write;
};

uint8_t* Pool(sim::World& w, uint32_t size) {
  void* p = nullptr;
  EXPECT_EQ(w.foundation().AllocatePool(size, &p), EFI_SUCCESS);
  return static_cast<uint8_t*>(p);
}

// EfiEndOfHobList holds the address of the 8-byte end HOB itself, so indexes 0 to 7 of the result
// fall inside it and index 8 is the first byte after the list. The value is read from the PHIT on
// every call, because appending a HOB moves it.
uint8_t* HobListEnd(sim::World& w) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(w.foundation().phit()->EfiEndOfHobList));
}

TEST(Guards, WritesOutsideGivenMemoryAreFound) {
  const GuardCase cases[] = {
      {"last byte of a pool allocation", nullptr, [](sim::World& w) { Pool(w, 12)[11] = 0; }},
      {"one past a pool allocation", "pool allocation 1",
       [](sim::World& w) { Pool(w, 12)[12] = 0; }},
      {"into the padding of a pool allocation", "pool allocation 2",
       [](sim::World& w) {
         // This first allocation only makes the damaged one number 2. Five bytes round up to 8,
         // which leaves indexes 5 to 7 as padding, and a write there must be reported too.
         Pool(w, 8);
         Pool(w, 5)[7] = 0;
       }},
      {"far past the last pool allocation", "free pool after the last allocation",
       [](sim::World& w) { Pool(w, 8)[8 + 16 + 40] = 0; }},
      {"far past one, then another allocated", "free pool after the last allocation",
       [](sim::World& w) {
         // Offset 28 is 4 bytes past the 16-byte guard. The 64-byte allocation that follows takes
         // offsets 24 to 87 and so covers the damage, which must be noticed before that space is
         // handed out.
         Pool(w, 8)[8 + 16 + 4] = 0;
         Pool(w, 64);
       }},
      {"before the first pool allocation", "pool start", [](sim::World& w) { Pool(w, 4)[-1] = 0; }},
      {"one past peer memory", "peer memory",
       [](sim::World& w) { static_cast<uint8_t*>(w.foundation().AllocatePeerMemory(20))[20] = 1; }},
      {"the end HOB", "the end HOB", [](sim::World& w) { HobListEnd(w)[2] = 0; }},
      {"past the HOB list end", "after the HOB list end",
       [](sim::World& w) { HobListEnd(w)[8] = 0; }},
      {"past the end, then a HOB appended", "after the HOB list end",
       [](sim::World& w) {
         // The appended HOB takes offsets 0 to 7 and the end HOB moves to 8 to 15, over the stray
         // byte at 9. The damage has to be recorded before the list grows, or no trace of it would
         // be left.
         HobListEnd(w)[9] = 0;
         uint8_t hob[8] = {0x03, 0x00, 0x08, 0x00};
         w.foundation().AddRawHob(hob, sizeof(hob));
       }},
      {"the services table", "Foundation services table",
       [](sim::World& w) {
         // XOR changes the byte whatever it held, where a plain store could write the value
         // already there and leave nothing to find.
         const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(*w.foundation().services()))[0x4C] ^=
             1;
       }},
      {"flash", "flash 0xFF820000",
       [](sim::World& w) {
         sim::FlashVolume* v =
             w.foundation().AddVolume(0xFF820000, std::vector<uint8_t>(0x100, 0xFF), false);
         v->host[0x80] = 0;
       }},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = test::Attach();
    c.write(*world);
    const auto violations = world->foundation().CheckGuards();
    if (c.area == nullptr) {
      // The message is evaluated only when the expectation fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(violations.empty()) << violations.front().area;
      continue;
    }
    // Exactly one violation is wanted: a single stray byte must not be reported under two areas.
    // ASSERT also protects the indexing below.
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].area.rfind(c.area, 0), 0u) << violations[0].area;
    EXPECT_EQ(violations[0].bytes, 1u);
  }
}

TEST(Guards, PoolAllocationsStayAlignedAndApart) {
  auto world = test::Attach();
  const uint8_t* a = Pool(*world, 3);
  const uint8_t* b = Pool(*world, 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a), 0x50200010u);  // after the 16-byte leading guard
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b), 0x50200028u);  // 3 rounded to 8, then 16 of guard
  EXPECT_EQ(a[3], sim::kGuardByte);
}

TEST(Guards, BootReportListsViolationsAndUnclaimedSites) {
  auto world = std::make_unique<sim::World>(sim::MakeComponents, Json::object());
  world->Boot();
  HobListEnd(*world)[12] = 0x55;
  // The same read twice makes one site with count 2, while the total counts each access: 2 reads
  // and 1 write give 3 accesses at 2 sites.
  world->bus().Read(sim::AccessKind::kMmio, 0xFED00000, 4);
  world->bus().Read(sim::AccessKind::kMmio, 0xFED00000, 4);
  world->bus().Write(sim::AccessKind::kIo, 0x1234, 1, 0);
  // The check runs at the end of Boot; run it again as a later boot would.
  const_cast<sim::BootResult&>(world->result()).guard_violations =
      world->foundation().CheckGuards();
  const Json report = sim::BuildReport(*world);
  ASSERT_EQ(report["guard_violations"].size(), 1u);
  EXPECT_EQ(report["guard_violations"][0]["area"], "after the HOB list end");
  EXPECT_EQ(report["unclaimed_accesses"], 3u);
  const Json& sites = report["unclaimed_sites"];
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0]["kind"], "mmio");
  EXPECT_EQ(sites[0]["access"], "read");
  EXPECT_EQ(sites[0]["address"], "0xFED00000");
  EXPECT_EQ(sites[0]["count"], 2u);
  EXPECT_EQ(sites[1]["kind"], "io");
  EXPECT_EQ(sites[1]["access"], "write");
  EXPECT_EQ(sites[1]["address"], "0x1234");
}

TEST(Withhold, PpisAndGuidHobsOfAnyPublisherAreLeftOut) {
  const EFI_GUID hob_name = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
  auto world =
      test::Attach({{"foundation",
                     {{"withhold",
                       {"2AB86EF5-ECB5-4134-B556-3854CA1FE1B4",
                        "AEBFFA01-7EDC-49FF-8D88-CB848C5E8670", sim::GuidToString(hob_name)}}}}});
  sim::Foundation& f = world->foundation();
  void* ppi = nullptr;
  EXPECT_EQ(f.LocatePpi(&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(f.LocatePpi(&PolicyStatusPpiGuid, 0, nullptr, &ppi), EFI_NOT_FOUND);
  // A GUID that is not on the withheld list is still found, so the two misses above come from the
  // list and not from a lookup that fails for everything.
  EXPECT_EQ(f.LocatePpi(&gEfiFirmwareFileSystem2Guid, 0, nullptr, &ppi), EFI_SUCCESS);
  const uint8_t data[4] = {1, 2, 3, 4};
  const EFI_HOB_GUID_TYPE* hob = f.AddGuidHob(hob_name, data, sizeof(data));
  ASSERT_NE(hob, nullptr);  // the publisher still gets its bytes
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(hob + 1)[3], 4);
  for (const EFI_GUID& g : f.PublishedGuids()) EXPECT_FALSE(CompareGuid(&g, &hob_name));
  // Nor is it in the HOB list.
  const uint8_t* p = f.hob_list();
  const uint8_t* end = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(f.phit()->EfiEndOfHobList));
  while (p < end) {
    EFI_HOB_GUID_TYPE h;  // a copy: after an odd-length HOB the header is unaligned
    std::memcpy(&h, p, sizeof(h));
    if (h.Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      EXPECT_FALSE(CompareGuid(&h.Name, &hob_name));
    }
    // A length below the 8-byte header, zero above all, would keep the walk from moving to the
    // next HOB, so the test stops here instead of looping.
    ASSERT_GE(h.Header.HobLength, 8u);
    p += h.Header.HobLength;
  }
}

}  // namespace
