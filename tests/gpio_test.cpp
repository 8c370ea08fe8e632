// GPIO pad library against the board's GPIO communities: which registers each operation reads
// and writes, and what it refuses to touch.
#include "module/platform/Gpio.h"

#include <gtest/gtest.h>

#include "pi/PiTypes.h"
#include "sim/components/Gpio.h"
#include "tests/support/Harness.h"

namespace {

using sim::AccessKind;
using sim::Json;

constexpr uint16_t kLpcH = 0xA145;
constexpr uint16_t kLpcLp = 0x9D48;
// With this id the library finds no series: its group table is null with a count of 0, and
// register operations are refused.
constexpr uint16_t kLpcUnknown = 0x9D44;

// `extra` is merged over the device id, and the merge has to go into nested objects: an `extra`
// with its own "pch" object, such as {"pmc_present": false}, must leave lpc_device_id in place.
Json Board(uint16_t lpc_device_id, Json extra = Json::object()) {
  return test::Merge({{"pch", {{"lpc_device_id", sim::Hex(lpc_device_id, 4)}}}}, extra);
}

// The pad's number, as eight hex digits, is the key of its settings. Boards with several pads are
// built by merging the results of several calls.
Json Pad(uint32_t pad, Json settings) {
  return {{"gpio", {{"pads", {{sim::Hex(pad, 8), settings}}}}}};
}

// Accesses to the PCR window (the GPIO communities), in order.
std::vector<sim::TraceEntry> PcrAccesses(const sim::World& world) {
  std::vector<sim::TraceEntry> out;
  for (const sim::TraceEntry& e : world.bus().trace().entries()) {
    if (e.kind == AccessKind::kMmio && e.address >= 0xFD000000 && e.address < 0xFE000000) {
      out.push_back(e);
    }
  }
  return out;
}

sim::GpioCommunities& Gpio(const sim::World& world) {
  return world.Get<sim::GpioComponent>()->communities();
}

// Group 6 pad 16 on H: configuration word at port 0xAE, 0x6A8 + 8 * 16.
constexpr GpioPad kPadH = 0x01060010;
// A register's address is 0xFD000000 + (port << 16) + offset. Here the port is 0xAE and the offset
// 0x6A8 + 0x80 = 0x728.
constexpr uint64_t kPadHDw0 = 0xFDAE0728;

// The configuration word is seeded with other bits set, so a write that did not start from the
// current value would lose them. The last two cases leave the word as it was and still expect one
// write: the library does not skip a write that changes nothing.
TEST(GpioPadConfig, SetOutputReadModifyWritesBitZeroOnly) {
  struct Case {
    uint32_t before;
    uint32_t value;
    uint32_t after;
  };
  const Case cases[] = {
      {0x44000200, 1, 0x44000201},
      {0x44000201, 0, 0x44000200},
      {0x8400FF00, 0xFFFFFFFE, 0x8400FF00},  // only bit 0 of the value counts
      {0x8400FF01, 3, 0x8400FF01},
  };
  for (const Case& c : cases) {
    // A new world for each case starts with an empty trace, so the single write counted below
    // belongs to this case.
    auto world = test::Attach(Board(kLpcH, Pad(kPadH, {{"dw0", sim::Hex(c.before, 8)}})));
    EXPECT_EQ(GpioSetPadOutput(kPadH, c.value), EFI_SUCCESS);
    const auto writes = test::Accesses(*world, AccessKind::kMmio, true, kPadHDw0);
    ASSERT_EQ(writes.size(), 1u) << std::hex << c.before;
    EXPECT_EQ(writes[0].value, c.after) << std::hex << c.before;
    EXPECT_EQ(Gpio(*world).PadOutput(kPadH), (c.after & 1) != 0);
  }
}

TEST(GpioPadConfig, InputSamplesTheWiredLevel) {
  for (int level : {0, 1}) {
    auto world = test::Attach(Board(kLpcH, Pad(kPadH, {{"input", level}})));
    // Neither level is 7, so a call that reported success without storing a result would show up.
    UINT32 input = 7;
    EXPECT_EQ(GpioGetPadInput(kPadH, &input), EFI_SUCCESS);
    EXPECT_EQ(input, static_cast<UINT32>(level));
    EXPECT_TRUE(test::Accesses(*world, AccessKind::kMmio, true).empty());
    // The board can change the level afterwards.
    Gpio(*world).SetPadInput(kPadH, level == 0);
    EXPECT_EQ(GpioGetPadInput(kPadH, &input), EFI_SUCCESS);
    EXPECT_EQ(input, static_cast<UINT32>(level == 0));
  }
}

// Each pad has four bits of ownership, eight pads to a register: pad 16 falls in register 16 / 8 =
// 2, at 0x4C + 2 * 4 = 0x54. The single read expected shows that no other register is consulted.
TEST(GpioPadConfig, OwnershipIsReadFromThePadsNibble) {
  // Pad 16's nibble is the low one of the third ownership register (0x4C + 8).
  auto world = test::Attach(Board(kLpcH, Pad(kPadH, {{"owner", 2}})));
  UINT32 owner = 0;
  EXPECT_EQ(GpioGetPadOwner(kPadH, &owner), EFI_SUCCESS);
  EXPECT_EQ(owner, 2u);
  const auto reads = PcrAccesses(*world);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].address, 0xFDAE0054u);
}

