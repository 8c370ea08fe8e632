// Loops that pass validation and grow what the host keeps (the trace, the service call log, the
// PPI database) or never end: each boot stops cleanly at its budget, with a `budget` finding
// that names the budget and its limit, and the rest of the report shows what the boot did.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/components/Components.h"
#include "support/Harness.h"
#include "support/PatchedModule.h"

namespace {

using sim::Json;

// The budgets' limits, as documented.
constexpr uint64_t kAccesses = 1ull << 26;
constexpr uint64_t kTraceEntries = 1u << 22;
constexpr uint64_t kGuestErrors = 1u << 16;
constexpr uint64_t kServiceCalls = 1u << 18;
constexpr uint64_t kPpiEntries = 1u << 10;

// A boot of the emulated module whose entry point is `entry`.
std::unique_ptr<sim::World> BootEntry(const std::vector<uint8_t>& entry, const Json& scenario) {
  auto world = std::make_unique<sim::World>(sim::MakeComponents, scenario, "", "emulated",
                                            &test::SuiteEngines());
  test::PatchEntry(*world, entry);
  world->Boot();
  EXPECT_EQ(world->engine().Fault(), "") << "a budget stop is no guest fault";
  return world;
}

void ExpectStop(const sim::World& world, const std::string& budget, uint64_t limit) {
  ASSERT_TRUE(world.result().stopped.has_value());
  const sim::WatchdogStop& stop = *world.result().stopped;
  EXPECT_EQ(stop.reason, sim::WatchdogStop::kBudget);
  EXPECT_EQ(stop.budget, budget);
  EXPECT_EQ(stop.limit, limit);
  EXPECT_FALSE(world.result().entry_returned);
}

// The report's side of a budget stop: the `stopped` section and a `budget` error naming the
// budget and its limit.
void ExpectReported(const Json& report, const std::string& budget, uint64_t limit) {
  ASSERT_TRUE(report.contains("stopped"));
  const Json& stopped = report["stopped"];
  EXPECT_EQ(stopped["reason"], "budget");
  EXPECT_EQ(stopped["budget"], budget);
  EXPECT_EQ(stopped["limit"], limit);
  EXPECT_EQ(stopped["phase"], "entry");
  EXPECT_TRUE(report["entry_status"].is_null());
  Json finding;
  for (const Json& f : report["findings"]) {
    if (f["kind"] == "budget") finding = f;
  }
  ASSERT_TRUE(finding.is_object()) << report["findings"].dump(1);
  EXPECT_EQ(finding["severity"], "error");
  const std::string message = finding["message"];
  EXPECT_NE(message.find("more than " + std::to_string(limit) + " " + budget), std::string::npos)
      << message;
}

struct LoopCase {
  const char* name;
  std::vector<uint8_t> entry;
  Json scenario;
  const char* budget;
  uint64_t limit;
};

// Entries that loop forever: the virtual clock moves on, so the watchdog alone would let them run
// for minutes while the host's memory grows.
const std::vector<LoopCase>& Loops() {
  // in al, 0x61; in al, 0x62; in al, 0x63; jmp back: three unclaimed ports, each read a guest
  // error, and no read continues a poll.
  static const std::vector<uint8_t> kUnclaimedReads = {0xE4, 0x61, 0xE4, 0x62,
                                                       0xE4, 0x63, 0xEB, 0xF8};
  // mov dx, port; in al, dx for PM1_STS (0x1800), PM1_CNT (0x1804) and PM1_TMR (0x1808); jmp
  // back: three claimed registers in turn.
  static const std::vector<uint8_t> kAcpiReads = {0x66, 0xBA, 0x00, 0x18, 0xEC, 0x66,
                                                  0xBA, 0x04, 0x18, 0xEC, 0x66, 0xBA,
                                                  0x08, 0x18, 0xEC, 0xEB, 0xEF};
  static const std::vector<LoopCase> cases = {
      {"UnclaimedReads", kUnclaimedReads, Json::object(), "guest errors", kGuestErrors},
      {"UnclaimedReadsUntraced",
       kUnclaimedReads,
       {{"timing", {{"trace", false}}}},
       "guest errors",
       kGuestErrors},
      {"ClaimedReads", kAcpiReads, Json::object(), "trace entries", kTraceEntries},
      // mov esi, [esp+8] (services); sub esp, 4; mov edi, esp; loop: mov eax, [esi];
      // push edi; push esi; call [eax+0x28] (GetBootMode); add esp, 8; jmp loop.
      {"GetBootModeCalls",
       {0x8B, 0x74, 0x24, 0x08, 0x83, 0xEC, 0x04, 0x89, 0xE7, 0x8B, 0x06,
        0x57, 0x56, 0xFF, 0x50, 0x28, 0x83, 0xC4, 0x08, 0xEB, 0xF4},
       Json::object(),
       "service calls",
       kServiceCalls},
  };
  return cases;
}

TEST(Budget, AnEmulatedLoopStopsAtItsBudget) {
  for (const LoopCase& c : Loops()) {
    SCOPED_TRACE(c.name);
    const auto world = BootEntry(c.entry, c.scenario);
    ExpectStop(*world, c.budget, c.limit);
  }
  // What the loop produced until then is kept: every call it made, up to the budget.
  const auto calls = BootEntry(Loops().back().entry, Json::object());
  EXPECT_EQ(calls->foundation().calls().size(), kServiceCalls);
  EXPECT_EQ(calls->foundation().calls().back().service, "GetBootMode");
}

// Notifications registered over and over fill the PPI database. The stop at a service call
// names the call, not an access.
TEST(Budget, NotificationsFillThePpiDatabase) {
  const std::vector<uint8_t> entry = {
      0x8B, 0x74, 0x24, 0x08,                    // mov esi, [esp+8]
      0x68, 0x00, 0x10, 0x00, 0x00,              // push 0x1000 (Notify)
      0x54,                                      // push esp (Guid: the descriptor's own bytes)
      0x68, 0x20, 0x00, 0x00, 0x80,              // push 0x80000020 (callback, end of list)
      0x89, 0xE7,                                // mov edi, esp
      0x8B, 0x06, 0x57, 0x56, 0xFF, 0x50, 0x24,  // loop: mov eax, [esi]; push edi, esi; call
                                                 // [eax+0x24] (NotifyPpi)
      0x83, 0xC4, 0x08, 0xEB, 0xF4,              // add esp, 8; jmp loop
  };
  const auto world = BootEntry(entry, Json::object());
  const Json report = sim::BuildReport(*world);
  ExpectReported(report, "PPIs, notifications and notify runs", kPpiEntries);
  EXPECT_EQ(report["stopped"]["service"], "NotifyPpi");
  EXPECT_FALSE(report["stopped"].contains("address"));
}

// A wait that passes validation but polls with a stride of 1 ns on an EC that never takes its
// input would run for hours of host time before its virtual-time limit.
TEST(Budget, ANativeWaitWithATinyStrideStopsAtTheAccessBudget) {
  const Json scenario = {
      {"timing", {{"io_ns", 0}, {"poll_warmup", 1048575}, {"poll_stride_ns", 1}}},
      {"ec", {{"ibf_busy_reads", "forever"}}}};
  sim::World world(sim::MakeComponents, scenario);
  world.Boot();
  ExpectStop(world, "accesses", kAccesses);
  const Json report = sim::BuildReport(world);
  ExpectReported(report, "accesses", kAccesses);
  // The watchdog looks once every 65536 accesses, and names the access it stopped at.
  EXPECT_LE(report["stopped"]["accesses"].get<uint64_t>(), kAccesses + 65536);
  EXPECT_EQ(report["stopped"]["kind"], "io");
}

}  // namespace
