// Chipset policy and early chipset set-up: the SiliconPolicyPpi peer's config blocks, the early
// power-management status clearing, the graphics block update and the PCIe device table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module/core/ConfigBlocks.h"
#include "module/core/PolicyPpis.h"
#include "module/platform/PchInfo.h"
#include "module/policy/chipset/Chipset.h"
#include "sim/scenario/AcpiComponent.h"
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

// --- EarlyPmInit: the order and values of its accesses.

// A board attached for a direct call, with the PCH identity already cached (as the policy
// sequence leaves it), so the trace holds only what EarlyPmInit itself touches.
std::unique_ptr<sim::World> AttachForPmInit(const Json& patch) {
  auto world = test::Attach(patch);
  (void)GetPchSeries();
  (void)GetPchGeneration();
  world->bus().trace().Clear();
  return world;
}

// Every access as "R io 0x1800 w2 0x0000"; a run of GPIO community writes (the GPIO SMI status
// clearing) is one "gpio-smi-clear" entry; a coalesced repeated read ends in " x<count>".
std::vector<std::string> AccessLog(const sim::World& world) {
  std::vector<std::string> out;
  for (const sim::TraceEntry& e : world.bus().trace().entries()) {
    const bool gpio_community = e.kind == sim::AccessKind::kMmio && e.address >= 0xFDAC0000 && e.address < 0xFDB00000;
    if (gpio_community && e.write && e.value == 0xFFFFFFFF) {
      if (out.empty() || out.back() != "gpio-smi-clear") out.push_back("gpio-smi-clear");
      continue;
    }
    char text[96];
    std::snprintf(text, sizeof(text), "%s %s 0x%llX w%u 0x%llX", e.write ? "W" : "R",
                  e.kind == sim::AccessKind::kIo ? "io" : e.kind == sim::AccessKind::kMmio ? "mmio" : "other",
                  static_cast<unsigned long long>(e.address), e.width, static_cast<unsigned long long>(e.value));
    out.push_back(text);
    if (e.count > 1) out.back() += " x" + std::to_string(e.count);
  }
  return out;
}

Json Latched(const Json& bits) { return {{"acpi", {{"latched", bits}}}}; }

TEST(EarlyPmInit, AllStatusClearWritesTheMasksInOrder) {
  auto world = AttachForPmInit(Json::object());
  EXPECT_EQ(EarlyPmInit(), EFI_SUCCESS);
  const std::vector<std::string> expected = {
      "R mmio 0xE00FA000 w2 0x8086",  // PMC vendor id
      "R mmio 0xE00FA040 w2 0x1801",  // ACPI base, decode bit set
      "R mmio 0xFDEF2778 w2 0x402",   // TCO base, enable bit set
      "R io 0x1800 w2 0x0",           // PM1_STS
      "R io 0x188C w4 0x0",           // GPE0_STS_127_96
      "R io 0x1834 w4 0x0",           // SMI_STS
      "R mmio 0xE00F8002 w2 0xA145",  // LPC device id: H, not in the bit-10 list
      "W io 0x1800 w2 0x8D21",
      "W io 0x188C w4 0x12BC2",
      "W io 0x1834 w4 0x16874",
      "R io 0x1844 w2 0x0",           // DEVACT_STS
      "R io 0x404 w2 0x0",            // TCO1_STS
      "gpio-smi-clear",
      "W io 0x404 w2 0x178E",
      "W io 0x406 w2 0xFFFE",
      "W io 0x1844 w2 0x13C0",
  };
  EXPECT_EQ(AccessLog(*world), expected);
}

TEST(EarlyPmInit, Gpe0Bit10ClearedOnlyOnTheListedPchIds) {
  const struct {
    const char* lpc_device_id;
    uint32_t gpe_written;
  } kCases[] = {
      {"0xA143", 0x12BC2}, {"0xA145", 0x12BC2}, {"0xA14D", 0x12FC2}, {"0xA14E", 0x12FC2},
      {"0xA141", 0x12FC2}, {"0x9D40", 0x12FC2}, {"0x9D48", 0x12FC2}, {"0x9D44", 0x12BC2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lpc_device_id);
    auto world = AttachForPmInit({{"pch", {{"lpc_device_id", c.lpc_device_id}}}});
    (void)EarlyPmInit();
    const auto writes = test::Accesses(*world, sim::AccessKind::kIo, true, 0x188C);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, c.gpe_written);
  }
}

TEST(EarlyPmInit, LatchedBitsAreWrittenBackAndCleared) {
  auto world = AttachForPmInit(Latched({{"PM1_STS", "0x0102"},
                                        {"GPE0_STS_127_96", "0x80000001"},
                                        {"SMI_STS", "0x00200001"},
                                        {"DEVACT_STS", "0x0021"},
                                        {"TCO1_STS", "0x4001"},
                                        {"TCO2_STS", "0x0005"}}));
  (void)EarlyPmInit();
  auto written = [&](uint64_t port) {
    const auto w = test::Accesses(*world, sim::AccessKind::kIo, true, port);
    return w.size() == 1 ? w[0].value : ~0ull;
  };
  EXPECT_EQ(written(0x1800), 0x8D23u);
  EXPECT_EQ(written(0x188C), 0x80012BC3u);
  EXPECT_EQ(written(0x1834), 0x00216875u);
  EXPECT_EQ(written(0x1844), 0x13E1u);
  EXPECT_EQ(written(0x404), 0x578Fu);
  EXPECT_EQ(written(0x406), 0xFFFEu);  // written outright: bit 0 stays latched
  const auto* acpi = world->Get<sim::AcpiComponent>();
  for (uint32_t offset : {0x00u, 0x34u, 0x44u, 0x8Cu}) {
    EXPECT_EQ(acpi->acpi()->regs().Peek(offset, 4) & (offset == 0x00 || offset == 0x44 ? 0xFFFF : ~0u), 0u) << offset;
  }
  EXPECT_EQ(acpi->tco()->regs().Peek(0x04, 2), 0u);
  EXPECT_EQ(acpi->tco()->regs().Peek(0x06, 2), 0x0001u);
}

