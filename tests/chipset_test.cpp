// Chipset policy and early chipset set-up: the SiliconPolicyPpi peer's config blocks, the early
// power-management status clearing, the graphics block update and the PCIe device table.
#include "module/policy/chipset/Chipset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "module/core/ConfigBlocks.h"
#include "module/core/ModuleFile.h"
#include "module/core/PolicyPpis.h"
#include "module/platform/PchInfo.h"
#include "pi/Guids.h"
#include "sim/foundation/FvImage.h"
#include "sim/components/GraphicsFiles.h"
#include "sim/components/ModuleVolume.h"
#include "sim/components/SiliconPolicyPpi.h"
#include "sim/components/Acpi.h"
#include "tests/support/Harness.h"

namespace {

using sim::Json;

// Copies the bytes instead of casting the pointer, so the address need not be aligned for a 32-bit
// read.
uint32_t Load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// --- The SiliconPolicyPpi peer: a table the module's GetConfigBlock reads.

TEST(SiliconPolicyPeer, ConfigBlocksFoundThroughTheInstalledInterface) {
  auto world = test::Attach();
  void* table = nullptr;
  // Goes through LocatePpi, the module's own route, so the test covers the installation of the
  // table as well as its contents.
  ASSERT_EQ(world->foundation().LocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &table), EFI_SUCCESS);
  const auto* bytes = static_cast<const uint8_t*>(table);
  EXPECT_EQ(bytes[0x11], 2);  // block count

  void* block0 = nullptr;
  ASSERT_EQ(GetConfigBlock(table, 0, &block0), EFI_SUCCESS);
  // Offset 0x2C of block 0 holds AboveSmramSize; the default 0x04800000 is the reserve that the
  // cache set-up adds above SMRAM.
  EXPECT_EQ(Load32(static_cast<uint8_t*>(block0) + 0x2C), 0x04800000u);
  void* block2 = nullptr;
  ASSERT_EQ(GetConfigBlock(table, 2, &block2), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t*>(block2)[0], 2);
  // The table has 4-byte block offsets from 0x18 on, counted from the table's start. They are
  // indexed by position, not by id: block 2 is second in the list, so its offset is at 0x18 + 4.
  EXPECT_EQ(static_cast<uint8_t*>(block2) - bytes, Load32(bytes + 0x18 + 4));
}

// A list with an id out of order and a duplicate, to show that the search compares ids in table
// order and stops at the first match.
TEST(SiliconPolicyPeer, BlockListAndValuesFromTheScenario) {
  auto world = test::Attach(
      {{"peers",
        {{"SiliconPolicyPpi", {{"blocks", {2, 7, 0, 0}}, {"AboveSmramSize", "0x1000000"}}}}}});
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
  // The first world is destroyed before the second is attached. Assignment alone would build the
  // new world while the old one still existed.
  world.reset();
  world = test::Attach(empty);
  // A recognisable pointer value, so the check after the failed search can tell that the output
  // was not written.
  void* block = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(GetConfigBlock(world->Get<sim::SiliconPolicyComponent>()->table(), 0, &block),
            EFI_NOT_FOUND);
  EXPECT_EQ(block, reinterpret_cast<void*>(0x1234));
}

// Here the PPI itself is missing, unlike the empty block list above, where the table exists and
// the search in it fails.
TEST(SiliconPolicyPeer, AbsentWhenTheScenarioSaysSo) {
  auto world = test::Attach({{"peers", {{"SiliconPolicyPpi", {{"present", false}}}}}});
  void* table = nullptr;
  EXPECT_EQ(world->foundation().LocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &table),
            EFI_NOT_FOUND);
}

// --- EarlyPmInit: the order and values of its accesses.

// A board attached for a direct call, with the PCH identity already cached (as the policy
// sequence leaves it), so the trace holds only what EarlyPmInit itself touches.
std::unique_ptr<sim::World> AttachForPmInit(const Json& patch) {
  auto world = test::Attach(patch);
  (void)GetPchSeries();
  (void)GetPchGeneration();
  // Clearing must come after the two identity calls; otherwise their accesses would stand at the
  // head of logs that the tests compare entry by entry.
  world->bus().trace().Clear();
  return world;
}

// Every access as "R io 0x1800 w2 0x0000"; a run of GPIO community writes (the GPIO SMI status
// clearing) is one "gpio-smi-clear" entry; a coalesced repeated read ends in " x<count>".
std::vector<std::string> AccessLog(const sim::World& world) {
  std::vector<std::string> out;
  for (const sim::TraceEntry& e : world.bus().trace().entries()) {
    // The address range is half open: 0xFDAC0000 is inside and 0xFDB00000 is not.
    const bool gpio_community =
        e.kind == sim::AccessKind::kMmio && e.address >= 0xFDAC0000 && e.address < 0xFDB00000;
    // The fold covers just writes of all ones. A read in the same range, or a write of another
    // value, gets its own line and so breaks an exact comparison.
    if (gpio_community && e.write && e.value == 0xFFFFFFFF) {
      // A marker is added unless the previous entry is one already. Two runs with another access
      // between them therefore show as two markers, which keeps the position of the clearing
      // visible.
      if (out.empty() || out.back() != "gpio-smi-clear") out.push_back("gpio-smi-clear");
      continue;
    }
    char text[96];
    // Values are printed without leading zeros and the width is in bytes, so the expected strings
    // must be written as 0x402, not 0x0402.
    std::snprintf(text, sizeof(text), "%s %s 0x%llX w%u 0x%llX", e.write ? "W" : "R",
                  e.kind == sim::AccessKind::kIo     ? "io"
                  : e.kind == sim::AccessKind::kMmio ? "mmio"
                                                     : "other",
                  static_cast<unsigned long long>(e.address), e.width,
                  static_cast<unsigned long long>(e.value));
    out.push_back(text);
    if (e.count > 1) out.back() += " x" + std::to_string(e.count);
  }
  return out;
}

