// The Thunderbolt end-of-PEI sequence on whole boots: its steps in order, the root port's bus
// windows and bridge control, the PMC bits, the POST codes and the waits, for each Setup option,
// status-variable value and boot mode that steers it.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "module/core/ModuleState.h"
#include "module/thunderbolt/TbtEndOfPei.h"
#include "module/thunderbolt/TbtInfo.h"
#include "support/Tbt.h"
#include "sim/components/Components.h"

namespace {

using sim::AccessKind;
using test::Json;

// A configuration address is 0xE0000000 plus bus << 20, device << 15, function << 12 and the
// register. Device 0x1C gives 0xE0000, and 0x18 is the bus-number dword.
constexpr uint64_t kBnum = 0xE00E0018;   // root port 0:1C.0, bus numbers
constexpr uint64_t kBctrl = 0xE00E003E;  // root port 0:1C.0, bridge control
// The same address formula for bus 0x70, device 0, function 0 gives 0xE7000000, plus register
// 0x54C. An access gets there just while the root port's window covers bus 0x70; otherwise it
// reads all-ones.
constexpr uint64_t kHostToTbt = 0xE700054C;
constexpr uint64_t kForcePowerDw0 = 0xFDAE0728;  // H group 6 pad 16
// Trace times and the virtual clock count nanoseconds, so limits given in milliseconds are
// multiplied by this.
constexpr uint64_t kMs = 1000000;

// Each pair becomes a one-byte edit of Setup merged onto the edits before it, so one patch carries
// several offsets. Fields of two bytes, such as the delay at 0xFF3, need test::SetByte with a
// width instead.
Json SetupBytes(std::initializer_list<std::pair<uint32_t, uint64_t>> bytes) {
  Json patch = Json::object();
  for (const auto& [offset, value] : bytes)
    patch = test::Merge(patch, test::SetByte("Setup", offset, value));
  return patch;
}
// Byte 0 of the variable is the status code that steps 7 and 8 look at; byte 1 is the resume flag
// that the S3/S4 wait depends on.
Json HrStatus(uint8_t code, uint8_t resume) {
  return {{"variables", {{"TbtHRStatusVar", {{"edits", {{"0x0", code}, {"0x1", resume}}}}}}}};
}

// The first "end_of_pei" phase event marks where the sequence starts. Tests on whole boots use its
// time to set aside the accesses of earlier phases.
uint64_t EndOfPeiStart(const sim::World& world) {
  for (const sim::TraceEvent& e : world.bus().trace().events()) {
    if (e.category == "phase" && e.text == "end_of_pei") return e.time_ns;
  }
  // Without the event the start is 0, so the filters built on it let through everything stamped
  // later than time 0.
  return 0;
}

// The comparison is strict: a write stamped with the same time as the phase event does not count
// as part of the sequence. Values come back in trace order, so callers can compare whole sequences
// and not just totals.
std::vector<uint64_t> EndOfPeiWrites(const sim::World& world, AccessKind kind, uint64_t address) {
  std::vector<uint64_t> out;
  const uint64_t from = EndOfPeiStart(world);
  for (const sim::TraceEntry& e : test::Accesses(world, kind, true, address)) {
    if (e.time_ns > from) out.push_back(e.value);
  }
  return out;
}

// HOB addresses are 32-bit values turned straight into host pointers. Type 4 is the GUID extension
// HOB; the type is tested first because other HOB types have no GUID behind the header.
bool HasTbtInfoHob(const sim::World& world) {
  for (uint32_t address : world.foundation().created_hobs()) {
    const auto* h = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(static_cast<uintptr_t>(address));
    if (h->Header.HobType == 4 && CompareGuid(&h->Name, &TbtInfoHobGuid)) return true;
  }
  return false;
}

// Every command the controller received arrived while the root port routed bus 0x70.
void ExpectCommandsInsideWindows(const sim::World& world) {
  const auto& history = test::Tbt(world).root_port_history();
  for (const auto& c : test::Tbt(world).controller()->commands()) {
    uint32_t numbers = 0;
    // The last BNUM value at or before the command's time wins, which relies on the history being
    // in time order. If there is none, numbers stays 0 and the subordinate check below fails.
    for (const auto& w : history) {
      if (std::string(w.reg) == "BNUM" && w.time_ns <= c.time_ns) numbers = w.value;
    }
    // Bits 15:8 hold the secondary bus and bits 23:16 the subordinate one; bus 0x70 must lie
    // between them. 0x00707000 gives 0x70 and 0x70 and passes. 0x003F3F00 passes this line with
    // 0x3F but fails the next, so both checks are needed.
    EXPECT_LE((numbers >> 8) & 0xFF, 0x70u) << "command " << int(c.command);
    EXPECT_GE((numbers >> 16) & 0xFF, 0x70u) << "command " << int(c.command);
  }
}

TEST(TbtEndOfPei, DefaultBoardPowersOnTheController) {
  auto world = test::Boot();
  EXPECT_EQ(world->result().end_of_pei_status, EFI_SUCCESS);
  // 0x50 is posted when a mailbox command starts and 0x51 when it is done, so one pair means one
  // successful command.
  EXPECT_EQ(test::PostCodes(*world), (std::vector<int>{0x50, 0x51}));
  // One window: the bus numbers are written to route bus 0x70, then the old value, 0 here, is put
  // back.
  EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kBnum),
            (std::vector<uint64_t>{0x00707000, 0}));
  // The mailbox takes the command with bit 0 set, so command 0x32 is written as 0x33. The 0 that
  // follows withdraws it.
  EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kHostToTbt),
            (std::vector<uint64_t>{0x33, 0}));
  // Bit 0 of the pad's first dword is the output level, so this single write drives the line high.
  EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kForcePowerDw0),
            (std::vector<uint64_t>{0x44000201}));
  EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kBctrl), (std::vector<uint64_t>{0}));
  ASSERT_EQ(test::Tbt(*world).controller()->commands().size(), 1u);
  EXPECT_TRUE(test::Tbt(*world).controller()->commands()[0].done);
  ExpectCommandsInsideWindows(*world);
  // Force power, then the configured 100 ms before the command.
  const auto waits = test::Waits(*world, EndOfPeiStart(*world));
  // An assertion, because the next lines index the first wait.
  ASSERT_GE(waits.size(), 1u);
  EXPECT_GE(waits[0].duration_ns, 100 * kMs);
  EXPECT_LT(waits[0].time_ns, test::Tbt(*world).post()->codes()[0].time_ns);

  // The trace must show the same codes as the POST component, as text and in the same order.
  std::vector<std::string> post_events;
  for (const sim::TraceEvent& e : world->bus().trace().events()) {
    if (e.category == "post") post_events.push_back(e.text);
  }
  EXPECT_EQ(post_events, (std::vector<std::string>{"0x50", "0x51"}));

  const Json report = sim::BuildReport(*world);
  // The HOB list reads on past the HOB (0x69 bytes, the next one 8-byte aligned) to its end.
  const Json& hobs = report["hobs"];
  // Guards the size() - 2 index below, which would wrap around on a shorter list.
  ASSERT_GE(hobs.size(), 2u);
  EXPECT_EQ(hobs[hobs.size() - 2]["name"], "TbtInfoHob");
  EXPECT_EQ(hobs[hobs.size() - 2]["length"], 0x69);
  EXPECT_EQ(hobs.back()["name"], "end");
  EXPECT_EQ(report["post_codes"][0]["code"], "0x50");
  EXPECT_EQ(report["post_codes"][1]["code"], "0x51");
  // The pad number packs the PCH kind, the group and the pad: 0x01 for H, 0x06 for group 6 and
  // 0x0010 for pad 16.
  EXPECT_EQ(report["records"]["TbtInfoHob"]["fields"]["ForcePowerPad"], "0x01060010");
  EXPECT_EQ(report["thunderbolt"]["root_port_history"][2]["value"], "0x00707000");
  EXPECT_EQ(report["thunderbolt"]["waits"][0]["what"], "force-power delay");
}

