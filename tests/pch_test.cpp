// PCH identification, PCR reads, the PWRM base and the PM-timer delay, called directly on a
// simulated board and checked against its registers, trace and virtual clock.
#include "module/core/ModuleState.h"
#include "module/platform/PchInfo.h"
#include "support/Harness.h"

namespace {

using test::Json;

Json Lpc(uint16_t id) { return {{"pch", {{"lpc_device_id", sim::Hex(id)}}}}; }

TEST(PchIdentification, DeviceIdTable) {
  struct Row {
    uint16_t id;
    PchSeries series;
    PchGeneration generation;
    uint8_t root_ports;
    uint32_t tbt_group;
  };
  const Row rows[] = {
      {0xA145, PchSeriesH, PchGeneration100, 20, 0x0106},
      {0xA140, PchSeriesH, PchGeneration100, 20, 0x0106},
      {0xA14B, PchSeriesH, PchGeneration100, 20, 0x0106},
      {0xA150, PchSeriesH, PchGeneration100, 20, 0x0106},
      {0x9D40, PchSeriesLp, PchGeneration100, 12, 0x0206},
      {0x9D48, PchSeriesLp, PchGeneration100, 12, 0x0206},
      {0x9D44, PchSeriesUnknown, PchGenerationOther, 0, 0x0106},
      {0xA151, PchSeriesUnknown, PchGenerationOther, 0, 0x0106},
      {0xFFFF, PchSeriesUnknown, PchGenerationOther, 0, 0x0106},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.id);
    auto world = test::Attach(Lpc(row.id));
    EXPECT_EQ(GetPchSeries(), row.series);
    EXPECT_EQ(GetPchGeneration(), row.generation);
    EXPECT_EQ(GetPchRootPortCount(), row.root_ports);
    EXPECT_EQ(GetTbtGpioGroupId(), row.tbt_group);
    // The id is read at its ECAM address, 0:31.0 offset 2.
    EXPECT_FALSE(test::Accesses(*world, sim::AccessKind::kMmio, false, 0xE00F8002).empty());
  }
}

uint64_t ReadCount(const sim::World& world, uint64_t address) {
  uint64_t n = 0;
  for (const sim::TraceEntry& e : test::Accesses(world, sim::AccessKind::kMmio, false, address)) n += e.count;
  return n;
}

TEST(PchIdentification, ResultsDoNotDependOnTheCacheWords) {
  auto world = test::Attach(Lpc(0x9D41));
  EXPECT_EQ(GetPchSeries(), PchSeriesLp);
  EXPECT_EQ(GetPchSeries(), PchSeriesLp);
  EXPECT_EQ(ReadCount(*world, 0xE00F8002), 1u);  // the cached result is used
  // A store that did not take (module image in flash) leaves the words at their initial values:
  // the id is read again and the results are the same.
  PchIdCache = 3;
  PchGenerationCache = 2;
  EXPECT_EQ(GetPchSeries(), PchSeriesLp);
  EXPECT_EQ(GetPchGeneration(), PchGeneration100);
  EXPECT_EQ(ReadCount(*world, 0xE00F8002), 3u);
}

