// The EC port primitives and EcAccess, called directly against the EC model: what reaches ports
// 0x62/0x66 in which order, how long the waits last on the virtual clock, and the status codes.
#include "module/platform/Ec.h"

#include <optional>
#include <string>
#include <vector>

#include "pi/HardwareAccess.h"
#include "sim/components/Ec.h"
#include "support/Harness.h"

namespace {

using test::Json;

constexpr uint64_t kStatusPort = 0x66;
constexpr uint64_t kDataPort = 0x62;
constexpr uint64_t kPmTimerPort = 0x1808;
constexpr uint32_t kPollLimit = 0x20000;

// The EC-port accesses in order, as "R66=01", "W66=B0", "R62=01"; PM-timer reads are left out.
std::vector<std::string> EcAccesses(const sim::World& world) {
  std::vector<std::string> out;
  for (const sim::TraceEntry& e : world.bus().trace().entries()) {
    if (e.kind != sim::AccessKind::kIo || (e.address != kStatusPort && e.address != kDataPort)) {
      continue;
    }
    char text[16];
    std::snprintf(text, sizeof(text), "%c%02X=%02X", e.write ? 'W' : 'R',
                  static_cast<unsigned>(e.address), static_cast<unsigned>(e.value));
    out.push_back(text);
  }
  return out;
}

// Times of the status-port reads, one per trace entry: the delay's PM-timer reads keep
// consecutive status reads apart in the trace.
std::vector<uint64_t> StatusReadTimes(const sim::World& world) {
  std::vector<uint64_t> out;
  for (const sim::TraceEntry& e : test::Accesses(world, sim::AccessKind::kIo, false, kStatusPort)) {
    for (uint32_t i = 0; i < e.count; ++i) out.push_back(e.time_ns);
  }
  return out;
}

size_t PmTimerReads(const sim::World& world) {
  size_t n = 0;
  for (const sim::TraceEntry& e :
       test::Accesses(world, sim::AccessKind::kIo, false, kPmTimerPort)) {
    n += e.count;
  }
  return n;
}

const sim::Ec& TheEc(const sim::World& world) { return *world.Get<sim::EcComponent>()->ec(); }

Json EcScript(Json ec) { return {{"ec", std::move(ec)}}; }

TEST(EcPorts, ReadyEcTakesTheCommandAndAnswersWithoutAnyDelay) {
  auto world = test::Attach();
  EXPECT_EQ(EcSendCommand(0xB0), EFI_SUCCESS);
  UINT8 answer = 0;
  EXPECT_EQ(EcReadData(&answer), EFI_SUCCESS);
  EXPECT_EQ(answer, 0x01);  // the built-in EC's answer to the probe
  EXPECT_EQ(EcSendData(0x5A), EFI_SUCCESS);
  const std::vector<std::string> expected = {"R66=00", "W66=B0", "R66=01",
                                             "R62=01", "R66=00", "W62=5A"};
  EXPECT_EQ(EcAccesses(*world), expected);
  EXPECT_EQ(PmTimerReads(*world), 0u);
  ASSERT_EQ(TheEc(*world).received().size(), 2u);
  EXPECT_TRUE(TheEc(*world).received()[0].command);
  EXPECT_EQ(TheEc(*world).received()[0].value, 0xB0);
  EXPECT_FALSE(TheEc(*world).received()[1].command);
  EXPECT_EQ(TheEc(*world).received()[1].value, 0x5A);
  EXPECT_TRUE(world->bus().guest_errors().empty());
}

// A wait that ends on the last allowed re-read, one that never ends, and one a read too late.
struct PollCase {
  const char* name;
  enum Primitive { kCommand, kData, kRead } primitive;
  Json ec;
  EFI_STATUS status;
};

TEST(EcPorts, PollLimitIs0x20000ReReadsEachAfterA15MicrosecondDelay) {
  // clang-format off
  const PollCase cases[] = {
      {"command, IBF clears on the 131072nd re-read", PollCase::kCommand, {{"ibf_busy_reads", kPollLimit}}, EFI_SUCCESS},
      {"command, IBF clears one re-read too late", PollCase::kCommand, {{"ibf_busy_reads", kPollLimit + 1}}, EFI_TIMEOUT},
      {"command, IBF never clears", PollCase::kCommand, {{"ibf_busy_reads", "forever"}}, EFI_TIMEOUT},
      {"data, IBF clears on the 131072nd re-read", PollCase::kData, {{"ibf_busy_reads", kPollLimit}}, EFI_SUCCESS},
      {"data, IBF never clears", PollCase::kData, {{"ibf_busy_reads", "forever"}}, EFI_DEVICE_ERROR},
      {"read, OBF sets on the 131072nd re-read", PollCase::kRead, {{"obf_after_reads", kPollLimit}}, EFI_SUCCESS},
      {"read, OBF never sets", PollCase::kRead, {{"obf_after_reads", "never"}}, EFI_TIMEOUT},
  };
  // clang-format on
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = test::Attach(EcScript(c.ec));
    UINT8 byte = 0xA5;
    if (c.primitive == PollCase::kRead) {
      // The probe command queues the answer; only the read's wait is measured.
      ASSERT_EQ(EcSendCommand(0xB0), EFI_SUCCESS);
      world->bus().trace().Clear();
    }
    EFI_STATUS status = EFI_SUCCESS;
    switch (c.primitive) {
      case PollCase::kCommand:
        status = EcSendCommand(0xB0);
        break;
      case PollCase::kData:
        status = EcSendData(0x5A);
        break;
      case PollCase::kRead:
        status = EcReadData(&byte);
        break;
    }
    EXPECT_EQ(status, c.status) << sim::StatusName(status);

    // One read at once, then exactly 0x20000 re-reads, each after one 15 µs delay.
    const std::vector<uint64_t> reads = StatusReadTimes(*world);
    ASSERT_EQ(reads.size(), kPollLimit + 1);
    uint64_t shortest = UINT64_MAX, longest = 0;
    for (size_t i = 1; i < reads.size(); ++i) {
      shortest = std::min(shortest, reads[i] - reads[i - 1]);
      longest = std::max(longest, reads[i] - reads[i - 1]);
    }
    EXPECT_GE(shortest, 15000u);
    EXPECT_LE(longest, 18000u);  // the 15 µs delay, the status read and the timer reads' cost
    // No delay follows the last re-read.
    EXPECT_LT(world->bus().clock().now_ns() - reads.back(), 15000u);

    const std::vector<std::string> accesses = EcAccesses(*world);
    const size_t writes = std::count_if(accesses.begin(), accesses.end(),
                                        [](const std::string& a) { return a[0] == 'W'; });
    const size_t data_reads = std::count(accesses.begin(), accesses.end(), "R62=01");
    const bool ok = c.status == EFI_SUCCESS;
    if (c.primitive == PollCase::kRead) {
      EXPECT_EQ(writes, 0u);
      EXPECT_EQ(data_reads, ok ? 1u : 0u);
      EXPECT_EQ(byte, ok ? 0x01 : 0xA5);  // a time-out stores nothing
    } else {
      EXPECT_EQ(writes, ok ? 1u : 0u);  // nothing is sent before the EC is ready
      EXPECT_EQ(TheEc(*world).received().size(), ok ? 1u : 0u);
      if (ok) {
        EXPECT_EQ(accesses.back(), c.primitive == PollCase::kCommand ? "W66=B0" : "W62=5A");
      }
    }
    EXPECT_TRUE(world->bus().guest_errors().empty());
  }
}