TEST(TbtEndOfPei, LpBoardHasNoForcePowerPad) {
  // Group 6 of LP has 8 pads: the HOB's pad 0x02060010 does not exist, so the line is never
  // driven and the unpowered controller reads all-ones.
  auto world = test::Boot({{"pch", {{"lpc_device_id", "0x9D48"}}}});
  EXPECT_EQ(world->result().end_of_pei_status, EFI_SUCCESS);
  EXPECT_FALSE(test::Tbt(*world).controller()->powered());
  // The command is still tried: 0x50 opens it and 0x5F reports the all-ones answer. The window is
  // closed after this failure just as after a success.
  EXPECT_EQ(test::PostCodes(*world), (std::vector<int>{0x50, 0x5F}));
  EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kBnum),
            (std::vector<uint64_t>{0x00707000, 0}));
}

TEST(TbtEndOfPei, ModeTwoDoesNothing) {
  // Setup byte 0xFEC is the mode. The board is attached and not booted, so the trace and the call
  // list hold what the direct call below does.
  auto world = test::Attach(SetupBytes({{0xFEC, 2}}));
  EXPECT_EQ(TbtEndOfPei(), EFI_SUCCESS);
  // Setup is read; no HOB, no status variable, no register access.
  const auto calls = test::Calls(*world);
  // An empty list would let the loop below pass without checking a single call.
  ASSERT_FALSE(calls.empty());
  for (const std::string& c : calls) {
    // rfind with position 0 is a prefix test, so any PPI lookup is accepted. The variable name
    // must match in full, so a read of the status variable would fail here.
    EXPECT_TRUE(c.rfind("LocatePpi(", 0) == 0 || c == "GetVariable(Setup)") << c;
  }
  EXPECT_EQ(mTbtInfoHob, nullptr);
  EXPECT_TRUE(world->bus().trace().entries().empty());
}