// Presets status bits in the simulated registers, by register name, as if the events had happened
// before the module ran.
Json Latched(const Json& bits) { return {{"acpi", {{"latched", bits}}}}; }

TEST(EarlyPmInit, AllStatusClearWritesTheMasksInOrder) {
  auto world = AttachForPmInit(Json::object());
  EXPECT_EQ(EarlyPmInit(), EFI_SUCCESS);
  // The base registers carry a flag in their low bits: 0x1801 means ports from 0x1800, and 0x402
  // means ports from 0x400. PM1, GPE0 and SMI status are read before the first of them is written.
  // DEVACT_STS is read ahead of the TCO and GPIO work but written last.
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
      "R io 0x1844 w2 0x0",  // DEVACT_STS
      "R io 0x404 w2 0x0",   // TCO1_STS
      "gpio-smi-clear",
      "W io 0x404 w2 0x178E",
      "W io 0x406 w2 0xFFFE",
      "W io 0x1844 w2 0x13C0",
  };
  // The whole log is compared, so an additional access fails the test just as a missing or
  // misplaced one does.
  EXPECT_EQ(AccessLog(*world), expected);
}

TEST(EarlyPmInit, Gpe0Bit10ClearedOnlyOnTheListedPchIds) {
  // The two masks differ by 0x400, which is bit 10: 0x12FC2 includes it and 0x12BC2 does not. The
  // unlisted ids 0xA143, 0xA145 and 0x9D44 are close to listed ones, to catch a test by range
  // instead of by exact id.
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
    // A single write is required, so bit 10 cannot be cleared by a separate second access.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, c.gpe_written);
  }
}

// The value written is the value read with the fixed mask added, for example 0x0102 | 0x8D21 =
// 0x8D23 for PM1_STS. These bits clear when a one is written, so the latched bits outside the mask
// are cleared too. TCO2_STS is the exception.
TEST(EarlyPmInit, LatchedBitsAreWrittenBackAndCleared) {
  auto world = AttachForPmInit(Latched({{"PM1_STS", "0x0102"},
                                        {"GPE0_STS_127_96", "0x80000001"},
                                        {"SMI_STS", "0x00200001"},
                                        {"DEVACT_STS", "0x0021"},
                                        {"TCO1_STS", "0x4001"},
                                        {"TCO2_STS", "0x0005"}}));
  (void)EarlyPmInit();
  // Returns all ones unless there was exactly one write to the port, so a missing or repeated
  // write fails the comparisons below.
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
  // Offsets of PM1_STS, SMI_STS, DEVACT_STS and GPE0_STS_127_96. The first and third are 16 bits
  // wide but are fetched as 32, so the mask below drops the neighbouring register's half.
  for (uint32_t offset : {0x00u, 0x34u, 0x44u, 0x8Cu}) {
    EXPECT_EQ(
        acpi->acpi()->regs().Peek(offset, 4) & (offset == 0x00 || offset == 0x44 ? 0xFFFF : ~0u),
        0u)
        << offset;
  }
  EXPECT_EQ(acpi->tco()->regs().Peek(0x04, 2), 0u);
  // Of the latched 0x0005, bit 2 is inside 0xFFFE and is cleared, while bit 0 is outside and
  // remains.
  EXPECT_EQ(acpi->tco()->regs().Peek(0x06, 2), 0x0001u);
}

TEST(EarlyPmInit, LanPmeStatusClearedOnlyWhenGpeBit13AndPmeStatusAreSet) {
  // The GPE bit is the gate: when it is clear the LAN device is not touched, even with its PME
  // status set. When it is set, PMCSR is read once to test bit 15. If that is set too, a second
  // read is written back, and the one in bit 15 clears it: 0x8103 becomes 0x0103.
  const struct {
    const char* name;
    const char* gpe;
    const char* pmcsr;
    std::vector<std::string> lan_accesses;
    uint64_t pmcsr_after;
  } kCases[] = {
      {"gpe bit 13 clear", "0x00000000", "0x8103", {}, 0x8103},
      {"pme status clear", "0x00002000", "0x0103", {"R mmio 0xE00FE0CC w2 0x103"}, 0x0103},
      {"both set",
       "0x00002000",
       "0x8103",
       {"R mmio 0xE00FE0CC w2 0x8103 x2", "W mmio 0xE00FE0CC w2 0x8103"},
       0x0103},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto world = AttachForPmInit(
        test::Merge(Latched({{"GPE0_STS_127_96", c.gpe}}), {{"lan", {{"PMCSR", c.pmcsr}}}}));
    (void)EarlyPmInit();
    std::vector<std::string> lan;
    const auto log = AccessLog(*world);
    // Starts past the end so that the minimum taken in the loop gives the index of the first LAN
    // access.
    size_t first = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].find("0xE00FE0CC") != std::string::npos) {
        lan.push_back(log[i]);
        first = std::min(first, i);
      }
    }
    EXPECT_EQ(lan, c.lan_accesses);
    // Checking the entry before the group and the entry right after it also proves that the LAN
    // accesses are consecutive.
    if (!lan.empty()) {  // after the SMI status read, before the PCH id read
      EXPECT_EQ(log[first - 1], "R io 0x1834 w4 0x0");
      EXPECT_EQ(log[first + lan.size()], "R mmio 0xE00F8002 w2 0xA145");
    }
    // The LAN controller is device 31, function 6 on bus 0, the same place as 0xE00FE000 in the
    // log. This checks the register's final state, not just what was written to it.
    EXPECT_EQ(world->pci().Find(sim::Bdf(0, 31, 6))->config().Peek(0xCC, 2), c.pmcsr_after);
  }
}

