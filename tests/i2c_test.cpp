// The I2C master and the expander pin operations, read from the bus-level trace: what went
// over the wire, and what the controller's registers saw.
#include <gtest/gtest.h>

#include "module/platform/SerialIo.h"
#include "pi/PiTypes.h"
#include "sim/components/Components.h"
#include "sim/components/I2c.h"
#include "tests/support/Harness.h"

namespace {

using sim::AccessKind;
using sim::Json;
using Events = std::vector<std::string>;

constexpr UINT32 kBase = 0xFE028000;  // controller 4's fixed base, where the default board puts it

// Wraps settings for controller 4 in the nesting the scenario patch expects. Callers hand the
// result to test::Attach, or merge it with an Expander patch when a test changes both.
Json Controller(Json settings) { return {{"i2c", {{"controllers", {{"4", settings}}}}}}; }
// Same shape as Controller, but keyed by the expander's bus address written as a hex string, such
// as "0x22".
Json Expander(const char* address, Json settings) {
  return {{"i2c", {{"expanders", {{address, settings}}}}}};
}

// Picks the "i2c" events out of the bus trace as plain text, in trace order, so a test can compare
// a whole bus conversation with a literal list.
Events I2cEvents(const sim::World& world) {
  Events out;
  for (const sim::TraceEvent& e : world.bus().trace().events()) {
    if (e.category == "i2c") out.push_back(e.text);
  }
  return out;
}

// Values written to one controller register, in order.
std::vector<uint64_t> Writes(const sim::World& world, uint32_t offset, UINT32 base = kBase) {
  std::vector<uint64_t> out;
  for (const sim::TraceEntry& e : test::Accesses(world, AccessKind::kMmio, true, base + offset)) {
    out.push_back(e.value);
  }
  return out;
}

// True if any access in the given direction falls in the 4 KiB window starting at base. The upper
// bound is exclusive, so base + 0x1000 itself does not count.
bool TouchedController(const sim::World& world, bool write, UINT32 base = kBase) {
  for (const sim::TraceEntry& e : test::Accesses(world, AccessKind::kMmio, write)) {
    if (e.address >= base && e.address < base + 0x1000) return true;
  }
  return false;
}

// A complete one-byte register read. In any transaction of this shape, index 2 is the register
// byte and index 5 the data byte, which the pin tests below rely on when they index into a
// transaction.
const Events kRegisterRead05 = {"start",   "address 0x22 write ack", "write 0x05 ack",
                                "restart", "address 0x22 read ack",  "read 0x5A nack",
                                "stop"};

TEST(I2cTransfer, RegisterReadIsWriteThenReadWithARepeatedStart) {
  // Port 0 is the lowest byte of the 24-bit value, so 0x005A00 puts 0x5A in port 1, which output
  // register 0x05 returns.
  auto world = test::Attach(Expander("0x22", {{"output", "0x005A00"}}));
  const UINT8 reg = 0x05;
  UINT8 value = 0;
  EXPECT_EQ(I2cTransfer(kBase, 0x22, &reg, 1, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(I2cEvents(*world), kRegisterRead05);
  // The register byte without stop, then one read-and-stop command.
  EXPECT_EQ(Writes(*world, 0x10), (std::vector<uint64_t>{0x005, 0x300}));
}

TEST(I2cTransfer, SetUpOrderAndControllerLeftDisabled) {
  auto world = test::Attach();
  const UINT8 reg = 0x05;
  UINT8 value = 0;
  EXPECT_EQ(I2cTransfer(kBase, 0x22, &reg, 1, 1, &value), EFI_SUCCESS);
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  for (const sim::TraceEntry& e : test::Accesses(*world, AccessKind::kMmio, true)) {
    // Offset 0x10 takes the queued bytes and read commands, which other tests check. Leaving it
    // out reduces the list to set-up, enable and disable.
    if (e.address != kBase + 0x10) writes.emplace_back(e.address - kBase, e.value);
  }
  // The order matters as much as the values: 0x6C is cleared first, the configuration and the
  // target address go in while the controller is disabled, and only then is it enabled. The last
  // write disables it again once the transfer is over.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0x6C, 0},    {0x7C, 0x001C001C}, {0x1C, 0x80}, {0x20, 0xA0},
      {0x04, 0x22}, {0x00, 0x65},       {0x6C, 1},    {0x6C, 0},
  };
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(world->Get<sim::I2cComponent>()->controller(4)->regs().Peek(0x6C, 4), 0u);
}

TEST(I2cTransfer, LongerTransfersQueueReadsThenReadAndStop) {
  auto world = test::Attach(Expander("0x22", {{"output", "0x332211"}}));
  const UINT8 reg = 0x84;  // output port 0, auto-increment
  UINT8 values[3] = {};
  EXPECT_EQ(I2cTransfer(kBase, 0x22, &reg, 1, 3, values), EFI_SUCCESS);
  EXPECT_EQ(values[0], 0x11);
  EXPECT_EQ(values[1], 0x22);
  EXPECT_EQ(values[2], 0x33);
  // A read of n bytes queues n - 1 plain read commands (0x100) and a last one that also carries
  // the stop flag (0x100 + 0x200 = 0x300). The first entry is the register byte, without stop.
  EXPECT_EQ(Writes(*world, 0x10), (std::vector<uint64_t>{0x084, 0x100, 0x100, 0x300}));
  const Events expected = {"start",         "address 0x22 write ack", "write 0x84 ack",
                           "restart",       "address 0x22 read ack",  "read 0x11 ack",
                           "read 0x22 ack", "read 0x33 nack",         "stop"};
  EXPECT_EQ(I2cEvents(*world), expected);
}

TEST(I2cTransfer, WriteRegisterSendsRegisterAndValueWithStop) {
  // The default board has nothing at 0x23, so this patch adds an expander there and names the
  // controller it sits on.
  auto world = test::Attach(Expander("0x23", {{"controller", 4}}));
  // The second argument selects the expander rather than giving its address: 1 reaches 0x23.
  I2cWriteRegister(kBase, 1, 0x05, 0x04);
  const Events expected = {"start", "address 0x23 write ack", "write 0x05 ack", "write 0x04 ack",
                           "stop"};
  EXPECT_EQ(I2cEvents(*world), expected);
  // The stop flag travels with the last byte: 0x200 + 0x04 = 0x204.
  EXPECT_EQ(Writes(*world, 0x10), (std::vector<uint64_t>{0x005, 0x204}));
  // Register 0x05 is port 1, the middle byte. The ports on either side keep their 0xFF.
  EXPECT_EQ(world->Get<sim::I2cComponent>()->expander(0x23)->output(), 0xFF04FFu);
}

// Covers a refusal of the address and a refusal of the first data byte. Both must give the same
// status, and the bus must still see a stop.
TEST(I2cTransfer, NackIsATransmitAbort) {
  struct Case {
    const char* name;
    Json board;
    Events events;
  };
  const Case cases[] = {
      {"no device at 0x23", Json::object(), {"start", "address 0x23 write nack", "stop"}},
      {"data refused",
       Expander("0x23", {{"fault", "nack_data"}}),
       {"start", "address 0x23 write ack", "write 0x05 nack", "stop"}},
  };
  for (const Case& c : cases) {
    auto world = test::Attach(c.board);
    const UINT8 reg = 0x05;
    // A recognisable starting value, so the check after the call shows that a failed read leaves
    // the caller's buffer untouched.
    UINT8 value = 0x77;
    EXPECT_EQ(I2cTransfer(kBase, 0x23, &reg, 1, 1, &value), EFI_DEVICE_ERROR) << c.name;
    EXPECT_EQ(value, 0x77) << c.name;
    EXPECT_EQ(I2cEvents(*world), c.events) << c.name;
    // The abort is cleared, then the controller disabled.
    const auto& entries = world->bus().trace().entries();
    // entries.size() means "not found". If a step is missing, its index and those of the steps
    // after it stay at that value, and one of the strict comparisons below fails because size <
    // size is false.
    size_t abort_seen = entries.size(), cleared = entries.size(), disabled = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      const sim::TraceEntry& e = entries[i];
      // Keeps the first status read that shows the abort bit 0x40. The next two conditions each
      // require a later index than the step before, so reads and writes made during set-up are not
      // mistaken for the clean-up.
      if (!e.write && e.address == kBase + 0x2C && (e.last_value & 0x40) &&
          abort_seen == entries.size())
        abort_seen = i;
      if (!e.write && e.address == kBase + 0x54 && i > abort_seen) cleared = i;
      if (e.write && e.address == kBase + 0x6C && e.value == 0 && i > cleared) disabled = i;
    }
    EXPECT_LT(abort_seen, cleared) << c.name;
    EXPECT_LT(cleared, disabled) << c.name;
  }
}

// Each call probes the controller with a single read of its first register and gives up if the
// answer shows no controller, whether it does not respond at all or reads as zero.
TEST(I2cTransfer, AbsentControllerIsADeviceErrorWithNoWrite) {
  for (const Json& settings : {Json{{"answers", false}}, Json{{"fault", "reads_zero"}}}) {
    auto world = test::Attach(Controller(settings));
    const UINT8 reg = 0x05;
    UINT8 value = 0;
    EXPECT_EQ(I2cTransfer(kBase, 0x22, &reg, 1, 1, &value), EFI_DEVICE_ERROR) << settings;
    I2cWriteRegister(kBase, 0, 0x05, 0x01);
    EXPECT_FALSE(TouchedController(*world, true)) << settings;
    EXPECT_TRUE(I2cEvents(*world).empty());
    uint32_t reads = 0;
    for (const sim::TraceEntry& e : test::Accesses(*world, AccessKind::kMmio, false)) {
      EXPECT_EQ(e.address, kBase) << "IC_CON only";
      // One trace entry can stand for several accesses, so the counts are summed instead of
      // counting entries. The total of 2 is one probe for I2cTransfer and one for
      // I2cWriteRegister.
      reads += e.count;
    }
    EXPECT_EQ(reads, 2u);
  }
}

TEST(I2cTransfer, NullBuffersAreRefusedBeforeAnyAccess) {
  auto world = test::Attach();
  UINT8 value = 0;
  const UINT8 reg = 0;
  // A null write buffer is refused even with a length of 0, so callers must pass a valid pointer
  // in any case.
  EXPECT_EQ(I2cTransfer(kBase, 0x22, nullptr, 0, 1, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(I2cTransfer(kBase, 0x22, &reg, 1, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(world->bus().trace().entries().empty());
}

TEST(I2cTransfer, ControllerThatNeverEnablesTimesOutOnTheTsc) {
  auto world = test::Attach(Controller({{"fault", "never_enables"}}));
  const UINT8 reg = 0x05;
  UINT8 value = 0;
  const uint64_t tsc_before = world->bus().clock().Tsc();
  EXPECT_EQ(I2cTransfer(kBase, 0x22, &reg, 1, 1, &value), EFI_TIMEOUT);
  const uint64_t ticks = world->bus().clock().Tsc() - tsc_before;
  // The deadline is 1.6e9 TSC ticks. The upper bound leaves a million ticks for set-up and for the
  // last poll to overshoot.
  EXPECT_GT(ticks, 1600000000u);
  EXPECT_LT(ticks, 1601000000u);
  // Given up at once: no command queued, the controller left enabled.
  EXPECT_TRUE(Writes(*world, 0x10).empty());
  EXPECT_EQ(Writes(*world, 0x6C), (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(I2cEvents(*world).empty());
}

TEST(I2cTransfer, StuckControllersEndOnTheDeadline) {
  struct Case {
    const char* fault;
    EFI_STATUS status;
  };
  // A bus that never goes idle times the transfer out; a controller that never reports itself
  // disabled is given up on after a deadline as long, keeping the transfer's own result.
  for (const Case& c : {Case{"stuck_active", EFI_TIMEOUT}, Case{"never_disables", EFI_SUCCESS}}) {
    auto world = test::Attach(Controller({{"fault", c.fault}}));
    // The limits checked below are in raw ticks, so they stay the same as in the previous test
    // whatever rate is set here.
    world->bus().clock().set_tsc_khz(1600000000);  // 1.6e9 ticks in a millisecond
    const UINT8 reg = 0x05;
    UINT8 value = 0;
    const uint64_t tsc_before = world->bus().clock().Tsc();
    EXPECT_EQ(I2cTransfer(kBase, 0x22, &reg, 1, 1, &value), c.status) << c.fault;
    const uint64_t ticks = world->bus().clock().Tsc() - tsc_before;
    EXPECT_GT(ticks, 1600000000u) << c.fault;
    EXPECT_LT(ticks, 3200000000ull) << c.fault;  // one deadline, not two
    // Unlike a controller that fails to enable, both of these get the final disable write, even
    // after a timeout.
    EXPECT_EQ(Writes(*world, 0x6C).back(), 0u) << c.fault;
  }
}

TEST(SerialIoBase, Bar0OrTheFixedFallback) {
  {
    auto world = test::Attach(Controller({{"mmio_base", "0xFE100000"}}));
    EXPECT_EQ(GetSerialIoMmioBase(4), 0xFE100000u);
    // The address is the function's configuration space plus 0x10 for BAR0: 0xE0000000 + (25 <<
    // 15) + (2 << 12) = 0xE00CA000 for device 25 function 2 on bus 0.
    EXPECT_FALSE(test::Accesses(*world, AccessKind::kMmio, false, 0xE00CA010).empty());
  }
  {
    // Device 25 function 2 reads all-ones: its registers are reached at the fixed base.
    auto world = test::Attach(test::Merge(Controller({{"pci_function", false}}),
                                          Expander("0x22", {{"output", "0x005A00"}})));
    EXPECT_EQ(GetSerialIoMmioBase(4), 0xFE028000u);
    const auto reads = test::Accesses(*world, AccessKind::kMmio, false);
    // One read at offset 0 is enough to find the function absent, and BAR0 is then not consulted.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].address, 0xE00CA000u);
    world->bus().trace().Clear();
    // Pin 9 is port 1 bit 1, which is set in the output byte 0x5A. Getting 0 therefore shows that
    // the input register was read, not the output one.
    EXPECT_EQ(ExpanderPinAccess(9, 4, 0, 0, ExpanderOpInput), 0);  // pin 9 is an input at 0
    EXPECT_FALSE(I2cEvents(*world).empty());
    EXPECT_TRUE(TouchedController(*world, true, 0xFE028000));
  }
  {
    auto world = test::Attach();
    EXPECT_EQ(GetSerialIoMmioBase(0), 0xFE020000u);  // no function, no controller: fixed base
    // The fixed bases are 0x2000 apart: 0xFE020000 + 10 * 0x2000 = 0xFE034000. Controller 10 is
    // the last one accepted; 11 gives 0 without touching the bus.
    EXPECT_EQ(GetSerialIoMmioBase(10), 0xFE034000u);
    world->bus().trace().Clear();
    EXPECT_EQ(GetSerialIoMmioBase(11), 0u);
    EXPECT_TRUE(world->bus().trace().entries().empty());
  }
}

// Transactions on the bus, each as its events joined, start to stop.
std::vector<Events> Transactions(const sim::World& world) {
  std::vector<Events> out;
  Events current;
  for (const std::string& e : I2cEvents(world)) {
    current.push_back(e);
    if (e == "stop") {
      out.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

TEST(ExpanderPins, SettingAPinReadsThePortThenWritesTheNewByte) {
  auto world = test::Attach(Expander("0x23", {{"output", "0x000000"}, {"config", "0x000000"}}));
  std::vector<std::pair<uint32_t, bool>> seen;
  world->Get<sim::I2cComponent>()->expander(0x23)->AddOutputObserver(
      [&](uint32_t pin, bool level) { seen.emplace_back(pin, level); });
  // The arguments are pin, expander and level. Pin 10 lies in port 10 / 8 = 1, so the register is
  // 0x04 + 1 = 0x05, and its bit is 10 % 8 = 2, so the byte goes from 0x00 to 0x04.
  ExpanderSetOutput(10, 1, 1);
  const std::vector<Events> expected = {
      {"start", "address 0x23 write ack", "write 0x05 ack", "restart", "address 0x23 read ack",
       "read 0x00 nack", "stop"},
      {"start", "address 0x23 write ack", "write 0x05 ack", "write 0x04 ack", "stop"},
  };
  EXPECT_EQ(Transactions(*world), expected);
  // The observer reports pin 10 alone, so the write changed no other pin's level.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, bool>>{{10, true}}));
}

TEST(ExpanderPins, PinAlreadyAtTheLevelIsOnlyRead) {
  for (int level : {0, 1}) {
    // Pin 10 is bit 2 of the middle byte: 0x04 has just that bit set and 0xFB has just that bit
    // clear. The neighbouring bits hold the opposite level, so testing the wrong one would cause a
    // write.
    auto world = test::Attach(Expander("0x22", {{"output", level ? "0x000400" : "0xFFFBFF"}}));
    EXPECT_EQ(ExpanderPinAccess(10, 4, 0, static_cast<UINT8>(level), ExpanderOpOutput), 0);
    const auto transactions = Transactions(*world);
    ASSERT_EQ(transactions.size(), 1u) << level;
    EXPECT_EQ(transactions[0][2], "write 0x05 ack");
    EXPECT_EQ(transactions[0][5], level ? "read 0x04 nack" : "read 0xFB nack");
  }
}

TEST(ExpanderPins, ReadingPin23UsesInputPort2Bit7) {
  struct Case {
    const char* inputs;
    UINT8 level;
  };
  // The two patterns are complements, with bit 23 alone set and then alone clear. Pin 23 gives
  // port 23 / 8 = 2 and bit 23 % 8 = 7, hence input register 0x02.
  for (const Case& c : {Case{"0x800000", 1}, Case{"0x7FFFFF", 0}}) {
    auto world = test::Attach(Expander("0x22", {{"inputs", c.inputs}}));
    EXPECT_EQ(ExpanderPinAccess(23, 4, 0, 0, ExpanderOpInput), c.level) << c.inputs;
    const auto transactions = Transactions(*world);
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions[0][2], "write 0x02 ack");
  }
}

TEST(ExpanderPins, OtherBanksUseTheirOwnRegisters) {
  auto world = test::Attach(Expander("0x22", {{"config", "0xFFFFFF"}}));
  // A cleared configuration bit makes the pin an output. Pin 17 is port 2 bit 1, so register 0x0C
  // + 2 = 0x0E goes from 0xFF to 0xFD.
  EXPECT_EQ(ExpanderPinAccess(17, 4, 0, 0, ExpanderOpConfig), 0);  // pin 17 becomes an output
  EXPECT_EQ(ExpanderPinAccess(3, 4, 0, 1, ExpanderOpPolarity), 0);
  const auto transactions = Transactions(*world);
  // Each change is a read followed by a write, so the writes sit at the odd indexes, with the
  // register at index 2 and the value at index 3. For pin 3 both happen to be 0x08: the polarity
  // register of port 0, and bit 3.
  ASSERT_EQ(transactions.size(), 4u);
  EXPECT_EQ(transactions[1][2], "write 0x0E ack");
  EXPECT_EQ(transactions[1][3], "write 0xFD ack");
  EXPECT_EQ(transactions[3][2], "write 0x08 ack");
  EXPECT_EQ(transactions[3][3], "write 0x08 ack");
  EXPECT_TRUE(world->Get<sim::I2cComponent>()->expander(0x22)->IsOutput(17));
}

TEST(ExpanderPins, ArgumentsOutsideTheTablesCauseNoTraffic) {
  struct Case {
    UINT8 pin;
    UINT8 controller;
    UINT8 op;
  };
  for (const Case& c : {Case{0, 4, 4}, Case{24, 4, ExpanderOpOutput}, Case{255, 4, ExpanderOpInput},
                        Case{0, 11, ExpanderOpInput}}) {
    // With all inputs high, a pin that was really read would return 1, so the 0 expected below
    // comes from the refusal.
    auto world = test::Attach(Expander("0x22", {{"inputs", "0xFFFFFF"}}));
    EXPECT_EQ(ExpanderPinAccess(c.pin, c.controller, 0, 1, c.op), 0);
    EXPECT_TRUE(world->bus().trace().entries().empty());
    EXPECT_TRUE(I2cEvents(*world).empty());
  }
}

TEST(ExpanderPins, FailedReadCountsAsZero) {
  // Nothing at 0x23: the read aborts, the pin reads 0 and a set is computed from 0.
  auto world = test::Attach();
  EXPECT_EQ(ExpanderPinAccess(10, 4, 1, 0, ExpanderOpInput), 0);
  ExpanderSetOutput(2, 1, 1);
  const auto transactions = Transactions(*world);
  // One read for the pin access, then a read and a write for the set. The failed read does not
  // stop the write from being tried.
  ASSERT_EQ(transactions.size(), 3u);
  EXPECT_EQ(transactions[2], (Events{"start", "address 0x23 write nack", "stop"}));
  // The bus trace ends at the refused address, so the value that was computed can be seen only in
  // what was queued to the controller.
  EXPECT_EQ(Writes(*world, 0x10).back(), 0x204u);  // {0x04, 0x04}: bit 2 over a byte of 0
}

TEST(I2cReport, TransactionsAndExpanderPortsAreListed) {
  auto world = test::Attach(Expander("0x22", {{"output", "0x000000"}, {"config", "0x000000"}}));
  ExpanderSetOutput(1, 0, 1);
  const Json report = sim::BuildReport(*world);
  const Json& transactions = report["i2c"]["transactions"];
  ASSERT_EQ(transactions.size(), 2u);
  // Index 0 is the read that precedes the write. Pin 1 is bit 1 of port 0, hence 0x02 into
  // register 0x04.
  EXPECT_EQ(transactions[1]["bus"],
            "start, address 0x22 write ack, write 0x04 ack, write 0x02 ack, stop");
  EXPECT_EQ(report["i2c"]["expanders"]["0x22"]["output"], "0x000002");
}

TEST(PlatformScenario, BadKeysNameTheirPath) {
  struct Case {
    Json patch;
    const char* path;
  };
  const Case cases[] = {
      {{{"i2c", {{"controllers", {{"11", Json::object()}}}}}}, "i2c.controllers.11"},
      {Controller({{"mmio_base", "0xFE028800"}}), "i2c.controllers.4.mmio_base"},
      {Controller({{"fault", "melted"}}), "i2c.controllers.4.fault"},
      {Expander("0x24", {{"controller", 5}}), "i2c.expanders.0x24"},
      {{{"root_ports", {{"port_config", {{"0xE5", "0x0"}}}}}}, "root_ports.port_config.0xE5"},
      {{{"gpio", {{"pads", {{"0x01060010", {{"level", 1}}}}}}}}, "gpio.pads.0x01060010.level"},
  };
  for (const Case& c : cases) {
    try {
      // Constructing the world is what checks the patch, so the next line is reached only if a bad
      // key was accepted.
      sim::World world(sim::MakeComponents, c.patch);
      ADD_FAILURE() << "accepted " << c.patch;
    } catch (const sim::ScenarioError& e) {
      // Looks for the path anywhere in the message, leaving the rest of the wording free to
      // change.
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
}

TEST(PlatformScenario, NullRemovesTheBuiltInExpander) {
  // A null in the patch removes the entry from the default board instead of setting it. The
  // controller is still there, so the transfer below fails like one to an address where no device
  // answers.
  auto world = test::Attach(Expander("0x22", nullptr));
  EXPECT_EQ(world->Get<sim::I2cComponent>()->expander(0x22), nullptr);
  const UINT8 reg = 0x00;
  UINT8 value = 0;
  EXPECT_EQ(I2cTransfer(kBase, 0x22, &reg, 1, 1, &value), EFI_DEVICE_ERROR);
}

}  // namespace