// A null entry removes the variable from the board. The HOB is created before the variable is
// read, so it exists although the rest of the sequence is left out.
TEST(TbtEndOfPei, MissingStatusVariableEndsAfterTheHob) {
  auto world = test::Boot({{"variables", {{"TbtHRStatusVar", nullptr}}}});
  EXPECT_EQ(world->result().end_of_pei_status, EFI_SUCCESS);
  EXPECT_TRUE(HasTbtInfoHob(*world));
  EXPECT_TRUE(test::PostCodes(*world).empty());
  EXPECT_TRUE(EndOfPeiWrites(*world, AccessKind::kMmio, kForcePowerDw0).empty());
  // Reads are checked as well as writes: the sequence returns early and does not even look at
  // bridge control.
  EXPECT_TRUE(test::Accesses(*world, AccessKind::kMmio, false, kBctrl).empty());
  EXPECT_TRUE(test::Accesses(*world, AccessKind::kMmio, true, kBctrl).empty());
}

// Each row begins with step 6 sending 0x32 through the 0x70 window; the values after that come
// from steps 7 and 8. In these rows their command is 0x32 (written as 0x33) for code 3 in mode 0,
// and 0x30 (written as 0x31) for code 2 or mode 1.
TEST(TbtEndOfPei, StatusCodeSteersTheBusThreeFWindows) {
  struct Row {
    const char* name;
    Json patch;
    // In the first row step 8 finds 0x003F3F00 already in the register, so restoring the old value
    // writes the same number again: three equal writes in a row. The other rows open the window
    // from 0 and end with 0.
    std::vector<uint64_t> bnum;
    std::vector<uint64_t> mailbox;
    std::vector<int> codes;
  };
  const Row rows[] = {
      // Step 7 opens the 0x3F window and sends nothing; step 8 keeps it, sends 0x30 and
      // writes 0x003F3F00 back.
      {"code 2, both options",
       test::Merge(SetupBytes({{0x120F, 1}, {0x1218, 1}}), HrStatus(2, 0)),
       {0x00707000, 0, 0x003F3F00, 0x003F3F00, 0x003F3F00},
       {0x33, 0, 0x31, 0},
       {0x50, 0x51, 0x50, 0x5F}},
      {"code 3, 0x120F",
       test::Merge(SetupBytes({{0x120F, 1}}), HrStatus(3, 0)),
       {0x00707000, 0, 0x003F3F00, 0},
       {0x33, 0, 0x33, 0},
       {0x50, 0x51, 0x50, 0x5F}},
      {"code 3, 0x1218, mode 0",
       test::Merge(SetupBytes({{0x1218, 1}}), HrStatus(3, 0)),
       {0x00707000, 0, 0x003F3F00, 0},
       {0x33, 0, 0x33, 0},
       {0x50, 0x51, 0x50, 0x5F}},
      {"code 3, 0x1218, mode 1",
       test::Merge(SetupBytes({{0x1218, 1}, {0xFEC, 1}}), HrStatus(3, 0)),
       {0x00707000, 0, 0x003F3F00, 0},
       {0x33, 0, 0x31, 0},
       {0x50, 0x51, 0x50, 0x5F}},
      {"code 2, 0x1218, mode 0",
       test::Merge(SetupBytes({{0x1218, 1}}), HrStatus(2, 0)),
       {0x00707000, 0, 0x003F3F00, 0},
       {0x33, 0, 0x31, 0},
       {0x50, 0x51, 0x50, 0x5F}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto world = test::Boot(row.patch);
    EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kBnum), row.bnum);
    EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kHostToTbt), row.mailbox);
    // Bus 0x70 is not routed by the 0x3F window: the controller never sees those commands.
    EXPECT_EQ(test::PostCodes(*world), row.codes);
    // The one command seen is step 6's. The later one goes to bus 0x70 while 0x3F is routed, so it
    // ends in 0x5F without arriving.
    EXPECT_EQ(test::Tbt(*world).controller()->commands().size(), 1u);
    ExpectCommandsInsideWindows(*world);
  }
}

