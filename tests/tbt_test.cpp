// Thunderbolt settings, information HOB and controller primitives, called directly on a
// simulated board and checked against the HOB bytes, the register trace, the POST codes and the
// virtual clock.
#include "support/Tbt.h"

#include <algorithm>
#include <cstring>

#include "module/core/ModuleState.h"
#include "module/thunderbolt/TbtController.h"
#include "module/thunderbolt/TbtInfo.h"
#include "sim/components/I2c.h"

namespace {

using sim::AccessKind;
using test::Json;

constexpr uint64_t kMs = 1000000;

// Tests compare raw bytes at fixed offsets, so a changed field offset shows up even if the
// structure and its users change together. The pointer must not be null; 0x69 is the whole length,
// header included.
std::vector<uint8_t> HobBytes() {
  const auto* p = reinterpret_cast<const uint8_t*>(mTbtInfoHob);
  return std::vector<uint8_t>(p, p + 0x69);
}
// Put together byte by byte because HOB fields sit at odd offsets such as 0x19. The top byte is
// widened to unsigned first, so that a value of 0x80 or more is not shifted into the sign bit of
// an int.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
// The name is four characters at 0x3B to 0x3E with no terminator; the next field starts at 0x3F.
// The length must therefore come from the range.
std::string Method(const std::vector<uint8_t>& b) {
  return std::string(b.begin() + 0x3B, b.begin() + 0x3F);
}

// --- Settings.

TEST(TbtSetupOptions, FieldsGateAndDefaults) {
  {
    // The delay is set to 0 explicitly to tell a stored 0 from the default used when Setup is
    // absent. The 7 at 0x1218 shows that the byte is passed on as it is, not reduced to 0 or 1.
    auto world = test::Attach(test::Merge(
        test::Merge(test::SetByte("Setup", 0xFEA, 0xFF), test::SetByte("Setup", 0xFF3, 0, 2)),
        test::Merge(test::SetByte("Setup", 0xFFD, 5), test::SetByte("Setup", 0x1218, 7))));
    const TbtSetupOptions o = ReadTbtSetupOptions();
    EXPECT_EQ(o.TbtPowerOnCommand, 0);   // the gate stands over 0xFEE = 1
    EXPECT_EQ(o.TbtForcePowerDelay, 0);  // a 0 read from Setup stays 0
    EXPECT_EQ(o.TbtRootPort, 5);
    EXPECT_EQ(o.TbtOption1218, 7);
  }
  {
    auto world = test::Attach(test::Merge(
        test::SetByte("Setup", 0xFF3, 0x1234, 2),
        test::Merge(test::SetByte("Setup", 0xFEC, 1), test::SetByte("Setup", 0xFF9, 1))));
    const TbtSetupOptions o = ReadTbtSetupOptions();
    // The gate byte 0xFEA is left as the board has it, so the 1 stored at 0xFEE comes through.
    EXPECT_EQ(o.TbtPowerOnCommand, 1);
    EXPECT_EQ(o.TbtForcePowerDelay, 0x1234);  // little-endian, unaligned
    EXPECT_EQ(o.TbtMode, 1);
    EXPECT_EQ(o.TbtPowerCycle, 1);
  }
  {
    auto world = test::Attach({{"variables", {{"Setup", nullptr}}}});
    const TbtSetupOptions o = ReadTbtSetupOptions();
    // The delay is the one field checked here that has a default other than 0; it applies when the
    // variable cannot be read, not when it holds 0.
    EXPECT_EQ(o.TbtForcePowerDelay, 200);
    EXPECT_EQ(o.TbtRootPort, 0);
    EXPECT_EQ(o.TbtPowerOnCommand, 0);
  }
}

// --- Information HOB.

TEST(TbtInfoHob, LayoutOnH) {
  Json patch = test::Merge(test::SetByte("Setup", 0xFFD, 3), test::SetByte("Setup", 0xFEC, 1));
  patch =
      test::Merge(patch, test::SetByte("Setup", 0xFEA, 0xFF));  // the gate does not reach the HOB
  patch = test::Merge(patch, test::SetByte("Setup", 0x1011, 0xBEEF, 2));
  patch = test::Merge(patch, test::SetByte("Setup", 0xFE4, 1));
  patch = test::Merge(patch, test::SetByte("Setup", 0x1015, 0x5A));
  // Each nibble gives one port's function: 0x123 assigns 3, 2 and 1 to indexes 0, 1 and 2. Index 2
  // and function 1 differ, so mixing them up in the HOB would be noticed.
  patch = test::Merge(patch, {{"root_ports", {{"port_config", {{"0xE0", "0x00000123"}}}}}});
  auto world = test::Attach(patch);
  EXPECT_EQ(CreateTbtInfoHob(), EFI_SUCCESS);
  ASSERT_NE(mTbtInfoHob, nullptr);
  const auto b = HobBytes();
  EXPECT_EQ(U16(b, 0x00), 4);
  // The length counts the 0x18 bytes of header and GUID, so the module's own data starts at offset
  // 0x18.
  EXPECT_EQ(U16(b, 0x02), 0x69);
  // The GUID as it lies in memory: its first three fields are little-endian, so AA 1E A8 74 is
  // 0x74A81EAA.
  const uint8_t guid[16] = {0xAA, 0x1E, 0xA8, 0x74, 0x3C, 0x03, 0x83, 0x47,
                            0xBE, 0x2B, 0x84, 0x85, 0x74, 0xA6, 0x97, 0xB7};
  EXPECT_EQ(std::memcmp(b.data() + 8, guid, 16), 0);
  EXPECT_EQ(b[0x18], 1);
  EXPECT_EQ(U32(b, 0x19), 0x001FFFFFu);
  EXPECT_EQ(b[0x1D], 0x0F);
  EXPECT_EQ(b[0x1F], 0);
  EXPECT_EQ(U32(b, 0x21), 0x01060010u);
  EXPECT_EQ(b[0x26], 1);
  EXPECT_EQ(U32(b, 0x35), 0x01060002u);
  // The default routing (groups 0, 1, 2) leaves group 6 on the shared GPE.
  EXPECT_EQ(Method(b), "XTBT");
  // Status port, bit and GPE number describe the same event: GPE 0x6F is 111 = 3 * 32 + 15, so it
  // is bit 15 of the fourth status dword, at 0x1880 + 3 * 4 = 0x188C.
  EXPECT_EQ(U16(b, 0x3F), 0x188C);
  EXPECT_EQ(b[0x41], 15);
  EXPECT_EQ(U32(b, 0x42), 0x6Fu);
  EXPECT_EQ(b[0x46], 1);
  EXPECT_EQ(b[0x47], 1);
  EXPECT_EQ(b[0x48], 3);
  // Root port 3 is index 2: device 0x1C, function (0x123 >> 8) & 7 = 1; back to index 2.
  EXPECT_EQ(b[0x4A], 0);
  EXPECT_EQ(b[0x4B], 0x1C);
  EXPECT_EQ(b[0x4C], 1);
  EXPECT_EQ(b[0x49], 2);
  EXPECT_EQ(b[0x4F], 1);
  // The two pads appear a second time, split into halves: 0x01060010 gives group 0x0106 and pad
  // 0x10, and 0x01060002 gives 0x0106 and 0x02. Both forms must stay in step.
  EXPECT_EQ(U16(b, 0x53), 0x0106);
  EXPECT_EQ(U16(b, 0x55), 0x10);
  EXPECT_EQ(U16(b, 0x57), 0x0106);
  EXPECT_EQ(U16(b, 0x59), 0x02);
  EXPECT_EQ(b[0x5B], 0);  // Setup 0xFE4 = 1
  EXPECT_EQ(U16(b, 0x63), 0xBEEF);
  EXPECT_EQ(b[0x68], 0x5A);
  // Bytes the layout does not write are zero.
  for (size_t at : {0x20, 0x25, 0x34, 0x3A, 0x50}) EXPECT_EQ(b[at], 0) << at;
  for (size_t at = 0x27; at < 0x33; ++at) EXPECT_EQ(b[at], 0) << at;
}

TEST(TbtInfoHob, LayoutOnLpAndWithoutSetup) {
  {
    auto world = test::Attach({{"pch", {{"lpc_device_id", "0x9D48"}}}});
    (void)CreateTbtInfoHob();
    const auto b = HobBytes();
    // The PCH kind changes this mask and the top byte of the pad numbers; group 6 and pads 16 and
    // 2 are named as on H, although LP's group has no pad 16.
    EXPECT_EQ(U32(b, 0x19), 0x00001FFFu);
    EXPECT_EQ(U32(b, 0x21), 0x02060010u);
    EXPECT_EQ(U32(b, 0x35), 0x02060002u);
    EXPECT_EQ(U16(b, 0x53), 0x0206);
    EXPECT_EQ(U16(b, 0x57), 0x0206);
  }
  {
    auto world = test::Attach({{"variables", {{"Setup", nullptr}}}});
    (void)CreateTbtInfoHob();
    const auto b = HobBytes();
    // Without Setup the mode is 0, which selects the shared name.
    EXPECT_EQ(Method(b), "XTBT");
    EXPECT_EQ(b[0x47], 0);
    EXPECT_EQ(b[0x48], 0);
    // TbtRootPort 0 names no port.
    EXPECT_EQ(b[0x4B], 0xFF);
    EXPECT_EQ(b[0x4C], 0xFF);
    EXPECT_EQ(b[0x49], 0xFF);
    EXPECT_EQ(b[0x5B], 1);  // from a zeroed image: 0 is not 1
    EXPECT_EQ(b[0x4F], 0);
  }
}

TEST(TbtInfoHob, GpeNaming) {
  struct Row {
    // The nibble's position is the status dword and its value is the group. In 0x760 group 6
    // stands in nibble 1, so pad 2 raises 1 * 32 + 2 = 0x22, found at port 0x1880 + 4 as bit 2. In
    // 0x210 there is no 6, and the shared GPE 0x6F applies.
    uint32_t routing;
    uint8_t tbt_mode;
    // A direct GPE is named "_E" and its two hex digits, but just in mode 1. The port, bit and GPE
    // number below do not depend on the mode.
    const char* method;
    uint16_t port;
    uint8_t bit;
    uint32_t gpe;
    // Rows that leave this out run on H; the last row overrides it with an ID that is not
    // recognised.
    const char* lpc = "0xA145";
  };
  // Group 6's pad 2 raises GPE 2, 0x22 or 0x42 when the group is routed to dword 0, 1 or 2.
  const Row rows[] = {
      {0x00000210, 1, "XTBT", 0x188C, 15, 0x6F},
      {0x00000760, 1, "_E22", 0x1884, 2, 0x22},
      {0x00000760, 0, "XTBT", 0x1884, 2, 0x22},  // mode 0 names XTBT, the status stays
      {0x00000610, 1, "_E42", 0x1888, 2, 0x42},
      {0x00000106, 1, "_E02", 0x1880, 2, 0x02},
      // A PCH that is not recognised gives no GPE number: the shared GPE's naming and status.
      {0x00000106, 1, "XTBT", 0x188C, 15, 0x6F, "0x9D44"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + std::string(" routing ") + sim::Hex(row.routing) + " lpc " + row.lpc);
    auto world = test::Attach(test::Merge(
        {{"gpio", {{"gpe_routing", sim::Hex(row.routing)}}}, {"pch", {{"lpc_device_id", row.lpc}}}},
        test::SetByte("Setup", 0xFEC, row.tbt_mode)));
    (void)CreateTbtInfoHob();
    const auto b = HobBytes();
    EXPECT_EQ(Method(b), row.method);
    EXPECT_EQ(U16(b, 0x3F), row.port);
    EXPECT_EQ(b[0x41], row.bit);
    EXPECT_EQ(U32(b, 0x42), row.gpe);
  }
}

TEST(TbtInfoHob, HexDigitsAreUpperCase) {
  // The two digits of a GPE such as 0x4A: "_E4A".
  EXPECT_EQ(NibbleToHexDigit(0x4), '4');
  EXPECT_EQ(NibbleToHexDigit(0xA), 'A');
  EXPECT_EQ(NibbleToHexDigit(0x0), '0');
  EXPECT_EQ(NibbleToHexDigit(0x9), '9');
  EXPECT_EQ(NibbleToHexDigit(0xF), 'F');
  // Above 0xF the result is the number 0, a NUL character, and not the digit '0' expected for
  // input 0.
  EXPECT_EQ(NibbleToHexDigit(0x10), 0);
  EXPECT_EQ(NibbleToHexDigit(0xFF), 0);
}

TEST(TbtInfoHob, RootPortNumbersThatNameNoPort) {
  struct Row {
    const char* lpc;
    uint8_t number;
    bool valid;
    // PCH ports go by index = number - 1, eight to a device: 0x1C, then 0x1D, then 0x1B. Port 20
    // has index 19 = 2 * 8 + 3, so it is 0x1B function 3. On H, numbers from 21 are functions of
    // device 1: 28 - 21 = 7 is the last, and 29 would need function 8.
    uint8_t device, function, index;
  };
  const Row rows[] = {
      {"0xA145", 1, true, 0x1C, 0, 0},
      {"0xA145", 20, true, 0x1B, 3, 19},
      {"0xA145", 21, true, 0x01, 0, 0xFF},  // processor port: no PCH index
      {"0xA145", 28, true, 0x01, 7, 0xFF},
      {"0xA145", 29, false, 0xFF, 0xFF, 0xFF},  // function 8
      {"0xA145", 0, false, 0xFF, 0xFF, 0xFF},
      {"0x9D48", 12, true, 0x1D, 3, 11},
      {"0x9D48", 13, false, 0xFF, 0xFF, 0xFF},  // beyond LP's 12 ports
      {"0x9D48", 20, false, 0xFF, 0xFF, 0xFF},
      {"0x9D44", 1, false, 0xFF, 0xFF, 0xFF},  // not recognised: no PCH ports
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.lpc) + " port " + std::to_string(row.number));
    auto world = test::Attach(test::Merge({{"pch", {{"lpc_device_id", row.lpc}}}},
                                          test::SetByte("Setup", 0xFFD, row.number)));
    uint32_t device = 0, function = 0;
    // The lookup and the HOB are checked side by side: a number refused here must show up as 0xFF
    // in the HOB's device and function.
    EXPECT_EQ(TbtFindRootPort(row.number, &device, &function), row.valid);
    (void)CreateTbtInfoHob();
    const auto b = HobBytes();
    EXPECT_EQ(b[0x4B], row.device);
    EXPECT_EQ(b[0x4C], row.function);
    EXPECT_EQ(b[0x49], row.index);
  }
}