// A pad owned by someone else is refused on the strength of its ownership register alone, so the
// configuration word must not appear in the trace, not even as a read.
TEST(GpioPadConfig, ForeignOwnedPadIsNeitherReadNorWritten) {
  auto world = test::Attach(Board(kLpcH, Pad(kPadH, {{"owner", 1}})));
  EXPECT_EQ(GpioSetPadOutput(kPadH, 1), EFI_UNSUPPORTED);
  UINT32 input = 0;
  EXPECT_EQ(GpioGetPadInput(kPadH, &input), EFI_UNSUPPORTED);
  EXPECT_EQ(input, 0u);
  for (const sim::TraceEntry& e : PcrAccesses(*world)) {
    EXPECT_EQ(e.address, 0xFDAE0054u) << "only the ownership register is read";
    EXPECT_FALSE(e.write);
  }
}

// The top byte of a pad number is its series: 0x02000003 is an LP pad, and the board is an H one.
TEST(GpioPadConfig, PadOfTheOtherSeriesIsRefusedBeforeAnyAccess) {
  auto world = test::Attach(Board(kLpcH));
  UINT32 datum = 0;
  EXPECT_EQ(GpioAccessPadCfg(1, 0x02000003, true, &datum), EFI_UNSUPPORTED);
  EXPECT_EQ(GpioSetPadOutput(0x02000003, 1), EFI_UNSUPPORTED);
  UINT32 gpe = 0;
  EXPECT_EQ(GpioGetPadGpe(0x02000003, &gpe), EFI_UNSUPPORTED);
  // This has to come before the ownership query below, which does read a register.
  EXPECT_TRUE(PcrAccesses(*world).empty());
  // Ownership looks only at group and pad: group 0 pad 3 of H.
  UINT32 owner = 9;
  // The series byte is ignored here, so the LP number is looked up in H's table. Pad 3 is in the
  // first ownership register, at 0x20 of port 0xAF; `owner` starts at 9 to show that the 0 was
  // really stored.
  EXPECT_EQ(GpioGetPadOwner(0x02000003, &owner), EFI_SUCCESS);
  EXPECT_EQ(owner, 0u);
  ASSERT_EQ(PcrAccesses(*world).size(), 1u);
  EXPECT_EQ(PcrAccesses(*world)[0].address, 0xFDAF0020u);
}