TEST(TbtEndOfPei, OnlyValueOneEnablesPmcBitsAndPowerCycle) {
  struct Row {
    uint8_t pwrm_config;
    uint8_t power_cycle;
    // The register starts as 0x10, so the expected 0x13 shows that bits 0 and 1 are set by a
    // read-modify-write that keeps bit 4. An empty list means no write at all, not a write of the
    // old value.
    std::vector<uint64_t> pmc_writes;
    size_t windows_70;
  };
  const Row rows[] = {
      {1, 0, {0x13}, 1},
      {2, 0, {}, 1},
      {0, 1, {}, 2},  // step 12 opens its own window
      {0, 2, {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "TbtPwrmConfig " << int(row.pwrm_config) << " TbtPowerCycle "
                                    << int(row.power_cycle));
    auto world =
        test::Boot(test::Merge(SetupBytes({{0xFEF, row.pwrm_config}, {0xFF9, row.power_cycle}}),
                               {{"thunderbolt", {{"pwrm_tbt_config", "0x10"}}}}));
    EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, 0xFE000018), row.pmc_writes);
    const auto bnum = EndOfPeiWrites(*world, AccessKind::kMmio, kBnum);
    // Counts the opening writes; the write that closes a window puts back 0 and so does not add to
    // the number.
    EXPECT_EQ(static_cast<size_t>(std::count(bnum.begin(), bnum.end(), 0x00707000)),
              row.windows_70);
  }
}

TEST(TbtEndOfPei, GateAndDelay) {
  {
    // The gate turns the power-on command off; the rest of the sequence still runs.
    auto world = test::Boot(SetupBytes({{0xFEA, 0xFF}}));
    EXPECT_TRUE(test::PostCodes(*world).empty());
    EXPECT_TRUE(EndOfPeiWrites(*world, AccessKind::kMmio, kForcePowerDw0).empty());
    EXPECT_TRUE(EndOfPeiWrites(*world, AccessKind::kMmio, kBnum).empty());
    // Bridge control is the proof that the sequence went on: it is written once although no
    // command was sent and no window opened.
    EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kBctrl).size(), 1u);
  }
  struct Row {
    uint16_t delay_ms;
    // A delay of 0 must leave out the wait altogether, not make one of zero length. With 100 ms
    // each of the two drives of the line waits once.
    size_t force_power_waits;
  };
  for (const Row row : {Row{0, 0}, Row{100, 2}}) {
    SCOPED_TRACE(testing::Message() << "delay " << row.delay_ms);
    // The delay is a two-byte field at 0xFF3. Setup byte 0xFF2 = 1 adds the second drive of the
    // line, where the default board has one.
    auto world = test::Boot(
        test::Merge(test::SetByte("Setup", 0xFF3, row.delay_ms, 2), SetupBytes({{0xFF2, 1}})));
    // Steps 6 and 10 both drive the line.
    const auto dw0 = EndOfPeiWrites(*world, AccessKind::kMmio, kForcePowerDw0);
    ASSERT_EQ(dw0.size(), 2u);
    EXPECT_EQ(dw0[0] & 1, 1u);
    EXPECT_EQ(dw0[1] & 1, 1u);
    const Json report = sim::BuildReport(*world);
    size_t force_power_waits = 0;
    for (const Json& w : report["thunderbolt"]["waits"]) {
      if (w["what"] == "force-power delay") {
        ++force_power_waits;
        EXPECT_GE(w["duration_us"].get<double>(), row.delay_ms * 1000.0);
      }
    }
    EXPECT_EQ(force_power_waits, row.force_power_waits);
  }
}