TEST(TbtInfoHob, CreateHobFailureLeavesNoPointer) {
  auto world = test::Attach();
  world->foundation().FailCreateHob(1);
  // A failed creation is not reported in the status. Code that uses the HOB has to test the
  // pointer.
  EXPECT_EQ(CreateTbtInfoHob(), EFI_SUCCESS);
  EXPECT_EQ(mTbtInfoHob, nullptr);
}

// --- Mailbox.

TEST(TbtMailbox, PollOutcomes) {
  struct Row {
    const char* name;
    Json patch;
    bool result;
    int code;
    // A wait follows each poll that finds the command unfinished. Done at the 10th poll therefore
    // means 9 waits, while giving up after ten polls means 10. An all-ones answer ends the command
    // at once, without a wait.
    size_t waits;
  };
  const Row rows[] = {
      {"done at once",
       test::RoutedController({{"thunderbolt", {{"mailbox", {{"done_after_polls", 1}}}}}}), true,
       0x51, 0},
      {"done at the 10th poll",
       test::RoutedController({{"thunderbolt", {{"mailbox", {{"done_after_polls", 10}}}}}}), true,
       0x51, 9},
      {"never done",
       test::RoutedController({{"thunderbolt", {{"mailbox", {{"done_after_polls", "never"}}}}}}),
       false, 0x52, 10},
      {"not answering",
       test::RoutedController({{"thunderbolt", {{"controller", {{"answers", false}}}}}}), false,
       0x5F, 0},
      // Without the bus window the controller's bus is not routed: all-ones.
      {"bus not routed",
       {{"thunderbolt", {{"controller", {{"powered_at_reset", true}}}}}},
       false,
       0x5F,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto world = test::Attach(row.patch);
    // Taken after the board is attached, so time spent on setting it up is not counted.
    const uint64_t start = world->bus().clock().now_ns();
    EXPECT_EQ(TbtMailboxCommand(0x32), row.result);
    const uint64_t took = world->bus().clock().now_ns() - start;
    // The same two writes are expected in each row: the mailbox is set back to 0 after a timeout
    // or an all-ones answer too, so no stale command is left behind.
    EXPECT_EQ(test::Written(*world, AccessKind::kMmio, 0xE700054C),
              (std::vector<uint64_t>{0x33, 0}));
    EXPECT_EQ(test::PostCodes(*world), (std::vector<int>{0x50, row.code}));
    const auto waits = test::Waits(*world);
    // An assertion, since the total time below is worked out from this number of waits.
    ASSERT_EQ(waits.size(), row.waits);
    for (const auto& w : waits) {
      EXPECT_GE(w.duration_ns, 100 * kMs);
      EXPECT_LT(w.duration_ns, 101 * kMs);
    }
    EXPECT_GE(took, row.waits * 100 * kMs);
    // Each wait may overrun by 1%, and 1 ms is allowed for the register accesses. Nine waits must
    // take at least 900 ms and less than 910 ms; with no wait the limit is 1 ms.
    EXPECT_LT(took, row.waits * 101 * kMs + kMs);
    // The controller saw the command only when it was reachable.
    const auto& seen = test::Tbt(*world).controller()->commands();
    if (row.code == 0x5F) {
      EXPECT_TRUE(seen.empty());
    } else {
      // A command that timed out counts as seen: it reached the controller, which just did not
      // finish it.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].command, 0x32);
    }
  }
}

TEST(TbtWaitForController, Outcomes) {
  struct Row {
    const char* name;
    Json patch;
    // Command 0x08 is sent first and gives 0x50 and its result. Just when it succeeds does the
    // wait for the ID begin with 0x60, ending in 0x61 when the ID appears or 0x62 when the wait
    // gives up.
    std::vector<int> codes;
    // The ID is checked before each 100 ms wait. One that appears after 250 ms is missed at about
    // 0, 100 and 200 ms and found at 300 ms, hence 3 waits. The limit of 150 waits comes to 15
    // seconds.
    size_t resume_waits;
  };
  const Row rows[] = {
      {"command 0x08 fails",
       test::RoutedController(
           {{"thunderbolt", {{"mailbox", {{"by_command", {{"0x08", "never"}}}}}}}}),
       {0x50, 0x52},
       0},
      {"id at once", test::RoutedController(), {0x50, 0x51, 0x60, 0x61}, 0},
      {"id after 250 ms",
       test::RoutedController(
           {{"thunderbolt", {{"controller", {{"resume_id_delay_us", 250000}}}}}}),
       {0x50, 0x51, 0x60, 0x61},
       3},
      {"id never",
       test::RoutedController(
           {{"thunderbolt", {{"controller", {{"resume_id_delay_us", "never"}}}}}}),
       {0x50, 0x51, 0x60, 0x62},
       150},
      {"not answering",
       test::RoutedController({{"thunderbolt", {{"controller", {{"answers", false}}}}}}),
       {0x50, 0x5F},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto world = test::Attach(row.patch);
    TbtWaitForController();
    EXPECT_EQ(test::PostCodes(*world), row.codes);
    const auto& codes = test::Tbt(*world).post()->codes();
    // With two codes the command failed and there is no 0x60 to measure from; indices 2 and 3
    // would lie past the end.
    if (row.codes.size() == 4) {
      // The waits after code 0x60.
      EXPECT_EQ(test::Waits(*world, codes[2].time_ns).size(), row.resume_waits);
      const uint64_t span = codes[3].time_ns - codes[2].time_ns;
      EXPECT_GE(span, row.resume_waits * 100 * kMs);
      EXPECT_LT(span, row.resume_waits * 101 * kMs + kMs);
    }
  }
}

// --- Force-power line.

TEST(TbtForcePower, AccessTypes) {
  {
    auto world = test::Attach();
    // The first argument picks the way to the line: 0 is a PCH pad, 1 a pin of the I2C expander,
    // and 2 reaches nothing.
    TbtSetForcePower(0, 0, 0x01060010, 1);
    auto writes = test::Written(*world, AccessKind::kMmio, 0xFDAE0728);  // group 6 pad 16 DW0 on H
    ASSERT_EQ(writes.size(), 1u);
    // Bit 0 is the level. The controller's power follows it, as the checks after both calls show.
    EXPECT_EQ(writes[0], 0x44000201u);
    EXPECT_EQ(TbtGetForcePower(0, 0, 0x01060010), 1);
    EXPECT_TRUE(test::Tbt(*world).controller()->powered());
    TbtSetForcePower(0, 0, 0x01060010, 0);
    EXPECT_EQ(TbtGetForcePower(0, 0, 0x01060010), 0);
    EXPECT_FALSE(test::Tbt(*world).controller()->powered());
  }
  {
    // Pin 10 of expander 0: output port 1 (register 0x05), bit 2, on controller 4.
    auto world =
        test::Attach({{"thunderbolt", {{"force_power", {{"line", "expander"}, {"pin", 10}}}}}});
    // 0xFFFBFF has one bit clear, bit 10, which is the bit of the pin under test.
    world->Get<sim::I2cComponent>()->expander(0x22)->Load(0x000000, 0, 0xFFFBFF);
    TbtSetForcePower(1, 0, 0xAB0A, 1);  // only the low byte names the pin
    EXPECT_TRUE(test::Tbt(*world).controller()->powered());
    EXPECT_EQ(TbtGetForcePower(1, 0, 0xAB0A), 1);
    std::vector<std::string> i2c;
    for (const sim::TraceEvent& e : world->bus().trace().events()) {
      if (e.category == "i2c") i2c.push_back(e.text);
    }
    // The events are joined with the same "; " that the patterns below contain, so a match may run
    // across several events and also proves their order.
    const std::string all = [&] {
      std::string s;
      for (const auto& t : i2c) s += t + "; ";
      return s;
    }();
    // Read register 0x05 (0x00), then write {0x05, 0x04}, then the input read of register 0x01.
    EXPECT_NE(
        all.find(
            "address 0x22 write ack; write 0x05 ack; restart; address 0x22 read ack; read 0x00"),
        std::string::npos)
        << all;
    // Pin 10 is bit 10 % 8 = 2 of port 10 / 8 = 1, so the value just read, 0x00, goes back as
    // 0x04. Reading first keeps the other seven pins of the port.
    EXPECT_NE(all.find("address 0x22 write ack; write 0x05 ack; write 0x04 ack; stop"),
              std::string::npos)
        << all;
    // The level is taken from the input register, which shows the pin itself, and not from the
    // output register written before.
    EXPECT_NE(all.find("write 0x01 ack; restart; address 0x22 read ack; read 0x04"),
              std::string::npos)
        << all;
  }
  {
    auto world = test::Attach();
    // The trace already holds the accesses made while the board was attached, so the check
    // compares with this count and not with zero.
    const size_t before = world->bus().trace().entries().size();
    TbtSetForcePower(2, 0, 0x01060010, 1);
    EXPECT_EQ(TbtGetForcePower(2, 0, 0x01060010), 0);
    EXPECT_EQ(world->bus().trace().entries().size(), before);  // no access at all
  }
}

// The module's own HOB always names a PCH pad, so no boot drives the expander line: the image's
// code for it, called on the emulated engine, makes the accesses the host build makes.
TEST(TbtForcePower, ExpanderLineOnTheImageAsInTheHostBuild) {
  const Json board = {{"thunderbolt", {{"force_power", {{"line", "expander"}, {"pin", 10}}}}}};
  struct Run {
    std::vector<std::string> i2c;
    std::vector<std::string> accesses;
    uint32_t level_after_set_high, level_after_set_low;
  };
  // Both runs use the same board and the same calls and differ just in who executes the code. Each
  // has a world of its own, so nothing carries over, and the results are copied out before that
  // world is destroyed.
  const auto run = [&](bool image) {
    auto world = image ? test::AttachImage(board) : test::Attach(board);
    world->Get<sim::I2cComponent>()->expander(0x22)->Load(0x000000, 0, 0xFFFBFF);
    const auto set = [&](uint32_t value) {
      if (image) {
        test::CallImage(*world, "TbtSetForcePower", {1, 0, 0xAB0A, value});
      } else {
        TbtSetForcePower(1, 0, 0xAB0A, static_cast<UINT8>(value));
      }
    };
    const auto get = [&]() -> uint32_t {
      // The level is a byte, so the upper bits of the 32-bit result are masked off before the
      // comparison.
      return image ? test::CallImage(*world, "TbtGetForcePower", {1, 0, 0xAB0A}) & 0xFF
                   : TbtGetForcePower(1, 0, 0xAB0A);
    };
    Run r;
    set(1);
    r.level_after_set_high = get();
    // Checked right after setting the line high, because the next call takes the power away again.
    EXPECT_TRUE(test::Tbt(*world).controller()->powered());
    set(0);
    r.level_after_set_low = get();
    EXPECT_FALSE(test::Tbt(*world).controller()->powered());
    for (const sim::TraceEvent& e : world->bus().trace().events()) {
      if (e.category == "i2c") r.i2c.push_back(e.text);
    }
    for (const sim::TraceEntry& e : world->bus().trace().entries()) {
      // Direction, address, value and repeat count are kept but not the time: the two runs must
      // make the same accesses in the same order, not at the same moments.
      r.accesses.push_back(std::string(e.write ? "write " : "read ") + sim::Hex(e.address) + " " +
                           sim::Hex(e.value) + " x" + std::to_string(e.count));
    }
    return r;
  };
  const Run host = run(false);
  const Run image = run(true);
  EXPECT_EQ(host.level_after_set_high, 1u);
  EXPECT_EQ(host.level_after_set_low, 0u);
  EXPECT_EQ(image.level_after_set_high, 1u);
  EXPECT_EQ(image.level_after_set_low, 0u);
  // Keeps the comparison from passing on two empty or nearly empty lists.
  EXPECT_GT(image.i2c.size(), 20u);
  EXPECT_EQ(image.i2c, host.i2c);
  EXPECT_EQ(image.accesses, host.accesses);
}

// --- Event status.

TEST(TbtEventStatus, SharedGpe) {
  auto world = test::Attach({{"thunderbolt", {{"event", {{"mode", "pulse"}}}}}});
  // Group 6 of H lives in port 0xAE; its GPE status register is at 0x150, pad 2 is bit 2.
  EXPECT_EQ(TbtAccessEventStatus(0x01060002, 1, 15, 0x188C), 1);
  EXPECT_TRUE(test::Accesses(*world, AccessKind::kIo, false, 0x188C).empty());
  EXPECT_TRUE(test::Accesses(*world, AccessKind::kIo, false, 0x188D).empty());
  // Operation 0 clears the event in both places: the pad's bit 1 << 2 = 0x4, and the shared GPE.
  // Bit 15 lies in the second byte of port 0x188C, so 0x80 goes to 0x188D. Writing a 1 clears a
  // status bit, so other events stay untouched.
  EXPECT_EQ(TbtAccessEventStatus(0x01060002, 0, 15, 0x188C), 0);
  EXPECT_EQ(test::Written(*world, AccessKind::kMmio, 0xFDAE0150), (std::vector<uint64_t>{0x4}));
  EXPECT_EQ(test::Written(*world, AccessKind::kIo, 0x188D), (std::vector<uint64_t>{0x80}));
  // 111 is GPE 0x6F in decimal.
  EXPECT_FALSE(test::Tbt(*world).Gpe0Status(111));
  EXPECT_EQ(TbtAccessEventStatus(0x01060002, 1, 15, 0x188C), 0);
  // Any other operation does nothing.
  const size_t before = world->bus().trace().entries().size();
  EXPECT_EQ(TbtAccessEventStatus(0x01060002, 2, 15, 0x188C), 0);
  // Accesses outside the status ports 0x1880 to 0x188F are tolerated here; what must not happen is
  // a read or a clear of a GPE.
  for (size_t i = before; i < world->bus().trace().entries().size(); ++i) {
    const auto& e = world->bus().trace().entries()[i];
    EXPECT_FALSE(e.kind == AccessKind::kIo && e.address >= 0x1880 && e.address < 0x1890);
  }
}

TEST(TbtEventStatus, DirectGpe) {
  // Group 6 routed to dword 1: pad 2 raises GPE 0x22, port 0x1884 bit 2.
  auto world = test::Attach({{"gpio", {{"gpe_routing", "0x00000760"}}},
                             {"thunderbolt", {{"event", {{"mode", "pulse"}}}}}});
  // With a GPE of its own the pad's event is read straight from the status port, as one byte, in
  // contrast to the shared case.
  EXPECT_EQ(TbtAccessEventStatus(0x01060002, 1, 2, 0x1884), 1);
  auto reads = test::Accesses(*world, AccessKind::kIo, false, 0x1884);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].width, 1);
  EXPECT_EQ(TbtAccessEventStatus(0x01060002, 0, 2, 0x1884), 0);
  // A write of 1 << 2 to the port is the whole clear; the pad's status register is left alone, as
  // the next line checks.
  EXPECT_EQ(test::Written(*world, AccessKind::kIo, 0x1884), (std::vector<uint64_t>{0x04}));
  EXPECT_TRUE(test::Written(*world, AccessKind::kMmio, 0xFDAE0150).empty());
  EXPECT_EQ(TbtAccessEventStatus(0x01060002, 1, 2, 0x1884), 0);
}