// PM1_STS is latched beforehand so that the test can show it survives: on S3 the status must still
// be there afterwards, and the trace must be empty.
TEST(EarlyPmInit, S3ResumeTouchesNothing) {
  auto world =
      AttachForPmInit(test::Merge({{"boot_mode", "s3"}}, Latched({{"PM1_STS", "0x8000"}})));
  EXPECT_EQ(EarlyPmInit(), EFI_SUCCESS);
  EXPECT_TRUE(world->bus().trace().entries().empty());
  EXPECT_EQ(world->Get<sim::AcpiComponent>()->acpi()->regs().Peek(0, 2), 0x8000u);
}

// Without the PMC there is no ACPI base: only the TCO and GPIO status are cleared.
TEST(EarlyPmInit, PmcAbsentSkipsTheAcpiBlock) {
  auto world = AttachForPmInit({{"pch", {{"pmc_present", false}}}});
  EXPECT_EQ(EarlyPmInit(), EFI_SUCCESS);
  // A vendor id of 0xFFFF is what a read of an absent device returns. The base register at offset
  // 0x40 is then not read, and the LPC id read that selects the GPE0 mask drops out as well.
  const std::vector<std::string> expected = {
      "R mmio 0xE00FA000 w2 0xFFFF", "R mmio 0xFDEF2778 w2 0x402",
      "R io 0x404 w2 0x0",           "gpio-smi-clear",
      "W io 0x404 w2 0x178E",        "W io 0x406 w2 0xFFFE",
  };
  EXPECT_EQ(AccessLog(*world), expected);
  // Confirms that the shorter path caused no access that the bus recorded as an error.
  EXPECT_TRUE(world->bus().guest_errors().empty());
}

TEST(EarlyPmInit, TcoBlockFollowsThePcrBase) {
  // The latched 0x0008 is already part of the mask 0x178E, so the value written is unchanged and
  // the test is about the ports alone: 0x860 + 4 and 0x860 + 6.
  auto world =
      AttachForPmInit({{"acpi", {{"tco_base", "0x0860"}, {"latched", {{"TCO1_STS", "0x0008"}}}}}});
  (void)EarlyPmInit();
  const auto w = test::Accesses(*world, sim::AccessKind::kIo, true, 0x864);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value, 0x178Eu);
  EXPECT_EQ(test::Accesses(*world, sim::AccessKind::kIo, true, 0x866).size(), 1u);
}

// The ACPI block follows the PMC's base register; the PM timer inside its range still answers.
TEST(EarlyPmInit, AcpiBlockFollowsThePmcBase) {
  auto world = AttachForPmInit({{"pch", {{"acpi_base", "0x1780"}}}});
  (void)EarlyPmInit();
  // Offsets 0x00, 0x8C, 0x34 and 0x44 from the new base 0x1780. The block now spans the timer's
  // port 0x1808, with GPE0 status just above it at 0x180C, so the writes must reach the block and
  // the read below the timer.
  for (uint64_t port : {0x1780u, 0x180Cu, 0x17B4u, 0x17C4u}) {
    const auto w = test::Accesses(*world, sim::AccessKind::kIo, true, port);
    ASSERT_EQ(w.size(), 1u) << port;
    EXPECT_STREQ(w[0].device, "acpi-pm");
  }
  (void)world->bus().Read(sim::AccessKind::kIo, 0x1808, 4);
  EXPECT_STREQ(world->bus().trace().entries().back().device, "acpi-pm-timer");
}

// On a whole boot the writes appear in the report named by register, and the PM timer still
// answers inside the ACPI block.
TEST(EarlyPmInit, ReportNamesTheWritesByRegister) {
  auto world = test::Boot();
  const Json report = sim::BuildReport(*world);
  std::vector<std::string> io;
  for (const Json& w : report["io_writes"]) {
    // Both devices are kept in one list to preserve their order: the TCO writes come between
    // SMI_STS and DEVACT_STS. An additional write to either device anywhere in the boot would fail
    // the comparison.
    if (w["device"] == "acpi-pm" || w["device"] == "tco")
      io.push_back(w["register"].get<std::string>() + "=" + w["value"].get<std::string>());
  }
  const std::vector<std::string> expected = {"PM1_STS=0x8D21",     "GPE0_STS_127_96=0x00012BC2",
                                             "SMI_STS=0x00016874", "TCO1_STS=0x178E",
                                             "TCO2_STS=0xFFFE",    "DEVACT_STS=0x13C0"};
  EXPECT_EQ(io, expected);
  const uint64_t before = world->bus().Read(sim::AccessKind::kIo, 0x1808, 4);
  // Moves the simulated time forward, so a changed reading proves that the timer is running and
  // not returning a stored value.
  world->bus().clock().Advance(1000000);
  EXPECT_NE(world->bus().Read(sim::AccessKind::kIo, 0x1808, 4), before);
  EXPECT_STREQ(world->bus().trace().entries().back().device, "acpi-pm-timer");
}

// --- UpdateSaGraphicsPolicy and GetGraphicsFileData.