TEST(EarlyPmInit, LanPmeStatusClearedOnlyWhenGpeBit13AndPmeStatusAreSet) {
  const struct {
    const char* name;
    const char* gpe;
    const char* pmcsr;
    std::vector<std::string> lan_accesses;
    uint64_t pmcsr_after;
  } kCases[] = {
      {"gpe bit 13 clear", "0x00000000", "0x8103", {}, 0x8103},
      {"pme status clear", "0x00002000", "0x0103", {"R mmio 0xE00FE0CC w2 0x103"}, 0x0103},
      {"both set", "0x00002000", "0x8103", {"R mmio 0xE00FE0CC w2 0x8103 x2", "W mmio 0xE00FE0CC w2 0x8103"}, 0x0103},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto world = AttachForPmInit(
        test::Merge(Latched({{"GPE0_STS_127_96", c.gpe}}), {{"lan", {{"PMCSR", c.pmcsr}}}}));
    (void)EarlyPmInit();
    std::vector<std::string> lan;
    const auto log = AccessLog(*world);
    size_t first = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].find("0xE00FE0CC") != std::string::npos) {
        lan.push_back(log[i]);
        first = std::min(first, i);
      }
    }
    EXPECT_EQ(lan, c.lan_accesses);
    if (!lan.empty()) {  // after the SMI status read, before the PCH id read
      EXPECT_EQ(log[first - 1], "R io 0x1834 w4 0x0");
      EXPECT_EQ(log[first + lan.size()], "R mmio 0xE00F8002 w2 0xA145");
    }
    EXPECT_EQ(world->pci().Find(sim::Bdf(0, 31, 6))->config().Peek(0xCC, 2), c.pmcsr_after);
  }
}

TEST(EarlyPmInit, S3ResumeTouchesNothing) {
  auto world = AttachForPmInit(test::Merge({{"boot_mode", "s3"}}, Latched({{"PM1_STS", "0x8000"}})));
  EXPECT_EQ(EarlyPmInit(), EFI_SUCCESS);
  EXPECT_TRUE(world->bus().trace().entries().empty());
  EXPECT_EQ(world->Get<sim::AcpiComponent>()->acpi()->regs().Peek(0, 2), 0x8000u);
}

// Without the PMC there is no ACPI base: only the TCO and GPIO status are cleared.
TEST(EarlyPmInit, PmcAbsentSkipsTheAcpiBlock) {
  auto world = AttachForPmInit({{"pch", {{"pmc_present", false}}}});
  EXPECT_EQ(EarlyPmInit(), EFI_SUCCESS);
  const std::vector<std::string> expected = {
      "R mmio 0xE00FA000 w2 0xFFFF", "R mmio 0xFDEF2778 w2 0x402", "R io 0x404 w2 0x0",
      "gpio-smi-clear",              "W io 0x404 w2 0x178E",       "W io 0x406 w2 0xFFFE",
  };
  EXPECT_EQ(AccessLog(*world), expected);
  EXPECT_TRUE(world->bus().guest_errors().empty());
}

TEST(EarlyPmInit, TcoBlockFollowsThePcrBase) {
  auto world = AttachForPmInit({{"acpi", {{"tco_base", "0x0860"}, {"latched", {{"TCO1_STS", "0x0008"}}}}}});
  (void)EarlyPmInit();
  const auto w = test::Accesses(*world, sim::AccessKind::kIo, true, 0x864);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value, 0x178Eu);
  EXPECT_EQ(test::Accesses(*world, sim::AccessKind::kIo, true, 0x866).size(), 1u);
}

// On a whole boot the writes appear in the report named by register, and the PM timer still
// answers inside the ACPI block.
TEST(EarlyPmInit, ReportNamesTheWritesByRegister) {
  auto world = test::Boot();
  const Json report = sim::BuildReport(*world);
  std::vector<std::string> io;
  for (const Json& w : report["io_writes"]) {
    if (w["device"] == "acpi-pm" || w["device"] == "tco") io.push_back(w["register"].get<std::string>() + "=" + w["value"].get<std::string>());
  }
  const std::vector<std::string> expected = {"PM1_STS=0x8D21", "GPE0_STS_127_96=0x00012BC2", "SMI_STS=0x00016874",
                                             "TCO1_STS=0x178E", "TCO2_STS=0xFFFE", "DEVACT_STS=0x13C0"};
  EXPECT_EQ(io, expected);
  const uint64_t before = world->bus().Read(sim::AccessKind::kIo, 0x1808, 4);
  world->bus().clock().Advance(1000000);
  EXPECT_NE(world->bus().Read(sim::AccessKind::kIo, 0x1808, 4), before);
  EXPECT_STREQ(world->bus().trace().entries().back().device, "acpi-pm-timer");
}

}  // namespace