// --- Power cycle.

Json PowerCycleBoard(Json extra) {
  // Force power starts off, the controller's bus is routed, the HOB names the lines.
  return test::Merge({{"thunderbolt", {{"root_port", {{"bus_numbers", "0x00707000"}}}}}}, extra);
}

TEST(TbtForcePowerCycle, Outcomes) {
  struct Row {
    const char* name;
    Json patch;
    // Each pass that finds the controller not ready posts 0x74, and 0x71 ends the cycle when it
    // answers. Passes are 100 ms apart, so a power-up time of 150 ms is missed at about 0 and 100
    // ms and met in the third pass.
    std::vector<int> codes;
    // Nothing is toggled if the controller already answers or if the event stays clear once
    // cleared. A cycle that does run writes the pad twice, once to flip the line and once to put
    // it back.
    size_t dw0_writes;
  };
  const Row rows[] = {
      {"answering at entry",
       test::RoutedController({{"thunderbolt", {{"event", {{"mode", "held"}}}}}}),
       {},
       0},
      {"event cleared for good",
       PowerCycleBoard({{"thunderbolt", {{"event", {{"mode", "pulse"}}}}}}),
       {},
       0},
      {"answers in pass 3",
       PowerCycleBoard(
           {{"thunderbolt",
             {{"event", {{"mode", "held"}}}, {"controller", {{"power_up_delay_us", 150000}}}}}}),
       {0x74, 0x74, 0x71},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto world = test::Attach(row.patch);
    (void)CreateTbtInfoHob();
    // The cycle has to leave the line as it found it. The first row starts with power on and the
    // others with it off, so the old state is noted and not assumed.
    const bool before = test::Tbt(*world).controller()->powered();
    TbtForcePowerCycle();
    EXPECT_EQ(test::PostCodes(*world), row.codes);
    const auto writes = test::Written(*world, AccessKind::kMmio, 0xFDAE0728);
    EXPECT_EQ(writes.size(), row.dw0_writes);
    if (row.dw0_writes == 2) {
      EXPECT_EQ(writes[0] & 1, 1u);  // toggled from 0 to 1
      EXPECT_EQ(writes[1] & 1, 0u);  // and back
    }
    EXPECT_EQ(test::Tbt(*world).controller()->powered(), before);
  }
}

TEST(TbtForcePowerCycle, NeverReadyTakes51Passes) {
  auto world = test::Attach(PowerCycleBoard(
      {{"thunderbolt", {{"event", {{"mode", "held"}}}, {"controller", {{"answers", false}}}}}}));
  (void)CreateTbtInfoHob();
  const uint64_t start = world->bus().clock().now_ns();
  TbtForcePowerCycle();
  const auto codes = test::PostCodes(*world);
  // 51 passes post 0x74, and a last 0x75 reports that the cycle gave up.
  ASSERT_EQ(codes.size(), 52u);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x74), 51);
  EXPECT_EQ(codes.back(), 0x75);
  EXPECT_EQ(test::Waits(*world).size(), 51u);
  const uint64_t took = world->bus().clock().now_ns() - start;
  // 51 waits of 100 ms make 5100 ms; the upper limit leaves about 1% for the accesses in each
  // pass.
  EXPECT_GE(took, 5100 * kMs);
  EXPECT_LT(took, 5160 * kMs);
  // The line is put back after a failure as well, so the pad is still written twice.
  EXPECT_EQ(test::Written(*world, AccessKind::kMmio, 0xFDAE0728).size(), 2u);
}