// Sentinels in every word the update may write, so a word left alone is seen as left alone.
Json GraphicsSentinels(const char* flags = "0x12345678") {
  // The flags are a parameter because the update changes a bit in them instead of replacing the
  // word, so tests need different starting patterns. The base starts at zero, unlike the
  // 0xC0000000 the update stores.
  return {{"peers",
           {{"SiliconPolicyPpi",
             {{"graphics",
               {{"GraphicsConfigFlags", flags},
                {"GraphicsFile2Data", "0xAAAA0002"},
                {"GraphicsFile2Size", "0xBBBB0002"},
                {"GraphicsFile1Data", "0xAAAA0001"},
                {"GraphicsBaseAddress", "0x00000000"}}}}}}}};
}

// The words are compared as one value, so a single check covers those that must change and those
// that must not.
struct GraphicsWords {
  uint32_t flags, file2_data, file2_size, file1_data, base;
  bool operator==(const GraphicsWords&) const = default;
};
// Lets a failed comparison show the five words in hex instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const GraphicsWords& w) {
  return os << std::hex << "{flags 0x" << w.flags << ", file2 0x" << w.file2_data << "/0x"
            << w.file2_size << ", file1 0x" << w.file1_data << ", base 0x" << w.base << "}";
}

GraphicsWords ReadGraphics(const sim::World& world) {
  const uint8_t* b = world.Get<sim::SiliconPolicyComponent>()->Block(2);
  // The initialisers follow the field order of GraphicsWords, which is also their order in block
  // 2; the two must stay in step.
  return {Load32(b + 0x08), Load32(b + 0x14), Load32(b + 0x18), Load32(b + 0x1C), Load32(b + 0x20)};
}

// Host address where a file's first section starts, in the module's volume.
uint32_t FirstSection(const sim::World& world, const EFI_GUID& name) {
  const sim::FlashVolume* v = world.Get<sim::ModuleVolumeComponent>()->Volume(world);
  sim::FvReader reader(v->host, v->size);
  const EFI_FFS_FILE_HEADER* file = reader.FindFileByName(name);
  // The file header is 0x18 bytes long and the first section follows it. A missing file gives 0,
  // so callers that add a header size to the result must know that the file exists. The cast
  // relies on the volume lying below 4 GB in host memory.
  return file == nullptr ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file)) + 0x18;
}

// Turns a 32-bit address, as the module stores it, back into a pointer. It must refer to at least
// size readable bytes.
std::vector<uint8_t> HostBytes(uint32_t address, uint32_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  return std::vector<uint8_t>(p, p + size);
}

TEST(GraphicsPolicy, OrdinaryAndLargeFirstSections) {
  // Default board: the first file's section has the 4-byte header, the second's the 8-byte one.
  auto world = test::Boot(GraphicsSentinels());
  const uint32_t file1 = FirstSection(*world, GraphicsFile1Guid);
  const uint32_t file2 = FirstSection(*world, GraphicsFile2Guid);
  // Without this check a missing file would go on as address 0, and the reads further down would
  // use a bad pointer.
  ASSERT_NE(file1, 0u);
  ASSERT_NE(file2, 0u);
  // Bit 27 turns 0x12345678 into 0x1A345678. Each data pointer skips its section header, 4 bytes
  // for the first file and 8 for the second, and the size 0x800 excludes that header.
  EXPECT_EQ(ReadGraphics(*world),
            (GraphicsWords{0x1A345678, file2 + 8, 0x800, file1 + 4, 0xC0000000}));
  const auto* files = world->Get<sim::GraphicsFilesComponent>();
  // Compares the bytes behind the stored addresses, so a pointer that is plausible but wrong is
  // caught.
  EXPECT_EQ(HostBytes(file1 + 4, 0x1000), sim::GraphicsFilesComponent::Contents(files->file(0)));
  EXPECT_EQ(HostBytes(file2 + 8, 0x800), sim::GraphicsFilesComponent::Contents(files->file(1)));
  // The report shows where the data lie in flash: inside the module's volume at 0xFFE00000.
  const Json report = sim::BuildReport(*world);
  const Json& flash = report["records"]["GraphicsConfig"]["flash_addresses"];
  EXPECT_EQ(flash["GraphicsFile1Data"],
            sim::Hex(world->foundation().PhysicalAddress(
                         reinterpret_cast<void*>(static_cast<uintptr_t>(file1 + 4))),
                     8));
  // The words in the block are host addresses, while the report translates them to flash. The
  // prefix places the data in the first 64 KiB of the volume.
  EXPECT_EQ(flash["GraphicsFile1Data"].get<std::string>().substr(0, 6), "0xFFE0");
}

// The default pairing of header forms is reversed, so the choice between 4 and 8 bytes must come
// from the section and not from which file is read. The length 0x123 is not a multiple of four and
// must be reported without rounding.
TEST(GraphicsPolicy, FormsSwappedAndOddLength) {
  auto world = test::Boot(
      test::Merge(GraphicsSentinels("0x00000000"),
                  {{"graphics_files",
                    {{"GraphicsFile1", {{"section_form", "large"}}},
                     {"GraphicsFile2", {{"section_form", "ordinary"}, {"size", "0x123"}}}}}}));
  const uint32_t file1 = FirstSection(*world, GraphicsFile1Guid);
  const uint32_t file2 = FirstSection(*world, GraphicsFile2Guid);
  // The 24-bit size field counts the 4-byte header too: 0x123 + 4 = 0x127.
  EXPECT_EQ(Load32(reinterpret_cast<void*>(static_cast<uintptr_t>(file2))) & 0xFFFFFF, 0x127u);
  EXPECT_EQ(ReadGraphics(*world),
            (GraphicsWords{0x08000000, file2 + 4, 0x123, file1 + 8, 0xC0000000}));
}

