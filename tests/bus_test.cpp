// Routing on the simulated bus: later mappings take precedence, whatever was accessed before.
#include "sim/hw/Bus.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/components/Components.h"
#include "sim/hw/Registers.h"
#include "sim/report/Report.h"
#include "support/Harness.h"

namespace {

using sim::Json;

class Constant : public sim::Device {
 public:
  explicit Constant(uint64_t value) : value_(value) {}
  const char* Name() const override { return "constant"; }
  bool Read(sim::AccessKind, uint64_t, uint8_t, uint64_t* value, const char**) override {
    *value = value_;
    return true;
  }
  bool Write(sim::AccessKind, uint64_t, uint8_t, uint64_t, const char**) override { return true; }

 private:
  uint64_t value_;
};

TEST(Bus, ANestedLaterMappingAnswersAfterAnAccessToTheOuterOne) {
  sim::Bus bus;
  Constant outer(0x11), inner(0x22);
  bus.Map(sim::AccessKind::kMmio, 0xFE000000, 0x10000, &outer);
  bus.Map(sim::AccessKind::kMmio, 0xFE000100, 0x10, &inner);
  EXPECT_EQ(bus.Read(sim::AccessKind::kMmio, 0xFE000000, 4), 0x11u);
  EXPECT_EQ(bus.Read(sim::AccessKind::kMmio, 0xFE000104, 4), 0x22u);
  EXPECT_EQ(bus.Read(sim::AccessKind::kMmio, 0xFE000200, 4), 0x11u);
  bus.Unmap(&inner);
  EXPECT_EQ(bus.Read(sim::AccessKind::kMmio, 0xFE000104, 4), 0x11u);
  EXPECT_EQ(bus.Read(sim::AccessKind::kMmio, 0xFD000000, 4), 0xFFFFFFFFu);  // unclaimed
}

// --- The watchdog every boot runs under.

// Reads the same register until the watchdog stops them; gives what it said.
sim::WatchdogStop Spin(sim::Bus& bus, sim::AccessKind kind, uint64_t address) {
  for (uint64_t i = 0; i < (1ull << 32); ++i) {
    try {
      (void)bus.Read(kind, address, 4);
    } catch (const sim::BootStopped& stopped) {
      return stopped.stop;
    }
  }
  ADD_FAILURE() << "never stopped";
  return {};
}

TEST(Watchdog, ClockStandingStillStopsAndNamesTheAccess) {
  sim::Bus bus;
  Constant timer(0);
  bus.Map(sim::AccessKind::kIo, 0x1808, 4, &timer);
  bus.clock().set_costs(sim::AccessCosts{0, 250, 100, 100, 0, 0});  // free I/O, no poll stride
  const sim::WatchdogStop stop = Spin(bus, sim::AccessKind::kIo, 0x1808);
  EXPECT_EQ(stop.reason, sim::WatchdogStop::kClockStoodStill);
  EXPECT_EQ(stop.kind, sim::AccessKind::kIo);
  EXPECT_EQ(stop.address, 0x1808u);
  EXPECT_EQ(stop.device, "constant");
  EXPECT_EQ(stop.time_ns, 0u);
  // Within one window of 65536 accesses past the budget of 2^20.
  EXPECT_GE(stop.accesses, 1u << 20);
  EXPECT_LE(stop.accesses, (1u << 20) + (1u << 16));
  EXPECT_NE(stop.message.find("I/O port 0x1808 (constant"), std::string::npos) << stop.message;
}

TEST(Watchdog, VirtualTimeLimitStopsALoopThatLetsTimePass) {
  sim::Bus bus;
  bus.set_watchdog(sim::WatchdogLimits{1u << 20, 1000000000ull});  // 1 s
  sim::AccessCosts costs = bus.clock().costs();
  costs.mmio_ns = 1000;
  bus.clock().set_costs(costs);
  const sim::WatchdogStop stop = Spin(bus, sim::AccessKind::kMmio, 0xFED00000);
  EXPECT_EQ(stop.reason, sim::WatchdogStop::kTimeLimit);
  EXPECT_EQ(stop.device, "unclaimed");
  EXPECT_GT(stop.time_ns, 1000000000ull);
  EXPECT_LE(stop.time_ns, 1000000000ull + (1ull << 16) * 10000);  // one window of strides
}

// A boot whose clock stops (costs set to 0 behind the scenario's back) ends with a finding that
// names the PM timer, instead of spinning in the first delay for ever.
TEST(Watchdog, BootWithTheClockStoppedEndsWithAFinding) {
  sim::World world(sim::MakeComponents, Json::object());
  sim::AccessCosts costs = world.bus().clock().costs();
  costs.io_ns = 0;
  costs.poll_warmup = 0;
  world.bus().clock().set_costs(costs);
  world.Boot();
  EXPECT_TRUE(world.result().guard_violations.empty()) << test::GuardReport(world);
  ASSERT_TRUE(world.result().stopped.has_value());
  const sim::WatchdogStop& stop = *world.result().stopped;
  EXPECT_EQ(stop.reason, sim::WatchdogStop::kClockStoodStill);
  EXPECT_EQ(stop.address, 0x1808u);
  EXPECT_EQ(stop.device, "acpi-pm-timer");
  EXPECT_EQ(stop.reg, "PM1_TMR");
  EXPECT_FALSE(world.result().end_of_pei_status.has_value());
  const Json report = sim::BuildReport(world);
  EXPECT_EQ(report["stopped"]["reason"], "clock-stood-still");
  EXPECT_EQ(report["stopped"]["address"], "0x1808");
  EXPECT_TRUE(report["end_of_pei_status"].is_null());
  // And it leads the findings, naming the loop.
  bool found = false;
  for (const Json& f : report["findings"]) {
    if (f["kind"] != "watchdog") continue;
    found = true;
    EXPECT_EQ(f["severity"], "error");
    EXPECT_NE(f["message"].get<std::string>().find("acpi-pm-timer PM1_TMR"), std::string::npos)
        << f["message"];
  }
  EXPECT_TRUE(found) << report["findings"].dump(1);
}

}  // namespace