TEST(ReadPcr, AlignmentAndWidths) {
  auto world = test::Attach({{"pch", {{"pcr", {{"0xC0:0x2778", "0x12345678"}}}}}});
  uint32_t out = 0xAAAAAAAA;
  EXPECT_EQ(ReadPcr(2, 0xC0, 0x2778, &out), EFI_SUCCESS);
  EXPECT_EQ(out, 0xAAAA5678u);  // exactly two bytes written
  auto reads = test::Accesses(*world, sim::AccessKind::kMmio, false, 0xFDC02778);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].width, 2);

  out = 0;
  EXPECT_EQ(ReadPcr(4, 0xC0, 0x2778, &out), EFI_SUCCESS);
  EXPECT_EQ(out, 0x12345678u);
  uint8_t byte = 0;
  EXPECT_EQ(ReadPcr(1, 0xC0, 0x277B, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0x12);
  // Port 0xEF, offset 0x2778 (the TCO base) is read at 0xFDEF2778.
  uint16_t tco = 0;
  EXPECT_EQ(ReadPcr(2, 0xEF, 0x2778, &tco), EFI_SUCCESS);
  EXPECT_EQ(test::Accesses(*world, sim::AccessKind::kMmio, false, 0xFDEF2778).size(), 1u);

  const size_t accesses = world->bus().trace().entries().size();
  out = 0xAAAAAAAA;
  EXPECT_EQ(ReadPcr(2, 0xEF, 0x2779, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadPcr(4, 0xEF, 0x0002, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(out, 0xAAAAAAAAu);
  EXPECT_EQ(world->bus().trace().entries().size(), accesses);  // no access for a refused read
}

TEST(GetPwrmBase, MasksTheLowBitsAndRefusesAbsentPmcOrNullOutput) {
  {
    auto world = test::Attach({{"pch", {{"pwrm_base", "0xFE00ABCD"}}}});
    uint32_t base = 0;
    EXPECT_EQ(GetPwrmBase(&base), EFI_SUCCESS);
    EXPECT_EQ(base, 0xFE000000u);
    EXPECT_EQ(GetPwrmBase(nullptr), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(test::Accesses(*world, sim::AccessKind::kMmio, false, 0xE00FA048).empty());
  }
  {
    auto world = test::Attach({{"pch", {{"pmc_present", false}}}});
    uint32_t base = 0x11111111;
    EXPECT_EQ(GetPwrmBase(&base), EFI_UNSUPPORTED);
    EXPECT_EQ(base, 0x11111111u);
    EXPECT_TRUE(test::Accesses(*world, sim::AccessKind::kMmio, false, 0xE00FA048).empty());
  }
}

// --- MicroSecondDelay on the virtual clock. The timer counts 3.579545 ticks a microsecond and
// wraps at 2^24 ticks (about 4.687 s).

constexpr uint64_t kWrapNs = (1ull << 24) * 1000000000ull / 3579545ull;

struct DelayCase {
  const char* name;
  uint64_t start_ns;  // virtual time when the delay starts
  uint32_t us;
};

uint64_t Waited(const DelayCase& c) {
  auto world = test::Attach();
  world->bus().clock().Advance(c.start_ns);
  const uint64_t before = world->bus().clock().now_ns();
  EXPECT_EQ(MicroSecondDelay(c.us), c.us);
  return world->bus().clock().now_ns() - before;
}

TEST(MicroSecondDelay, WaitsAtLeastTheTimeAskedAndNotMuchMore) {
  const DelayCase cases[] = {
      {"ordinary", 0, 100},
      {"long", 0, 100000},
      {"across the 24-bit wrap", kWrapNs - 20000, 100},
      {"ending just past the wrap", kWrapNs - 99000, 100},
      {"above the single-wait limit", 0, 12000000},
      {"far above the limit", 1000, 30000000},
  };
  for (const DelayCase& c : cases) {
    const uint64_t waited = Waited(c);
    // Ticks round down (358/100 per µs), so a wait may be a little short of the request.
    const uint64_t asked = uint64_t{c.us} * 1000;
    EXPECT_GE(waited, asked * 995 / 1000) << c.name;
    EXPECT_LE(waited, asked + asked / 200 + 5000) << c.name;
  }
}

TEST(MicroSecondDelay, ZeroWaitsForOneTick) {
  auto world = test::Attach();
  const uint32_t start = world->bus().clock().PmTimerTicks() & 0xFFFFFF;
  MicroSecondDelay(0);
  EXPECT_GT(world->bus().clock().PmTimerTicks() & 0xFFFFFF, start);
  EXPECT_FALSE(test::Accesses(*world, sim::AccessKind::kIo, false, 0x1808).empty());
}

}  // namespace