// Each row: what the scenario changes, and which words the update then writes (the others keep
// their sentinels). With the option on, the flags word gains bit 27: 0x12345678 -> 0x1A345678.
TEST(GraphicsPolicy, WordsLeftAsTheyWere) {
  enum Writes { kNone, kFlagsAndBase, kFlagsBaseFile1, kFlagsBaseFile2 };
  // The rows fall into three groups. A problem with one file leaves that file's words alone while
  // the other file is still stored. With no usable volume or the option off, the flags and base
  // are the only words written. When the settings cannot be read or PolicyMode is 0, the whole
  // block stays as it was.
  const struct {
    const char* name;
    Json patch;
    Writes writes;
    bool enabled;
  } kCases[] = {
      // clang-format off
      {"option off (0xFE)", test::SetByte("SaSetup", 0x39E, 0xFE), kFlagsAndBase, false},
      {"first file missing", {{"graphics_files", {{"GraphicsFile1", {{"present", false}}}}}}, kFlagsBaseFile2, true},
      {"second file missing", {{"graphics_files", {{"GraphicsFile2", {{"present", false}}}}}}, kFlagsBaseFile1, true},
      {"no raw section", {{"graphics_files", {{"GraphicsFile1", {{"first_section_type", "0x15"}}}}}}, kFlagsBaseFile2, true},
      {"no firmware-volume PPI", {{"foundation", {{"fv_ppi", false}}}}, kFlagsAndBase, true},
      {"module file not in the volume", {{"module_volume", {{"module_file", false}}}}, kFlagsAndBase, true},
      {"SaSetup missing", {{"variables", {{"SaSetup", {{"present", false}}}}}}, kNone, false},
      {"variable PPI missing", {{"foundation", {{"variable_ppi", false}}}}, kNone, false},
      {"PolicyMode 0", test::SetByte("Setup", 0x358, 0), kNone, false},
      // clang-format on
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto world = test::Boot(test::Merge(GraphicsSentinels(), c.patch));
    // Begins with the sentinels exactly as the scenario set them; the steps below replace just the
    // words this row expects to be written.
    GraphicsWords expected{0x12345678, 0xAAAA0002, 0xBBBB0002, 0xAAAA0001, 0};
    if (c.writes != kNone) {
      // Bit 27 is already clear in 0x12345678, so with the option off the expected value equals
      // the sentinel.
      expected.flags = c.enabled ? 0x1A345678 : 0x12345678;
      expected.base = 0xC0000000;
    }
    // Host addresses are known only after the boot, so they are added here and not in the table.
    if (c.writes == kFlagsBaseFile1) expected.file1_data = FirstSection(*world, GraphicsFile1Guid) + 4;
    if (c.writes == kFlagsBaseFile2) {
      expected.file2_data = FirstSection(*world, GraphicsFile2Guid) + 8;
      expected.file2_size = 0x800;
    }
    EXPECT_EQ(ReadGraphics(*world), expected);
  }
}

// The graphics update runs after the module found the silicon policy and before it looks for the
// policy status PPI. With the graphics block (id 2) it reads SaSetup there; without it, it must
// not read SaSetup at all, though it reached that point.
TEST(GraphicsPolicy, NoGraphicsBlockNoSaSetupRead) {
  const std::string kSiliconPolicyLocate = "LocatePpi(F5621AF5-F70B-4360-84F3-C2CF5143CDB8)";
  const std::string kPolicyStatusLocate = "LocatePpi(AEBFFA01-7EDC-49FF-8D88-CB848C5E8670)";
  const std::string kSaSetupRead = "GetVariable(SaSetup)";
  const struct {
    const char* name;
    Json blocks;
    bool reads_sa_setup;
  } kCases[] = {
      {"graphics block present", {0, 2}, true},
      {"no graphics block", {0, 7}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto world = test::Boot({{"peers", {{"SiliconPolicyPpi", {{"blocks", c.blocks}}}}}});
    const std::vector<std::string> calls = test::Calls(*world);
    const auto silicon = std::find(calls.begin(), calls.end(), kSiliconPolicyLocate);
    ASSERT_NE(silicon, calls.end());
    // The search starts at the silicon policy lookup, so an earlier lookup of the status PPI could
    // not be taken for the end of the stretch.
    const auto status = std::find(silicon, calls.end(), kPolicyStatusLocate);
    ASSERT_NE(status, calls.end());
    // Counting between the two lookups and then over the whole boot shows that the read happens
    // there and nowhere else. In the row without the block, the two lookups having been found
    // proves that the boot passed through this stretch.
    EXPECT_EQ(std::count(silicon, status, kSaSetupRead), c.reads_sa_setup ? 1 : 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kSaSetupRead), c.reads_sa_setup ? 1 : 0);
  }
}

// Starting from all ones makes the clearing visible, which the usual sentinel cannot do. The
// result 0xF7FFFFFF differs in bit 27 alone, and the base is written even with the option off.
TEST(GraphicsPolicy, OptionOffClearsOnlyBit27) {
  auto world = test::Boot(
      test::Merge(GraphicsSentinels("0xFFFFFFFF"), test::SetByte("SaSetup", 0x39E, 0xFE)));
  EXPECT_EQ(ReadGraphics(*world),
            (GraphicsWords{0xF7FFFFFF, 0xAAAA0002, 0xBBBB0002, 0xAAAA0001, 0xC0000000}));
}

