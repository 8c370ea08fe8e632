// Root-port index to device/function and back, against the PCIe controllers' port
// configuration registers.
#include <gtest/gtest.h>

#include "module/platform/PcieRootPort.h"
#include "pi/PiTypes.h"
#include "sim/components/RootPorts.h"
#include "tests/support/Harness.h"

namespace {

using sim::AccessKind;
using sim::Json;

// Makes a scenario whose LPC device id selects the PCH. Each key of port_config names a
// controller's port, 0xE0 for the first, and its value is that controller's configuration
// register.
Json Board(uint16_t lpc_device_id, Json port_config = Json::object()) {
  return {{"pch", {{"lpc_device_id", sim::Hex(lpc_device_id, 4)}}},
          {"root_ports", {{"port_config", port_config}}}};
}

// Keeps the MMIO addresses from 0xFD000000 up to but not including 0xFE000000, in trace order. The
// port number forms bits 23..16 there, so port 0xE1 shows up as 0xFDE10000.
std::vector<uint64_t> PcrReads(const sim::World& world) {
  std::vector<uint64_t> out;
  for (const sim::TraceEntry& e : test::Accesses(world, AccessKind::kMmio, false)) {
    if (e.address >= 0xFD000000 && e.address < 0xFE000000) out.push_back(e.address);
  }
  return out;
}

TEST(RootPortMap, FunctionsComeFromTheControllersPortConfiguration) {
  auto world = test::Attach(
      Board(0xA145, {{"0xE0", "0x00000123"}, {"0xE1", "0x00000050"}, {"0xE4", "0x00002000"}}));
  struct Case {
    UINT32 index;
    UINT32 device;
    UINT32 function;
    uint64_t register_address;
  };
  // Each controller serves four indexes, with one hex digit of its register per port. Index 5 is
  // controller 1, port 1: 0x50 >> 4 gives function 5. Index 19 is controller 4, port 3: 0x2000 >>
  // 12 gives 2. Index 0 reads the lowest digit of 0x123, which is 3.
  const Case cases[] = {
      {0, 0x1C, 3, 0xFDE00000},
      {3, 0x1C, 0, 0xFDE00000},
      {5, 0x1C, 5, 0xFDE10000},   // bits 6..4 of port 0xE1
      {19, 0x1B, 2, 0xFDE40000},  // bits 14..12 of port 0xE4
  };
  for (const Case& c : cases) {
    // Drops the accesses of attaching and of earlier cases, so the check below proves that a
    // lookup reads exactly one configuration register.
    world->bus().trace().Clear();
    UINT32 device = 0, function = 0;
    EXPECT_EQ(GetPchRootPortDevFn(c.index, &device, &function), EFI_SUCCESS);
    EXPECT_EQ(device, c.device) << c.index;
    EXPECT_EQ(function, c.function) << c.index;
    EXPECT_EQ(PcrReads(*world), std::vector<uint64_t>{c.register_address}) << c.index;
  }
  UINT32 index = 99;
  // Function 0 is also what port 0 of controller 1 reports (the low digit of 0x50), but index 3
  // comes before index 4.
  EXPECT_EQ(GetPchRootPortIndex(0x1C, 0, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(GetPchRootPortIndex(0x1B, 2, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 19u);
}

TEST(RootPortMap, ReverseMappingTakesTheFirstMatchingPort) {
  // Both ports 0 and 1 of controller 0 report function 1; controller 1 has it at port 0 too.
  auto world = test::Attach(Board(0xA145, {{"0xE0", "0x00003211"}, {"0xE1", "0x00003201"}}));
  UINT32 index = 99;
  EXPECT_EQ(GetPchRootPortIndex(0x1C, 1, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // Digit 2 is 2 in both registers, so indexes 2 and 6 both match and the lower one wins.
  EXPECT_EQ(GetPchRootPortIndex(0x1C, 2, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 2u);
  // Function 4 passes the location check on H but no port of device 0x1C answers there.
  index = 99;
  EXPECT_EQ(GetPchRootPortIndex(0x1C, 4, &index), EFI_UNSUPPORTED);
  EXPECT_EQ(index, 99u);
}

TEST(RootPortMap, LocationsTheSeriesCannotHaveAreRejected) {
  struct Case {
    uint16_t lpc;
    UINT32 device;
    UINT32 function;
    EFI_STATUS status;
  };
  // Device 0x1B is refused on 0x9D48 yet accepted on 0xA145 for functions up to 3, so the check
  // depends on the series and not just on the numbers.
  const Case cases[] = {
      {0x9D48, 0x1B, 0, EFI_INVALID_PARAMETER}, {0x9D48, 0x1D, 4, EFI_INVALID_PARAMETER},
      {0xA145, 0x01, 0, EFI_INVALID_PARAMETER}, {0xA145, 0x1B, 4, EFI_INVALID_PARAMETER},
      {0x9D44, 0x01, 0, EFI_UNSUPPORTED},  // unknown PCH: no check, and no port matches
  };
  for (const Case& c : cases) {
    auto world = test::Attach(Board(c.lpc));
    UINT32 index = 0x55;
    EXPECT_EQ(GetPchRootPortIndex(c.device, c.function, &index), c.status)
        << std::hex << c.lpc << " " << c.device << ":" << c.function;
    EXPECT_EQ(index, 0x55u);
    // An invalid location is turned down before any configuration register is read.
    if (c.status == EFI_INVALID_PARAMETER) {
      EXPECT_TRUE(PcrReads(*world).empty());
    }
  }
}

TEST(RootPortMap, IndexesPastThePchsPortsAreRejected) {
  struct Case {
    uint16_t lpc;
    UINT32 index;
  };
  // Each index is the first one out of range or beyond it: 0x9D48 has ports 0 to 11 and 0xA145 has
  // 0 to 19. For the unknown 0x9D44 even index 0 fails. The outputs must keep the marker values
  // they started with.
  for (const Case& c : {Case{0x9D48, 12}, Case{0x9D48, 19}, Case{0xA145, 20}, Case{0x9D44, 0}}) {
    auto world = test::Attach(Board(c.lpc));
    UINT32 device = 0x55, function = 0x66;
    EXPECT_EQ(GetPchRootPortDevFn(c.index, &device, &function), EFI_INVALID_PARAMETER);
    EXPECT_EQ(device, 0x55u);
    EXPECT_EQ(function, 0x66u);
    EXPECT_TRUE(PcrReads(*world).empty());
  }
}

TEST(RootPortMap, ProcessorPortsNeedNoRegister) {
  for (uint16_t lpc : {0xA145, 0x9D48, 0x9D44}) {
    auto world = test::Attach(Board(lpc));
    // Processor ports begin at index 20 on device 1, whatever the PCH: 20 is function 0 and 22 is
    // function 2.
    for (UINT32 index : {20u, 22u}) {
      UINT32 device = 0, function = 0;
      EXPECT_EQ(GetRootPortDevFn(index, &device, &function), EFI_SUCCESS);
      EXPECT_EQ(device, 1u);
      EXPECT_EQ(function, index - 20);
    }
    // The whole trace must be empty, so these ports are resolved without even identifying the PCH.
    EXPECT_TRUE(world->bus().trace().entries().empty()) << std::hex << lpc;
  }
}

TEST(RootPortMap, RejectedPchIndexGivesAnUnusableDeviceAndFunction) {
  for (auto [lpc, index] : {std::pair<uint16_t, UINT32>{0x9D48, 12}, {0x9D44, 3}}) {
    auto world = test::Attach(Board(lpc));
    UINT32 device = 0, function = 0;
    // Unlike GetPchRootPortDevFn, this call reports success for a rejected index. Callers have to
    // test the result with IsPciDevFnValid, since the status does not tell them.
    EXPECT_EQ(GetRootPortDevFn(index, &device, &function), EFI_SUCCESS);
    EXPECT_EQ(device, 0xFFu);
    EXPECT_EQ(function, 0xFFu);
    EXPECT_FALSE(IsPciDevFnValid(device, function));
  }
  // A mapped PCH index passes through.
  auto world = test::Attach(Board(0x9D48, {{"0xE2", "0x00000321"}}));
  UINT32 device = 0, function = 0;
  // Index 9 is controller 2, port 1, and the second digit of 0x321 gives function 2.
  EXPECT_EQ(GetRootPortDevFn(9, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(device, 0x1Du);
  EXPECT_EQ(function, 2u);
  EXPECT_TRUE(IsPciDevFnValid(device, function));
}

TEST(RootPortMap, BoardReportsWhereEachPortAnswers) {
  auto world = test::Attach(Board(0x9D48, {{"0xE1", "0x00000123"}}));
  const auto* ports = world->Get<sim::RootPortComponent>();
  // Index 4 is port 0 of controller 1, so the low digit of 0x123 gives function 3.
  EXPECT_EQ(ports->Location(4), std::make_optional(std::make_pair(0x1Cu, 3u)));
  EXPECT_EQ(ports->Location(12), std::nullopt);  // LP has three controllers
}

}  // namespace