TEST(TbtEndOfPei, ResumeWaitOnS3AndS4Only) {
  struct Row {
    const char* boot_mode;
    uint8_t resume_flag;
    // The first pair is the power-on command and the second is command 0x08. 0x60 and 0x61 frame
    // the wait for the controller's ID. Both an S3 or S4 boot and a set flag are needed for the
    // last four codes.
    std::vector<int> codes;
  };
  const Row rows[] = {
      {"s4", 1, {0x50, 0x51, 0x50, 0x51, 0x60, 0x61}},
      {"s3", 1, {0x50, 0x51, 0x50, 0x51, 0x60, 0x61}},
      {"normal", 1, {0x50, 0x51}},
      {"s4", 0, {0x50, 0x51}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.boot_mode << " flag " << int(row.resume_flag));
    auto world =
        test::Boot(test::Merge({{"boot_mode", row.boot_mode}}, HrStatus(0, row.resume_flag)));
    EXPECT_EQ(test::PostCodes(*world), row.codes);
    // Six codes mean that the resume step opened a second window. Each window accounts for two
    // bus-number writes, one to open and one to restore.
    const size_t windows = row.codes.size() == 6 ? 2 : 1;
    const auto bnum = EndOfPeiWrites(*world, AccessKind::kMmio, kBnum);
    EXPECT_EQ(bnum.size(), 2 * windows);
    ExpectCommandsInsideWindows(*world);
  }
}

TEST(TbtEndOfPei, BridgeControlClearsVgaBits) {
  struct Row {
    const char* before;
    uint64_t after;
  };
  // Bits 3 and 4 (0x18) are cleared and the others kept: 0x001B becomes 0x0003 and 0xFFFF becomes
  // 0xFFE7. 0x0007 has neither bit, yet the register is still written.
  for (const Row row : {Row{"0x001B", 0x0003}, Row{"0x0007", 0x0007}, Row{"0xFFFF", 0xFFE7}}) {
    SCOPED_TRACE(row.before);
    auto world = test::Boot({{"thunderbolt", {{"root_port", {{"bridge_control", row.before}}}}}});
    EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kBctrl),
              (std::vector<uint64_t>{row.after}));
  }
}

TEST(TbtEndOfPei, EveryWindowRestoresTheBusNumbers) {
  // Steps 6, 8, 12 and 13 each open and close a window over a register that held 0.
  auto world = test::Boot(test::Merge(
      test::Merge(SetupBytes({{0x1218, 1}, {0xFF9, 1}}), HrStatus(0, 1)), {{"boot_mode", "s4"}}));
  EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kBnum),
            (std::vector<uint64_t>{0x00707000, 0, 0x003F3F00, 0, 0x00707000, 0, 0x00707000, 0}));
  // Four windows but two commands: step 8's command goes to bus 0x70 through the 0x3F window and
  // is lost, and step 12 sends none.
  EXPECT_EQ(test::Tbt(*world).controller()->commands().size(), 2u);  // 0x32 and 0x08
  ExpectCommandsInsideWindows(*world);
}

TEST(TbtEndOfPei, RootPortNumbersThatNameNoPortSkipTheRootPortSteps) {
  struct Row {
    const char* lpc;
    uint8_t number;
  };
  // In turn: zero, a number past the last processor port on H, a number past LP's 12 ports, and a
  // PCH that is not recognised and so has no ports.
  for (const Row row : {Row{"0xA145", 0}, Row{"0xA145", 29}, Row{"0x9D48", 13}, Row{"0x9D44", 1}}) {
    SCOPED_TRACE(testing::Message() << row.lpc << " port " << int(row.number));
    // Every option that would touch the root port is switched on, along with a resume boot, so a
    // missing access means the port check stopped the step and not that the step was off.
    Json patch = test::Merge(
        {{"pch", {{"lpc_device_id", row.lpc}}}},
        SetupBytes({{0xFFD, row.number}, {0x120F, 1}, {0x1218, 1}, {0xFF9, 1}, {0xFEF, 1}}));
    patch = test::Merge(patch, test::Merge(HrStatus(3, 1), {{"boot_mode", "s4"}}));
    auto world = test::Boot(patch);
    EXPECT_EQ(world->result().end_of_pei_status, EFI_SUCCESS);
    // Configuration space is reached only for the PMC (PWRM base); no root port, no controller.
    for (const sim::TraceEntry& e : world->bus().trace().entries()) {
      if (e.time_ns <= EndOfPeiStart(*world) || e.kind != AccessKind::kMmio) continue;
      if (e.address >= 0xE0000000 && e.address < 0xF0000000) {
        // 0xE00FA000 and 0xE00FA048 belong to device 0x1F function 2, and 0xE00F8002 is the device
        // ID of function 0, by which the PCH is recognised.
        EXPECT_TRUE(e.address == 0xE00FA000 || e.address == 0xE00FA048 || e.address == 0xE00F8002)
            << sim::Hex(e.address);
      }
    }
    EXPECT_TRUE(test::PostCodes(*world).empty());
    // The steps that need no root port still run: the PMC bits.
    EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, 0xFE000018).size(), 1u);
  }
  // The force-power line is still driven where the pad exists (H).
  auto world = test::Boot(SetupBytes({{0xFFD, 0}}));
  EXPECT_EQ(EndOfPeiWrites(*world, AccessKind::kMmio, kForcePowerDw0),
            (std::vector<uint64_t>{0x44000201}));
}