// A firmware-volume PPI that vouches for a raw section in every file, as a lenient Foundation
// might: the module must then judge the first section's size on its own.
EFI_STATUS EFIAPI LenientFindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume,
                                        EFI_PEI_FILE_HANDLE* file) {
  // The PPI is a table of plain function pointers and cannot carry a world with it, so these
  // functions fetch the active one on each call.
  return sim::ActiveWorld().foundation().FindFileByName(name, volume, file);
}
EFI_STATUS EFIAPI LenientGetFileInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FILE_HANDLE file,
                                     EFI_FV_FILE_INFO* info) {
  return sim::ActiveWorld().foundation().GetFileInfo(file, info);
}
// The first section's data, after the 4- or 8-byte header its size field announces.
EFI_STATUS EFIAPI LenientFindSectionByType(const EFI_PEI_FIRMWARE_VOLUME_PPI*, UINT8,
                                           EFI_PEI_FILE_HANDLE file, void** data) {
  uint8_t* section = static_cast<uint8_t*>(file) + 0x18;
  // A size field of 0xFFFFFF marks the large form, whose real size is in an extra 32-bit word
  // after the ordinary header. The size is not checked against the header, and the section type is
  // ignored, so the caller receives a pointer and success even for a section of size 0.
  const bool large = (Load32(section) & 0xFFFFFF) == 0xFFFFFF;
  *data = section + (large ? 8 : 4);
  return EFI_SUCCESS;
}

std::unique_ptr<sim::World> AttachWithLenientFvPpi(const Json& patch) {
  // The regular firmware-volume PPI is switched off first, so that a lookup finds the lenient one
  // installed below.
  auto world = test::Attach(test::Merge({{"foundation", {{"fv_ppi", false}}}}, patch));
  auto* fv = static_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(
      world->foundation().AllocatePeerMemory(sizeof(EFI_PEI_FIRMWARE_VOLUME_PPI)));
  fv->FindFileByName = LenientFindFileByName;
  fv->GetFileInfo = LenientGetFileInfo;
  fv->FindSectionByType = LenientFindSectionByType;
  // The PPI is registered under the GUID of the firmware file system format, which is the one the
  // module asks for.
  world->foundation().InstallPeerPpi(gEfiFirmwareFileSystem2Guid, fv);
  return world;
}

TEST(GraphicsPolicy, FirstSectionSmallerThanItsHeaderGivesNoData) {
  // The limit is the header's own size, 4 or 8. A section of exactly that size is valid but empty:
  // success with length 0. One byte less is refused.
  const struct {
    const char* form;
    uint32_t size_field;
    bool data;
  } kCases[] = {
      {"ordinary", 0, false}, {"ordinary", 3, false}, {"ordinary", 4, true},
      {"large", 0, false},    {"large", 7, false},    {"large", 8, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.form) + " size " + std::to_string(c.size_field));
    auto world = AttachWithLenientFvPpi(
        {{"graphics_files",
          {{"GraphicsFile1", {{"section_form", c.form}, {"section_size_field", c.size_field}}}}}});
    // Both outputs hold marker values, so the refused rows can show that a failure leaves them
    // unwritten.
    void* data = reinterpret_cast<void*>(0x1111);
    UINT32 length = 0x2222;
    const EFI_STATUS status = GetGraphicsFileData(&GraphicsFile1Guid, &data, &length);
    const uint32_t section = FirstSection(*world, GraphicsFile1Guid);
    if (c.data) {
      EXPECT_EQ(status, EFI_SUCCESS);
      // In the accepted rows the size field equals the header size, so adding it gives the address
      // just behind the header.
      EXPECT_EQ(data, reinterpret_cast<void*>(static_cast<uintptr_t>(section + c.size_field)));
      EXPECT_EQ(length, 0u);
    } else {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(data, reinterpret_cast<void*>(0x1111));
      EXPECT_EQ(length, 0x2222u);
    }
  }
}

// A refused section counts as a missing file, not as an error of the update: the first file, the
// flags and the base are still written, and the function returns success.
TEST(GraphicsPolicy, TooSmallFirstSectionLeavesItsWordsAlone) {
  auto world = AttachWithLenientFvPpi(test::Merge(
      GraphicsSentinels(), {{"graphics_files", {{"GraphicsFile2", {{"section_size_field", 7}}}}}}));
  EXPECT_EQ(UpdateSaGraphicsPolicy(world->Get<sim::SiliconPolicyComponent>()->table()),
            EFI_SUCCESS);
  const uint32_t file1 = FirstSection(*world, GraphicsFile1Guid);
  EXPECT_EQ(ReadGraphics(*world),
            (GraphicsWords{0x1A345678, 0xAAAA0002, 0xBBBB0002, file1 + 4, 0xC0000000}));
}

TEST(GraphicsPolicy, FilesAreLookedUpInTheModulesVolume) {
  auto world = test::Attach();
  void* data = nullptr;
  UINT32 length = 0;
  ASSERT_EQ(GetGraphicsFileData(&GraphicsFile2Guid, &data, &length), EFI_SUCCESS);
  const std::vector<std::string> expected = {
      "LocatePpi(8C8CE578-8A3D-4F1C-9935-896185C32DD3)",
      "FindFileByName(3754C43F-BB92-468F-8572-01B406A2B5AC)",  // the module's own file: its volume
      "FindFileByName(52BF7D53-79CF-4555-A517-1E8BB3042332)",
      "FindSectionByType(type 0x19)",
      "GetFileInfo()",
  };
  EXPECT_EQ(test::Calls(*world), expected);
  // The top twelve address bits place the data in the megabyte at 0xFFE00000, the module volume's
  // default base.
  EXPECT_EQ(world->foundation().PhysicalAddress(data) >> 20, 0xFFEu);
}