TEST(GpioPadConfig, PadOutsideItsGroupOnLpTouchesNothing) {
  // Group 6 has 8 pads on LP.
  auto world = test::Attach(Board(kLpcLp, {{"gpio", {{"gpe_routing", "0x00000000"}}}}));
  // Pad 0x10 is 16, while the group's valid pads are 0 to 7.
  const GpioPad pad = 0x02060010;
  UINT32 out = 0;
  EXPECT_EQ(GpioSetPadOutput(pad, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GpioGetPadInput(pad, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GpioGetPadOwner(pad, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GpioGetPadGpe(pad, &out), EFI_INVALID_PARAMETER);
  // This function has no status to return, so false for an invalid pad does not mean that the pad
  // has a GPE of its own.
  EXPECT_FALSE(GpioIsSharedGpe(pad));
  EXPECT_EQ(GpioClearPadGpeStatus(pad), EFI_INVALID_PARAMETER);
  UINT32 status = 0;
  EXPECT_EQ(GpioGetPadGpeStatus(pad, &status), EFI_INVALID_PARAMETER);
  EXPECT_EQ(status, 0xFFFFFFFFu);
  // Group indexes past the table and on an unknown PCH.
  EXPECT_EQ(GpioSetPadOutput(0x02080000, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GpioGetPadOwner(0x02FF0000, &out), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(PcrAccesses(*world).empty());
  EXPECT_TRUE(test::Accesses(*world, AccessKind::kMmio, false, 0xFE000120).empty());
  // The library functions take no world argument, so the first world is destroyed before another
  // one is attached.
  world.reset();

  auto unknown = test::Attach(Board(kLpcUnknown));
  // The two refusals differ because the checks do: the output path finds that the pad's series is
  // not the board's, while the ownership path only looks up the group, and no index fits an empty
  // table.
  EXPECT_EQ(GpioSetPadOutput(0x01000000, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(GpioGetPadOwner(0x01000000, &out), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(PcrAccesses(*unknown).empty());
}

// On an unknown PCH the first and last group ids are still those of H although the table is empty,
// so a caller must go by the count and not by the id range.
TEST(GpioGroups, TablesAndGroupIdsFollowTheSeries) {
  struct Case {
    uint16_t lpc;
    UINT32 count;
    UINT32 first;
    UINT32 last;
  };
  for (const Case& c : {Case{kLpcH, 10, 0x0100, 0x0109}, Case{kLpcLp, 8, 0x0200, 0x0207},
                        Case{kLpcUnknown, 0, 0x0100, 0x0109}}) {
    auto world = test::Attach(Board(c.lpc));
    UINT32 count = 99;
    const GpioGroupRecord* table = GetGpioGroupTable(&count);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(table == nullptr, c.count == 0);
    EXPECT_EQ(GetFirstGpioGroupId(), c.first);
    EXPECT_EQ(GetLastGpioGroupId(), c.last);
  }
  auto world = test::Attach(Board(kLpcH));
  UINT32 count = 0;
  const GpioGroupRecord* h = GetGpioGroupTable(&count);
  EXPECT_EQ(h[6].PortId, 0xAEu);
  EXPECT_EQ(h[6].PadConfigBase, 0x6A8u);
  EXPECT_EQ(h[4].PadCount, 13u);
  // All ones marks a group without an SMI status register. It is why clearing all SMI status on H
  // takes nine writes for ten groups.
  EXPECT_EQ(h[9].SmiStatusRegOffset, 0xFFFFFFFFu);
}

TEST(GpioGpe, RoutingGivesEachGroupItsDwordOrTheSharedGpe) {
  auto world = test::Attach(Board(kLpcH, {{"gpio", {{"gpe_routing", "0x00000765"}}}}));
  struct Case {
    GpioPad pad;
    UINT32 gpe;
  };
  // The routing value 0x765 is read from its lowest nibble: group 5 gets GPEs 0-31, group 6 gets
  // 32-63 and group 7 gets 64-95. Pad 0x17 of group 7 is thus 64 + 23 = 87. Groups 2 and 9 are in
  // no nibble, so their pads share GPE 111.
  const Case cases[] = {
      {0x01050003, 3}, {0x01060003, 35}, {0x01070017, 87}, {0x01020003, 111}, {0x01090000, 111},
  };
  for (const Case& c : cases) {
    UINT32 gpe = 0;
    EXPECT_EQ(GpioGetPadGpe(c.pad, &gpe), EFI_SUCCESS);
    EXPECT_EQ(gpe, c.gpe) << std::hex << c.pad;
    EXPECT_EQ(GpioIsSharedGpe(c.pad), c.gpe == 111) << std::hex << c.pad;
  }
  // Each lookup reads the routing register at PWRM + 0x120.
  EXPECT_FALSE(test::Accesses(*world, AccessKind::kMmio, false, 0xFE000120).empty());
  GpioGroupId g0 = 0, g1 = 0, g2 = 0;
  EXPECT_EQ(GpioGetGpeGroups(&g0, &g1, &g2), EFI_SUCCESS);
  EXPECT_EQ(g0, 0x0105u);
  EXPECT_EQ(g1, 0x0106u);
  EXPECT_EQ(g2, 0x0107u);
}

// The routing value is the same as in the test above, where pad 3 of group 5 had GPE 3. Without
// the PMC it must not even be read; the group query fails, but the lookup of a pad's GPE still
// succeeds with the shared one.
TEST(GpioGpe, WithoutThePmcEveryPadIsOnTheSharedGpe) {
  auto world = test::Attach(
      Board(kLpcH, {{"pch", {{"pmc_present", false}}}, {"gpio", {{"gpe_routing", "0x00000765"}}}}));
  GpioGroupId g0 = 0, g1 = 0, g2 = 0;
  EXPECT_EQ(GpioGetGpeGroups(&g0, &g1, &g2), EFI_UNSUPPORTED);
  UINT32 gpe = 0;
  EXPECT_EQ(GpioGetPadGpe(0x01050003, &gpe), EFI_SUCCESS);
  EXPECT_EQ(gpe, 111u);
  EXPECT_TRUE(GpioIsSharedGpe(0x01060003));
  EXPECT_TRUE(test::Accesses(*world, AccessKind::kMmio, false, 0xFE000120).empty());
}

TEST(GpioGpe, ClearingASharedPadsStatusWritesOnlyItsBit) {
  // Group 2 is not routed: its pads signal through the group's GPE status at 0xAE:0x140.
  Json board = Board(kLpcH, {{"gpio", {{"gpe_routing", "0x00000765"}}}});
  board = test::Merge(board, Pad(0x01020005, {{"gpe_status", true}}));
  board = test::Merge(board, Pad(0x01020007, {{"gpe_status", true}}));
  auto world = test::Attach(board);
  UINT32 status = 0;
  EXPECT_EQ(GpioGetPadGpeStatus(0x01020005, &status), EFI_SUCCESS);
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(GpioClearPadGpeStatus(0x01020005), EFI_SUCCESS);
  const auto writes = test::Accesses(*world, AccessKind::kMmio, true);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, 0xFDAE0140u);
  // Status bits clear when written as one. With pads 5 and 7 both pending the register holds 0xA0,
  // and writing that back would drop pad 7's event too; only 1 << 5 = 0x20 may be written.
  EXPECT_EQ(writes[0].value, 0x00000020u);
  EXPECT_FALSE(Gpio(*world).GpeStatus(0x01020005));
  EXPECT_TRUE(Gpio(*world).GpeStatus(0x01020007));
  EXPECT_EQ(GpioGetPadGpeStatus(0x01020005, &status), EFI_SUCCESS);
  EXPECT_EQ(status, 0u);

  // A pad with a direct GPE has no group status to clear or read.
  EXPECT_EQ(GpioClearPadGpeStatus(0x01060005), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GpioGetPadGpeStatus(0x01060005, &status), EFI_INVALID_PARAMETER);
  EXPECT_EQ(status, 0xFFFFFFFFu);
  // The count is still the one write from before, so the refused clear reached no register.
  EXPECT_EQ(test::Accesses(*world, AccessKind::kMmio, true).size(), 1u);
}

// Comparing whole vectors checks the order as well as the set of registers. An unknown PCH has no
// groups to clear, and that counts as success.
TEST(GpioSmi, ClearAllWritesEveryGroupWithAnSmiStatusInTableOrder) {
  struct Case {
    uint16_t lpc;
    std::vector<uint64_t> addresses;
  };
  const Case cases[] = {
      {kLpcLp, {0xFDAF0180, 0xFDAF0184, 0xFDAE0180, 0xFDAE0184, 0xFDAE0188}},
      {kLpcH,
       {0xFDAF0180, 0xFDAF0184, 0xFDAE0180, 0xFDAE0184, 0xFDAE0188, 0xFDAE018C, 0xFDAE0190,
        0xFDAE0194, 0xFDAC0180}},
      {kLpcUnknown, {}},
  };
  for (const Case& c : cases) {
    auto world = test::Attach(Board(c.lpc));
    EXPECT_EQ(GpioClearAllSmiStatus(), EFI_SUCCESS);
    std::vector<uint64_t> addresses;
    for (const sim::TraceEntry& e : test::Accesses(*world, AccessKind::kMmio, true)) {
      EXPECT_EQ(e.value, 0xFFFFFFFFu);
      addresses.push_back(e.address);
    }
    EXPECT_EQ(addresses, c.addresses) << std::hex << c.lpc;
  }
}

TEST(GpioSmi, StatusIsWriteOneToClear) {
  auto world = test::Attach(Board(kLpcLp, Pad(0x02040003, {{"smi_status", true}})));
  EXPECT_TRUE(Gpio(*world).SmiStatus(0x02040003));
  EXPECT_EQ(GpioClearAllSmiStatus(), EFI_SUCCESS);
  EXPECT_FALSE(Gpio(*world).SmiStatus(0x02040003));
}

// The second call sets a level the pad already has, so it brings no notification. The first one
// does, which also shows that the pad starts low.
TEST(GpioModel, ObserversSeeOutputChangesOnly) {
  auto world = test::Attach(Board(kLpcH));
  std::vector<std::pair<GpioPad, bool>> seen;
  Gpio(*world).AddOutputObserver([&](GpioPad pad, bool level) { seen.emplace_back(pad, level); });
  EXPECT_EQ(GpioSetPadOutput(kPadH, 1), EFI_SUCCESS);
  EXPECT_EQ(GpioSetPadOutput(kPadH, 1), EFI_SUCCESS);
  EXPECT_EQ(GpioSetPadOutput(kPadH, 0), EFI_SUCCESS);
  const std::vector<std::pair<GpioPad, bool>> expected = {{kPadH, true}, {kPadH, false}};
  EXPECT_EQ(seen, expected);
}

// The scenario is rejected while the world is being attached, before any library call: first a pad
// number beyond its group's size, then an LP pad on an H board.
TEST(GpioModel, PadsTheSeriesLacksAreScenarioErrors) {
  EXPECT_THROW(test::Attach(Board(kLpcLp, Pad(0x02060010, {{"input", 1}}))), sim::ScenarioError);
  EXPECT_THROW(test::Attach(Board(kLpcH, Pad(0x02000000, {{"input", 1}}))), sim::ScenarioError);
}

}  // namespace