// A register file stores only what was defined or written; everything else reads as its fill,
// and a register across a storage page boundary behaves as any other.
TEST(RegisterFile, UntouchedBytesReadAsFillAndRegistersMayStraddlePages) {
  sim::RegisterFile file("test", 0x10000, 0xFF);
  struct Case {
    uint32_t offset;
    uint8_t width;
    uint64_t want;
  };
  // Untouched: the fill, at any width, alignment, or past the end (the bytes inside only).
  for (const Case& c : {Case{0x0, 4, 0xFFFFFFFF}, Case{0x1235, 2, 0xFFFF}, Case{0xFFFE, 8, 0xFFFF},
                        Case{0x80FF, 3, 0xFFFFFF}}) {
    EXPECT_EQ(file.Peek(c.offset, c.width), c.want) << std::hex << c.offset;
  }
  file.Define(0x1FE, 4, "STRADDLE", 0x11223344, sim::RegMode::kW1C);
  file.Poke(0x30FF, 2, 0xBEEF);  // plain storage across a boundary
  EXPECT_EQ(file.Peek(0x1FE, 4), 0x11223344u);
  EXPECT_EQ(file.Peek(0x200, 2), 0x1122u);
  EXPECT_EQ(file.Peek(0x30FF, 2), 0xBEEFu);
  EXPECT_EQ(file.Peek(0x30FE, 4), 0xFFBEEFFFu);
  uint64_t value = 0;
  const char* reg = nullptr;
  ASSERT_TRUE(file.Read(0x200, 1, &value, &reg, nullptr));
  EXPECT_EQ(value, 0x22u);
  EXPECT_STREQ(reg, "STRADDLE");
  ASSERT_TRUE(file.Write(0x1FE, 4, 0x01000004, &reg, nullptr));  // write-one-to-clear
  EXPECT_EQ(file.Peek(0x1FE, 4), 0x10223340u);
  EXPECT_EQ(file.Find(0x201)->name, std::string("STRADDLE"));
  EXPECT_EQ(file.Find(0x202), nullptr);
  EXPECT_FALSE(file.Read(0xFFFE, 4, &value, &reg, nullptr));  // past the end: not claimed
  file.Reset();
  EXPECT_EQ(file.Peek(0x1FE, 4), 0x11223344u);
  EXPECT_EQ(file.Peek(0x30FF, 2), 0xFFFFu);
}
