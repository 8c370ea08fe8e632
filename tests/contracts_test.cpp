// Values the module and the board must both know, pinned as the literals the platform defines:
// where each serial-I/O controller answers, the name of the flash module file, the order of an
// I2C transfer's set-up, and the GPE0 status byte of a bit index of 8 or more. Module and board
// take these from one contract; a change of a shared value fails here even though both sides
// would follow it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/platform/SerialIo.h"
#include "module/thunderbolt/TbtController.h"
#include "pi/PiTypes.h"
#include "sim/report/Report.h"
#include "tests/support/Harness.h"
#include "tests/support/Tbt.h"

namespace {

using sim::AccessKind;
using sim::Json;

uint32_t ParseHex(const Json& value) {
  return static_cast<uint32_t>(std::stoull(value.get<std::string>(), nullptr, 16));
}

struct SerialIoRow {
  uint32_t controller;
  uint32_t device;
  uint32_t function;
  uint32_t fixed_base;
};
const SerialIoRow kSerialIoRows[] = {
    {0, 21, 0, 0xFE020000}, {1, 21, 1, 0xFE022000}, {2, 21, 2, 0xFE024000},  {3, 21, 3, 0xFE026000},
    {4, 25, 2, 0xFE028000}, {5, 25, 1, 0xFE02A000}, {6, 30, 2, 0xFE02C000},  {7, 30, 3, 0xFE02E000},
    {8, 30, 0, 0xFE030000}, {9, 30, 1, 0xFE032000}, {10, 25, 0, 0xFE034000},
};

// The module looks for controller n's PCI function at its device and function on bus 0 and takes
// its BAR0; the board must put the function there. Without the function the fixed base stands.
TEST(SerialIoContract, EachControllerAtItsDeviceFunctionOrItsFixedBase) {
  for (const SerialIoRow& row : kSerialIoRows) {
    SCOPED_TRACE(testing::Message() << "controller " << row.controller);
    const std::string n = std::to_string(row.controller);
    const uint32_t config = 0xE0000000 + (row.device << 15) + (row.function << 12);
    {
      auto world = test::Attach(
          {{"i2c",
            {{"controllers", {{n, {{"pci_function", true}, {"mmio_base", "0xFE200000"}}}}}}}});
      EXPECT_EQ(GetSerialIoMmioBase(row.controller), 0xFE200000u);
      const auto reads = test::Accesses(*world, AccessKind::kMmio, false);
      ASSERT_EQ(reads.size(), 2u);
      EXPECT_EQ(reads[0].address, config);  // vendor id
      EXPECT_EQ(reads[0].width, 2);
      EXPECT_EQ(reads[1].address, config + 0x10);  // BAR0
    }
    {
      auto world = test::Attach({{"i2c", {{"controllers", {{n, {{"pci_function", false}}}}}}}});
      EXPECT_EQ(GetSerialIoMmioBase(row.controller), row.fixed_base);
      const auto reads = test::Accesses(*world, AccessKind::kMmio, false);
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_EQ(reads[0].address, config);
    }
  }
}

// The set-up of every transfer, reads and writes in order, at the DesignWare offsets: the
// controller is disabled, its interrupt and abort status are cleared by reading them, then it is
// programmed and enabled.
TEST(SerialIoContract, TransferSetUpDisablesThenClearsThenPrograms) {
  auto world = test::Attach();
  constexpr UINT32 kBase = 0xFE028000;
  const UINT8 bytes[2] = {0x04, 0x01};
  ASSERT_EQ(I2cTransfer(kBase, 0x22, bytes, 2, 0, nullptr), EFI_SUCCESS);
  std::vector<std::pair<char, uint64_t>> accesses;  // ('R' or 'W', offset[, value])
  std::vector<uint64_t> values;
  for (const sim::TraceEntry& e : world->bus().trace().entries()) {
    if (e.kind != AccessKind::kMmio || e.address < kBase || e.address >= kBase + 0x100) continue;
    accesses.emplace_back(e.write ? 'W' : 'R', e.address - kBase);
    values.push_back(e.write ? e.value : 0);
    if (accesses.size() == 10) break;
  }
  const std::vector<std::pair<char, uint64_t>> expected = {
      {'R', 0x00}, {'W', 0x6C}, {'R', 0x40}, {'R', 0x54}, {'W', 0x7C},
      {'W', 0x1C}, {'W', 0x20}, {'W', 0x04}, {'W', 0x00}, {'W', 0x6C},
  };
  EXPECT_EQ(accesses, expected);
  const std::vector<uint64_t> expected_values = {0, 0, 0, 0, 0x001C001C, 0x80, 0xA0, 0x22, 0x65, 1};
  EXPECT_EQ(values, expected_values);
}

// The flash module file the module finds is the raw file named 7934156D-CFCE-460E-92F5-
// A07909A59ECA in the volume at 0xFF820000; ModuleAddress is its header + 0x18.
TEST(FlashModuleFileContract, FoundByItsNameInTheVolumeAt0xFF820000) {
  constexpr uint8_t kName[16] = {0x6D, 0x15, 0x34, 0x79, 0xCE, 0xCF, 0x0E, 0x46,
                                 0x92, 0xF5, 0xA0, 0x79, 0x09, 0xA5, 0x9E, 0xCA};
  auto world = test::Boot();
  const Json report = sim::BuildReport(*world);
  const uint64_t module_address = std::stoull(
      report["records"]["FlashProtectionConfig"]["fields"]["ModuleAddress"].get<std::string>(),
      nullptr, 16);
  ASSERT_NE(module_address, 0u);
  const uint32_t header = static_cast<uint32_t>(module_address - 0x18);
  EXPECT_EQ(header, ParseHex(report["flash_module_file"]["file_header"]));
  const sim::FlashVolume* volume = nullptr;
  for (const sim::FlashVolume& v : world->foundation().volumes()) {
    if (v.physical_base == 0xFF820000) volume = &v;
  }
  ASSERT_NE(volume, nullptr);
  ASSERT_LT(header - 0xFF820000 + 0x18, volume->size);
  EXPECT_EQ(std::memcmp(volume->host + (header - 0xFF820000), kName, sizeof(kName)), 0);
  EXPECT_EQ(volume->host[header - 0xFF820000 + 0x12], 0x01);  // EFI_FV_FILETYPE_RAW
}

// A bit index of 8 or more addresses the byte at port + index / 8, bit index mod 8, for the
// read of a dedicated GPE's status as for its clear.
TEST(TbtEventStatusContract, BitIndexOfEightOrMoreAddressesALaterByte) {
  struct Row {
    uint8_t bit;
    uint16_t port;
    uint16_t byte_port;
    uint8_t mask;
  };
  const Row kRows[] = {
      {2, 0x1884, 0x1884, 0x04},
      {8, 0x1884, 0x1885, 0x01},
      {15, 0x188C, 0x188D, 0x80},
      {21, 0x1880, 0x1882, 0x20},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message() << "bit " << int(row.bit) << " port " << row.port);
    // Group 6 routed to dword 1: pad 2 is a dedicated GPE, read through the GPE0 block.
    auto world = test::Attach({{"gpio", {{"gpe_routing", "0x00000760"}}}});
    (void)TbtAccessEventStatus(0x01060002, 1, row.bit, row.port);
    const auto reads = test::Accesses(*world, AccessKind::kIo, false);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].address, row.byte_port);
    EXPECT_EQ(reads[0].width, 1);
    (void)TbtAccessEventStatus(0x01060002, 0, row.bit, row.port);
    EXPECT_EQ(test::Written(*world, AccessKind::kIo, row.byte_port),
              (std::vector<uint64_t>{row.mask}));
  }
}

}  // namespace