// A graphics file whose first section is not the raw one: the data and the length are those of
// the raw section the search found, not of the section at the start of the file.
TEST(GraphicsPolicy, DataAndLengthComeFromTheRawSectionFound) {
  auto world = test::Attach();
  // The replacement volume needs the module's own file as well, because the lookup uses it to find
  // out which volume to search.
  sim::FfsFileLayout module;
  module.name = ModuleFileGuid;
  module.type = EFI_FV_FILETYPE_PEIM;
  module.sections = {sim::FfsSectionLayout{EFI_SECTION_PEI_DEPEX, {0x06, 0x08}}};
  sim::FfsFileLayout file;
  file.name = GraphicsFile1Guid;
  file.type = EFI_FV_FILETYPE_FREEFORM;
  const std::vector<uint8_t> raw(0x40, 0x5A);
  // Twelve bytes of text and a 4-byte header make the first section 16 bytes long, so the raw
  // section starts right behind it without padding.
  file.sections = {sim::FfsSectionLayout{EFI_SECTION_USER_INTERFACE, std::vector<uint8_t>(12, 'g')},
                   sim::FfsSectionLayout{EFI_SECTION_RAW, raw}};
  sim::FvLayout layout;
  layout.files = {module, file};
  // Done after Attach and before the lookup, so that the search runs on this volume and not on the
  // one the scenario built.
  ASSERT_NE(world->foundation().ReplaceVolume(sim::kModuleVolumeBase,
                                              sim::BuildFirmwareVolume(layout), true),
            nullptr);
  void* data = nullptr;
  UINT32 length = 0;
  ASSERT_EQ(GetGraphicsFileData(&GraphicsFile1Guid, &data, &length), EFI_SUCCESS);
  // The raw section follows the 16-byte UI section: its header at data + 0x10, its data 4 on.
  EXPECT_EQ(
      static_cast<uint8_t*>(data),
      reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(FirstSection(*world, GraphicsFile1Guid))) +
          0x14);
  EXPECT_EQ(length, 0x40u);
  // The bytes are compared too: an offset error would let the 'g' filler or a section header show
  // up among the 0x5A bytes.
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + 0x40),
            raw);
  test::ExpectGuardsIntact(*world);
}

// --- The module's volume: files other components add, in order, patches at the data offset.