TEST(TbtEndOfPei, CreateHobFailureSkipsTheStepsThatNeedTheHob) {
  auto world = test::Attach(SetupBytes({{0xFF2, 1}, {0x1218, 1}, {0xFF9, 1}, {0xFEF, 1}}));
  // The first HOB creation from here on fails. The sequence still returns success, so what shows
  // the failure is the null pointer and the steps left out.
  world->foundation().FailCreateHob(1);
  EXPECT_EQ(TbtEndOfPei(), EFI_SUCCESS);
  EXPECT_EQ(mTbtInfoHob, nullptr);
  EXPECT_TRUE(test::Written(*world, AccessKind::kMmio, kForcePowerDw0).empty());
  EXPECT_TRUE(test::Written(*world, AccessKind::kMmio, kHostToTbt).empty());
  EXPECT_TRUE(test::PostCodes(*world).empty());
  // Steps that need no HOB still run.
  EXPECT_EQ(test::Written(*world, AccessKind::kMmio, 0xFE000018).size(), 1u);
  EXPECT_EQ(test::Written(*world, AccessKind::kMmio, kBctrl).size(), 1u);
}

TEST(TbtEndOfPei, NoPmcNoPwrmWrite) {
  auto world =
      test::Boot(test::Merge({{"pch", {{"pmc_present", false}}}}, SetupBytes({{0xFEF, 1}})));
  EXPECT_EQ(world->result().end_of_pei_status, EFI_SUCCESS);
  for (const sim::TraceEntry& e : test::Accesses(*world, AccessKind::kMmio, true)) {
    if (e.time_ns <= EndOfPeiStart(*world)) continue;
    // The two permitted ranges are configuration space and the sideband registers, where the pads
    // live. The PMC register at 0xFE000018 lies just past the second, exclusive bound, so a write
    // to it would fail here.
    const bool ecam = e.address >= 0xE0000000 && e.address < 0xF0000000;
    const bool pcr = e.address >= 0xFD000000 && e.address < 0xFE000000;
    EXPECT_TRUE(ecam || pcr) << sim::Hex(e.address);
  }
}

TEST(TbtScenario, NeverAnsweringControllerTimesOut) {
  std::ifstream in(std::string(PEISIM_SOURCE_DIR) + "/scenarios/tbt-never-answers.json");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  // The world is built from the scenario file itself and not from a patched default board, so this
  // test also depends on that file's contents.
  sim::World world(sim::MakeComponents, Json::parse(text.str()));
  world.Boot();
  // Power-on command and resume command both time out: ten 100 ms polls each.
  EXPECT_EQ(test::PostCodes(world), (std::vector<int>{0x50, 0x52, 0x50, 0x52}));
  const auto& codes = test::Tbt(world).post()->codes();
  // Indices 0 and 2 are the two 0x50 codes, each followed by its 0x52. Ten waits of 100 ms make
  // 1000 ms, and the upper limit leaves 1% for the accesses between them.
  for (size_t i : {0u, 2u}) {
    const uint64_t took = codes[i + 1].time_ns - codes[i].time_ns;
    EXPECT_GE(took, 1000 * kMs);
    EXPECT_LT(took, 1010 * kMs);
  }
}

}  // namespace