TEST(TbtForcePowerCycle, WithoutHobDoesNothing) {
  auto world = test::Attach(PowerCycleBoard({{"thunderbolt", {{"event", {{"mode", "held"}}}}}}));
  // A precondition: attaching a board leaves the pointer null until the HOB is created. Without
  // the HOB the cycle has no pad numbers to work with, so it must return before its first access.
  ASSERT_EQ(mTbtInfoHob, nullptr);
  const size_t before = world->bus().trace().entries().size();
  TbtForcePowerCycle();
  EXPECT_EQ(world->bus().trace().entries().size(), before);
}

// --- Status variable.

TEST(TbtGetHrStatus, Cases) {
  // The pair is status code and resume flag. The two constants differ in the flag alone, so a
  // different result can come from nothing else.
  const TbtHrStatus resume = {3, 1};
  const TbtHrStatus no_resume = {3, 0};
  {
    auto world = test::Attach();
    // True needs two things: the flag set in the argument and a status variable that can be read.
    // The blocks below keep the flag set and spoil the variable in different ways.
    EXPECT_TRUE(TbtGetHrStatus(&resume));
    EXPECT_FALSE(TbtGetHrStatus(&no_resume));
  }
  {
    auto world = test::Attach({{"variables", {{"TbtHRStatusVar", nullptr}}}});
    EXPECT_FALSE(TbtGetHrStatus(&resume));
  }
  {
    auto world = test::Attach({{"variables", {{"TbtHRStatusVar", {{"size", 3}}}}}});
    EXPECT_FALSE(TbtGetHrStatus(&resume));  // larger than 2 bytes cannot be read
  }
  {
    // Without the variable PPI there is no way to read the variable, and the result is the same as
    // for a missing one.
    auto world = test::Attach({{"foundation", {{"variable_ppi", false}}}});
    EXPECT_FALSE(TbtGetHrStatus(&resume));
  }
}

}  // namespace