TEST(EcAccess, DispatchesByOperationAndTouchesNoPortOtherwise) {
  UINT8 context = 0;
  struct Row {
    const char* name;
    void* context;
    UINT32 operation;
    EFI_STATUS status;
    std::vector<std::string> accesses;
    UINT8 out;
  };
  // Each row starts with the EC holding the answer 0x07 to an earlier command 0xB3.
  const Row rows[] = {
      {"send command", &context, 1, EFI_SUCCESS, {"R66=01", "W66=B3"}, 0xEE},
      {"send data", &context, 2, EFI_SUCCESS, {"R66=01", "W62=5A"}, 0xEE},
      {"read data", &context, 3, EFI_SUCCESS, {"R66=01", "R62=07"}, 0x07},
      {"operation 0", &context, 0, EFI_DEVICE_ERROR, {}, 0xEE},
      {"operation 4", &context, 4, EFI_DEVICE_ERROR, {}, 0xEE},
      {"operation 0xFFFFFFFF", &context, 0xFFFFFFFF, EFI_DEVICE_ERROR, {}, 0xEE},
      {"null context, command", nullptr, 1, EFI_OUT_OF_RESOURCES, {}, 0xEE},
      {"null context, data", nullptr, 2, EFI_OUT_OF_RESOURCES, {}, 0xEE},
      {"null context, read", nullptr, 3, EFI_OUT_OF_RESOURCES, {}, 0xEE},
      {"null context, operation 9", nullptr, 9, EFI_OUT_OF_RESOURCES, {}, 0xEE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto world = test::Attach(EcScript({{"answers", {{"0xB3", "0x07"}}}}));
    ASSERT_EQ(EcSendCommand(0xB3), EFI_SUCCESS);
    world->bus().trace().Clear();
    UINT8 out = 0xEE;
    // Each primitive takes only its own argument: command 0xB3, data 0x5A, output &out.
    const EFI_STATUS status = EcAccess(row.context, row.operation, 0xB3, 0x5A, &out);
    EXPECT_EQ(status, row.status) << sim::StatusName(status);
    EXPECT_EQ(EcAccesses(*world), row.accesses);
    EXPECT_EQ(out, row.out);
  }
}

TEST(EcAccess, CommandTimeOutAndDataTimeOutReachTheCallerUnchanged) {
  UINT8 context = 0;
  auto world = test::Attach(EcScript({{"ibf_busy_reads", "forever"}}));
  EXPECT_EQ(EcAccess(&context, 1, 0xB0, 0, nullptr), EFI_TIMEOUT);
  EXPECT_EQ(EcAccess(&context, 2, 0, 0x5A, nullptr), EFI_DEVICE_ERROR);
  EXPECT_TRUE(TheEc(*world).received().empty());
}

TEST(EcAccess, ReadsTheAnswerOfAnEarlierCommandThroughTheDispatcher) {
  auto world = test::Attach(EcScript({{"answers", {{"0xB3", "0x07"}}}}));
  UINT8 context = 0;
  UINT8 out = 0;
  EXPECT_EQ(EcAccess(&context, 1, 0xB3, 0x00, nullptr), EFI_SUCCESS);
  EXPECT_EQ(EcAccess(&context, 3, 0x00, 0x00, &out), EFI_SUCCESS);
  EXPECT_EQ(out, 0x07);
  const std::vector<std::string> expected = {"R66=00", "W66=B3", "R66=01", "R62=07"};
  EXPECT_EQ(EcAccesses(*world), expected);
}

TEST(EcAccess, NullDataOutIsRefusedBeforeAnyPortAccess) {
  auto world = test::Attach();
  ASSERT_EQ(EcSendCommand(0xB0), EFI_SUCCESS);
  world->bus().trace().Clear();
  UINT8 context = 0;
  EXPECT_EQ(EcAccess(&context, 3, 0, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EcReadData(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(EcAccesses(*world).empty());
  // The answer still waits for a caller that gives a place to put it.
  UINT8 out = 0;
  EXPECT_EQ(EcReadData(&out), EFI_SUCCESS);
  EXPECT_EQ(out, 0x01);
}

TEST(EcModel, TracesEveryByteAndFlagsMisuse) {
  auto world = test::Attach(EcScript({{"ibf_busy_reads", 2}}));
  // Written while IBF still shows set: the EC logs the misuse and keeps the byte.
  IoWrite8(0x66, 0xB1);
  IoRead8(0x62);  // nothing to read: OBF is clear
  std::vector<std::string> events;
  for (const sim::TraceEvent& e : world->bus().trace().events()) {
    if (e.category == "ec") events.push_back(e.text);
  }
  EXPECT_EQ(events, std::vector<std::string>{"command 0xB1"});
  ASSERT_EQ(world->bus().guest_errors().size(), 2u);
  EXPECT_NE(world->bus().guest_errors()[0].message.find("while IBF is set"), std::string::npos);
  EXPECT_NE(world->bus().guest_errors()[1].message.find("OBF clear"), std::string::npos);
}

}  // namespace