TEST(ModuleVolume, BuilderKeepsFileOrderAndPatchesTheFileData) {
  sim::VolumeBuilder builder;
  const EFI_GUID a = {0xA, 0, 0, {}}, b = {0xB, 0, 0, {}};
  builder.AddFile(sim::FfsFileLayout{
      a, EFI_FV_FILETYPE_FREEFORM, {sim::FfsSectionLayout{EFI_SECTION_RAW, {1, 2, 3, 4}}}});
  // The patch function runs on the finished image and is told where this file's data begin, which
  // is at the section header. Adding 4 skips that header, so the first payload byte changes from 5
  // to 0x77.
  builder.AddFile(
      sim::FfsFileLayout{b, EFI_FV_FILETYPE_FREEFORM, {sim::FfsSectionLayout{EFI_SECTION_RAW, {5, 6}}}},
      [](std::vector<uint8_t>& image, size_t data_offset) { image[data_offset + 4] = 0x77; });
  std::vector<uint8_t> image = builder.Build();
  sim::FvReader reader(image.data(), image.size());
  ASSERT_TRUE(reader.IsValid());
  const auto files = reader.Files();
  // An exact count, so a padding file would be noticed if the reader returned one.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(CompareGuid(&files[0]->Name, &a));
  EXPECT_TRUE(CompareGuid(&files[1]->Name, &b));
  uint32_t size = 0;
  const uint8_t* data = reader.FindSection(files[1], EFI_SECTION_RAW, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(data[0], 0x77);
}

TEST(ModuleVolume, IsTheFoundationsModuleVolumeAtItsBase) {
  auto world = test::Attach({{"module_volume", {{"base", "0xFFD00000"}}}});
  const auto& volumes = world->foundation().volumes();
  ASSERT_FALSE(volumes.empty());
  EXPECT_TRUE(volumes[0].module_volume);
  // The module's volume comes first in the list, and its base is the scenario's, not the default
  // 0xFFE00000.
  EXPECT_EQ(volumes[0].physical_base, 0xFFD00000u);
  void* data = nullptr;
  UINT32 length = 0;
  ASSERT_EQ(GetGraphicsFileData(&GraphicsFile1Guid, &data, &length), EFI_SUCCESS);
  // A lookup made through the module must give an address in the moved volume, so the result
  // follows the base as well.
  EXPECT_EQ(world->foundation().PhysicalAddress(data) >> 20, 0xFFDu);
  EXPECT_EQ(length, 0x1000u);
}

// --- PcieDeviceTablePpi.

TEST(PcieDeviceTable, InstalledTableReadsBackByteForByte) {
  // Holds just the fields that vary between records; the constant bytes are added when the records
  // are built below. Order counts, because the comparison is byte for byte.
  const struct {
    uint16_t device_id;
    uint8_t base_class, sub_class, mask;
    uint16_t ext_offset;
    uint8_t ext_mask;
  } kRows[] = {
      {0x422B, 0xFF, 0xFF, 1, 0, 0},        {0x422C, 0xFF, 0xFF, 1, 0, 0},
      {0x4238, 0xFF, 0xFF, 1, 0, 0},        {0x4239, 0xFF, 0xFF, 1, 0, 0},
      {0x0082, 0xFF, 0xFF, 1, 0, 0},        {0x0085, 0xFF, 0xFF, 1, 0, 0},
      {0x0083, 0xFF, 0xFF, 1, 0, 0},        {0x0084, 0xFF, 0xFF, 1, 0, 0},
      {0x0086, 0xFF, 0xFF, 1, 0, 0},        {0x0087, 0xFF, 0xFF, 1, 0, 0},
      {0x0088, 0xFF, 0xFF, 1, 0, 0},        {0x0089, 0xFF, 0xFF, 1, 0, 0},
      {0x008F, 0xFF, 0xFF, 1, 0, 0},        {0x0090, 0xFF, 0xFF, 1, 0, 0},
      {0x08AE, 0x02, 0x80, 1, 0, 0},        {0x08AF, 0x02, 0x80, 1, 0, 0},
      {0x0896, 0x02, 0x80, 1, 0, 0},        {0x0897, 0x02, 0x80, 1, 0, 0},
      {0x0885, 0x02, 0x80, 1, 0, 0},        {0x0886, 0x02, 0x80, 1, 0, 0},
      {0x0894, 0x02, 0x80, 1, 0, 0},        {0x0895, 0x02, 0x80, 1, 0, 0},
      {0x0892, 0x02, 0x80, 1, 0, 0},        {0x0893, 0x02, 0x80, 1, 0, 0},
      {0x0890, 0x02, 0x80, 1, 0, 0},        {0x0891, 0x02, 0x80, 1, 0, 0},
      {0x0887, 0x02, 0x80, 1, 0, 0},        {0x0888, 0x02, 0x80, 1, 0, 0},
      {0x088E, 0x02, 0x80, 1, 0, 0},        {0x088F, 0x02, 0x80, 1, 0, 0},
      {0x08B5, 0x02, 0x80, 1, 0, 0},        {0x08B6, 0x02, 0x80, 1, 0, 0},
      {0x08B3, 0x02, 0x80, 3, 0x158, 0x0F}, {0x08B4, 0x02, 0x80, 3, 0x158, 0x0F},
      {0x08B1, 0x02, 0x80, 3, 0x158, 0x0F}, {0x08B2, 0x02, 0x80, 3, 0x158, 0x0F},
      {0x08B0, 0x02, 0x80, 1, 0, 0},
  };
  std::vector<uint8_t> expected;
  for (const auto& r : kRows) {
    // 16-bit fields are stored low byte first, so the vendor id 0x8086 is 0x86, 0x80. The
    // initialiser names 13 bytes and the language sets the other 11 to zero.
    const uint8_t record[24] = {0x86,
                                0x80,
                                static_cast<uint8_t>(r.device_id),
                                static_cast<uint8_t>(r.device_id >> 8),
                                0xFF,
                                r.base_class,
                                r.sub_class,
                                0x02,
                                r.mask,
                                0,
                                static_cast<uint8_t>(r.ext_offset),
                                static_cast<uint8_t>(r.ext_offset >> 8),
                                r.ext_mask};
    expected.insert(expected.end(), record, record + 24);
  }
  // The 37 records of 24 bytes take 888 bytes; one more zero record brings the table to 912. Its
  // zero vendor id is where a reader stops.
  expected.resize(912, 0);  // the end record

  auto world = test::Boot();
  const sim::PpiEvent* event = nullptr;
  for (const sim::PpiEvent& e : world->foundation().ppi_events()) {
    // The loop does not stop at a match, so if there were several events for this GUID the last
    // one would be examined.
    if (CompareGuid(&e.guid, &PcieDeviceTablePpiGuid)) event = &e;
  }
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->kind, sim::PpiEvent::kInstall);
  EXPECT_TRUE(event->by_module);
  const auto* descriptor =
      reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR*>(static_cast<uintptr_t>(event->descriptor));
  // The value combines the PPI type bit 0x10 with the end-of-list bit 0x80000000, so the
  // descriptor forms a list of one.
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  EXPECT_EQ(HostBytes(event->interface, 912), expected);
  // The interface is the constant table itself, not a copy in pool.
  EXPECT_EQ(event->interface,
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(PcieDeviceOverrideTable)));

  const Json report = sim::BuildReport(*world);
  const Json& record = report["records"]["PcieDeviceOverrideTable"];
  EXPECT_EQ(record["size"], 912);
  EXPECT_EQ(record["records"].size(), 37u);  // a walk to the zero vendor id
  // Indices start at 0, so [33] is the row for device 0x08B4, one of the four with mask 3.
  EXPECT_EQ(record["fields"]["[33].OverrideMask"], "0x03");
}

TEST(PcieDeviceTable, OutOfPoolInstallsNothing) {
  // Makes the first allocation fail. The table itself is constant data, so the installation can
  // fail for lack of memory but must then return the error and leave nothing behind to be located.
  auto world = test::Attach({{"foundation", {{"fail_allocation", {1}}}}});
  EXPECT_EQ(InstallPcieDeviceTablePpi(), EFI_OUT_OF_RESOURCES);
  void* ppi = nullptr;
  EXPECT_EQ(world->foundation().LocatePpi(&PcieDeviceTablePpiGuid, 0, nullptr, &ppi),
            EFI_NOT_FOUND);
}

}  // namespace
