// Board hooks: the CPU information HOB and the board values CpuInfoHook copies into the CPU
// policy, and the power-limit row and custom power level PowerLimitHook puts there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "module/board/BoardData.h"
#include "module/core/BoardHooks.h"
#include "module/core/Services.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "sim/components/CpuPolicyPpi.h"
#include "tests/support/Harness.h"

namespace {

using sim::Json;

// Walks the HOB list from its start and gives the first GUID HOB with this name, or null when the
// list has none. The tests rely on the null to tell that a HOB was not created.
const EFI_HOB_GUID_TYPE* FindHob(const sim::World& world, const EFI_GUID& name) {
  return FindGuidHobFrom(world.foundation().hob_list(), &name);
}

// Dumps the whole HOB, its generic header and GUID included, because HobLength counts them. An
// absent HOB gives an empty string, so a comparison fails instead of reading through null.
std::string HobBytes(const sim::World& world, const EFI_GUID& name) {
  const EFI_HOB_GUID_TYPE* hob = FindHob(world, name);
  return hob == nullptr ? "" : sim::HexBytes(hob, hob->Header.HobLength);
}

// Matches a logged call as a whole string, arguments included: the same service called with
// another argument does not count.
bool Called(const sim::World& world, const std::string& call) {
  const std::vector<std::string> calls = test::Calls(world);
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// A board attached for direct hook calls, with the CPU policy built as the sequence builds it.
struct HookFixture {
  // Attaches the board and builds the policy before any hook runs, so a test can change policy
  // fields between construction and the hook call. The Setup image starts as all zeros: a hook
  // sees each Setup option as 0 until the test writes its byte.
  explicit HookFixture(const Json& patch = Json::object()) : world(test::Attach(patch)) {
    EXPECT_EQ(CreateCpuPolicy(&policy), EFI_SUCCESS);
    config = policy->CpuConfigPtr;
    pm = policy->PowerMgmtConfigPtr;
    std::memset(&setup, 0, sizeof(setup));
  }
  // With with_setup false the hook gets a null Setup image, the case in which it must stop early.
  void RunCpuInfoHook(bool with_setup = true) {
    CpuInfoHook(world->foundation().services(), with_setup ? &setup : nullptr, policy);
  }
  void RunPowerLimitHook(bool with_setup = true) {
    PowerLimitHook(world->foundation().services(), with_setup ? &setup : nullptr, policy);
  }
  std::unique_ptr<sim::World> world;
  // Filled in by CreateCpuPolicy. config and pm below are taken out of this policy, so what a hook
  // writes through the policy shows through them.
  CpuPolicyPpi* policy = nullptr;
  CpuConfig* config = nullptr;
  PowerMgmtConfig* pm = nullptr;
  SetupImage setup;
};

// Wraps a map of MSR number to value as a scenario patch, ready to be merged with patches for
// other keys such as cpuid.
Json Msrs(const Json& msrs) { return {{"cpu", {{"msrs", msrs}}}}; }

// --- CpuInfoHob.

TEST(CpuInfoHob, BytesFromTheMsrsAndCpuid) {
  // The set top bits show that the fields are masked. In 0x610 the low half is 0x00D5F0F1: bits
  // 14..0 give PL1 0x70F1 and bits 23..17 give the time 0x6A. The high half 0xFFFFC123 gives PL2
  // 0x4123 once its bit 15 is dropped.
  auto world = test::Boot(
      test::Merge(Msrs({{"0x606", "0x000B1E05"},            // power units 5, time units 0xB
                        {"0x610", "0xFFFFC12300D5F0F1"},    // PL2 0x4123, PL1 0x70F1, PL1 time 0x6A
                        {"0x1AD", "0x2122232425262728"},    // only bytes 0..5 are taken
                        {"0x601", "0xFFFFFFFFFFFFFFFF"}}),  // 12 bits of the 13-bit limit field
                  {{"cpu", {{"cpuid", {{"leaf1", {{"ecx", "0x02000000"}}}}}}}}));
  // Compares every byte, so a moved field or added padding fails here. The length 0x2F is 24 bytes
  // of header and GUID plus 23 of data. Multi-byte fields are little-endian (PL2 0x4123 reads
  // 2341), and the scale 0x20 is 1 << 5.
  EXPECT_EQ(HobBytes(*world, CpuInfoHobGuid),
            "04002f0000000000"                  // GUID HOB, 47 bytes
            "36aa55e2743374478197c74e2b06265b"  // CpuInfoHobGuid
            "01200b2341f1706a"                  // revision, units, PL2, PL1, PL1 time
            "282726252423ff0f"                  // turbo ratios, VR current limit
            "00000000000001");                  // six zero bytes, AES-NI
}

TEST(CpuInfoHob, PowerUnitScaleAndAesNi) {
  struct Case {
    const char* units;
    const char* ecx;
    uint8_t scale;
    uint8_t aes;
  };
  // The scale is 1 shifted left by the power unit: 3 gives 8, 7 gives 0x80, the largest that fits
  // the byte, and 8 or more leaves 0. AES-NI is ECX bit 25 alone: 0xFDFFFFFF has every other bit
  // set and still gives 0.
  const Case cases[] = {
      {"0x0", "0x02000000", 1, 1},    {"0x3", "0x00000000", 8, 0},
      {"0x7", "0xFDFFFFFF", 0x80, 0}, {"0x8", "0xFFFFFFFF", 0, 1},  // 1 << 8 kept to 8 bits
      {"0xF", "0x00000000", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    auto world = test::Boot(test::Merge(Msrs({{"0x606", c.units}}),
                                        {{"cpu", {{"cpuid", {{"leaf1", {{"ecx", c.ecx}}}}}}}}));
    const EFI_HOB_GUID_TYPE* hob = FindHob(*world, CpuInfoHobGuid);
    ASSERT_NE(hob, nullptr);
    const auto* data = reinterpret_cast<const CpuInfoHobData*>(GuidHobData(hob));
    EXPECT_EQ(data->PowerUnitScale, c.scale);
    EXPECT_EQ(data->AesNiSupport, c.aes);
  }
}

TEST(CpuInfoHob, CreatedEvenWithPolicyModeZero) {
  auto world = test::Boot(test::SetByte("Setup", 0x358, 0));
  EXPECT_NE(FindHob(*world, CpuInfoHobGuid), nullptr);
}

TEST(CpuInfoHob, CreateHobFailureStillWritesThePolicy) {
  HookFixture f;
  // Armed after the fixture has built the policy, so that the failure meets the hook's own HOB and
  // not one made during set-up.
  f.world->foundation().FailCreateHob(1);
  // Cleared first, so the 0x55 checked below can only come from the hook.
  f.config->CpuOptionB = 0;
  f.RunCpuInfoHook();
  EXPECT_EQ(FindHob(*f.world, CpuInfoHobGuid), nullptr);
  EXPECT_EQ(f.config->CpuOptionB, 0x55);
  EXPECT_EQ(f.pm->PmByteOptionB, 0xB4);
}

// --- CpuInfoHook: board values in the CPU policy.

TEST(CpuInfoHook, CpuConfigInputHobValue) {
  struct Case {
    Json hob;
    uint64_t expected;
  };
  // Both halves are non-zero, so a store of only the low 32 bits, which would leave 0x11223344 on
  // top, can be told from a zero-extended one.
  const uint64_t kBefore = 0x1122334455667788ull;
  // A HOB holding 0xFFFF still causes a store, of 0, whereas an absent HOB causes none. The next
  // value up, 0x10000, is taken as it is.
  const Case cases[] = {
      {{{"value", "0x0"}}, 0},
      {{{"value", "0xFFFF"}}, 0},  // read as no value
      {{{"value", "0x10000"}}, 0x10000},
      {{{"value", "0xFFFFFFFF"}}, 0xFFFFFFFFull},  // zero-extended
      {{{"present", false}}, kBefore},             // no HOB: the field keeps its value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hob.dump());
    HookFixture f(Json{{"peers", {{"CpuConfigInputHob", c.hob}}}});
    f.config->CpuOptionQword = kBefore;
    f.RunCpuInfoHook();
    EXPECT_EQ(f.config->CpuOptionQword, c.expected);
    EXPECT_EQ(f.config->CpuOptionB, 0x55);
    EXPECT_EQ(f.pm->PmByteOptionB, 0xB4);
  }
}

TEST(CpuInfoHook, FirstOfTwoInputHobsIsUsed) {
  HookFixture f(Json{{"peers",
                      {{"CpuConfigInputHob", {{"value", "0x1111"}}},
                       {"SinitConfigInputHob", {{"value", "0x21"}}}}}});
  const uint32_t second_value = 0x2222;
  const uint8_t second_byte = 0x42;
  // These are added after the scenario's HOBs are in the list, so they come second. A search that
  // went on to the last match would give 0x2222 and 0x42.
  f.world->foundation().AddGuidHob(CpuConfigInputHobGuid, &second_value, 4);
  f.world->foundation().AddGuidHob(SinitConfigInputHobGuid, &second_byte, 1);
  f.RunCpuInfoHook();
  EXPECT_EQ(f.config->CpuOptionQword, 0x1111u);
  EXPECT_EQ(SinitConfigOf(f.policy)->SinitInputByte, 0x21);
}

TEST(CpuInfoHook, NullImageStopsAfterTheHobAndTheFixedBytes) {
  HookFixture f(Json{{"peers", {{"CpuConfigInputHob", {{"value", "0x10000"}}}}}});
  // Both fields get values that the rest of the hook would change: with a zero Setup image it
  // clears bits 17..19, and the PPI's feature flag makes it set bit 2. Unchanged flags therefore
  // show that it returned before either step.
  CpuConfigFlagsBits::Bit17.Store(&f.config->CpuConfigFlags, 5);
  CpuConfigFlagsBits::Bit2.Store(&f.config->CpuConfigFlags, 0);  // bit 1 of the PPI flags is set
  SinitConfigOf(f.policy)->SinitInputByte = 0x77;
  const UINT32 flags_before = f.config->CpuConfigFlags;
  f.RunCpuInfoHook(/*with_setup=*/false);

  const EFI_HOB_GUID_TYPE* hob = FindHob(*f.world, CpuInfoHobGuid);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(reinterpret_cast<const CpuInfoHobData*>(GuidHobData(hob))->Revision, 1);
  EXPECT_EQ(f.config->CpuOptionQword, 0x10000u);
  EXPECT_EQ(f.config->CpuOptionB, 0x55);
  EXPECT_EQ(f.pm->PmByteOptionB, 0xB4);
  EXPECT_EQ(f.config->CpuConfigFlags, flags_before);
  EXPECT_EQ(SinitConfigOf(f.policy)->SinitInputByte, 0x77);
  EXPECT_FALSE(Called(*f.world, "LocatePpi(24C4C504-FD7E-4918-817F-33929762E543)"));
}

TEST(CpuInfoHook, BoardByteIntoBits17To19) {
  struct Case {
    const char* name;
    uint8_t query;
    Json board_data;
    uint32_t bits;
    bool asked;
  };
  // Only the low three bits of the board byte are kept: 0x0D gives 5 and 0x0E gives 6. The call's
  // status does not matter: a byte written by a failing call is used, and with nothing written the
  // field becomes 0.
  const Case cases[] = {
      {"query 0: not asked, bits cleared", 0, {{"byte", "0x07"}}, 0, false},
      {"query 1", 1, {{"byte", "0x0D"}}, 5, true},
      {"any non-zero query", 0xFF, {{"byte", "0x03"}}, 3, true},
      {"PPI absent", 1, {{"present", false}}, 0, false},
      {"failing call that still wrote the byte",
       1,
       {{"byte", "0x0E"}, {"status", "0x80000007"}},
       6,
       true},
      {"failing call that wrote nothing",
       1,
       {{"writes", false}, {"status", "0x80000007"}},
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookFixture f(Json{{"peers", {{"BoardDataPpi", c.board_data}}}});
    f.setup.Bytes[0xE14] = c.query;
    CpuConfigFlagsBits::Bit17.Store(&f.config->CpuConfigFlags, 2);  // as CpuSetup may leave it
    // The mask covers bits 17..19. The expected value is everything outside it, unchanged, plus
    // the new field: 5, for example, adds 0x000A0000. The 2 stored beforehand must not survive,
    // even when the board is not asked.
    const UINT32 other_bits = f.config->CpuConfigFlags & ~0x000E0000u;
    f.RunCpuInfoHook();
    EXPECT_EQ(f.config->CpuConfigFlags, other_bits | (c.bits << 17));
    EXPECT_EQ(Called(*f.world, "BoardDataPpi.GetBoardData(0x435)"), c.asked);
  }
}

TEST(CpuInfoHook, PolicyFeatureBit1OnlySetsBit2) {
  struct Case {
    uint8_t feature_flags;
    uint32_t bit2_before;
    uint32_t bit2_after;
  };
  // 0x28 has bit 1 clear, and there bit 2 keeps whatever it held: the hook sets the bit but does
  // not clear it.
  const Case cases[] = {{0x02, 0, 1}, {0x02, 1, 1}, {0x28, 0, 0}, {0x28, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "flags " << int(c.feature_flags) << " bit 2 " << c.bit2_before);
    HookFixture f(Json{{"peers", {{"CpuPolicyPpi", {{"PolicyFeatureFlags", c.feature_flags}}}}}});
    CpuConfigFlagsBits::Bit2.Store(&f.config->CpuConfigFlags, c.bit2_before);
    f.RunCpuInfoHook();
    EXPECT_EQ(CpuConfigFlagsBits::Bit2.Get(f.config->CpuConfigFlags), c.bit2_after);
  }
}

TEST(CpuInfoHook, SinitInputByte) {
  {
    HookFixture with(Json{{"peers", {{"SinitConfigInputHob", {{"value", "0x5A"}}}}}});
    with.RunCpuInfoHook();
    EXPECT_EQ(SinitConfigOf(with.policy)->SinitInputByte, 0x5A);
  }
  HookFixture without(Json{{"peers", {{"SinitConfigInputHob", {{"present", false}}}}}});
  SinitConfigOf(without.policy)->SinitInputByte = 0x33;
  without.RunCpuInfoHook();
  EXPECT_EQ(SinitConfigOf(without.policy)->SinitInputByte, 0x33);
}

// An input HOB whose length states less data than the field read from it counts as absent: the
// bytes past it belong to the next HOB. Each HOB is built with exactly `size` data bytes.
TEST(CpuInfoHook, ShortInputHobsCountAsAbsent) {
  const uint64_t kQwordBefore = 0x1122334455667788ull;
  const uint8_t kByteBefore = 0x33;
  // The limits are the sizes of the fields read: 4 bytes for the CPU value, although it lands in a
  // 64-bit field, and 1 byte for the Sinit value. Size 3 is the nearest miss.
  const struct {
    const char* hob;
    uint32_t size;
    bool read;
  } kCases[] = {
      {"CpuConfigInputHob", 0, false},  {"CpuConfigInputHob", 3, false},
      {"CpuConfigInputHob", 4, true},   {"SinitConfigInputHob", 0, false},
      {"SinitConfigInputHob", 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.hob) + " size " + std::to_string(c.size));
    // Both HOBs are present in each case and only the one under test is resized, so the other must
    // still be read: one short HOB does not stop the hook.
    Json peers = {{"CpuConfigInputHob", {{"value", "0x00ABCDEF"}}},
                  {"SinitConfigInputHob", {{"value", "0x5A"}}}};
    peers[c.hob]["size"] = c.size;
    HookFixture f(Json{{"peers", peers}});
    const EFI_HOB_GUID_TYPE* hob =
        FindHob(*f.world, std::string(c.hob) == "CpuConfigInputHob" ? CpuConfigInputHobGuid
                                                                    : SinitConfigInputHobGuid);
    ASSERT_NE(hob, nullptr);
    // 24 is the 8-byte generic header plus the 16-byte GUID. The length is not rounded up, so a
    // 3-byte HOB states 27 and its true data size can be worked out.
    EXPECT_EQ(hob->Header.HobLength, 24u + c.size);
    f.config->CpuOptionQword = kQwordBefore;
    SinitConfigOf(f.policy)->SinitInputByte = kByteBefore;
    f.RunCpuInfoHook();
    const bool cpu = std::string(c.hob) == "CpuConfigInputHob";
    // A field keeps its old value only when its own HOB is the short one; in all other cases it
    // holds the scenario's value.
    EXPECT_EQ(f.config->CpuOptionQword, cpu && !c.read ? kQwordBefore : 0x00ABCDEFu);
    EXPECT_EQ(SinitConfigOf(f.policy)->SinitInputByte, !cpu && !c.read ? kByteBefore : 0x5A);
  }
}

TEST(CpuInfoHook, DefaultBoardReportsTheHobAndTheBoardByte) {
  auto world = test::Boot();
  // Goes through the report rather than the HOB's bytes, so the decoding is checked too. Numbers
  // appear there as hex strings padded to the field's width.
  const Json report = sim::BuildReport(*world);
  const Json& hob = report["records"]["CpuInfoHob"]["fields"];
  EXPECT_EQ(hob["Revision"], "0x01");
  EXPECT_EQ(hob["PackagePowerLimit1"], "0x0078");
  EXPECT_EQ(hob["PackagePowerLimit2"], "0x00C8");
  // BoardDataQuery is on in the default Setup and the board answers 2.
  EXPECT_EQ(report["records"]["CpuConfig"]["fields"]["CpuConfigFlags.Bit17"], "0x2");
}

// --- PowerLimitHook.

void ExpectRowThree(const PowerLimitConfig& limits, UINT32 features) {
  // PowerLimit5 is not checked here because the row leaves it alone.
  EXPECT_EQ(limits.PowerLimit1, 360);
  EXPECT_EQ(limits.PowerLimit2, 448);
  EXPECT_EQ(limits.PowerLimit3, 616);
  EXPECT_EQ(limits.PowerLimit4, 720);
  EXPECT_EQ(limits.PowerLimit6, 1040);
  EXPECT_EQ(limits.PowerLimit1Param, 28u);
  EXPECT_EQ(limits.PowerLimit3Param, 64u);
  // Bit13 names a field by its lowest bit: it spans bits 13..20, so the value 2 is 0x4000 in the
  // flags word.
  EXPECT_EQ(PowerLimitFlagsBits::Bit13.Get(limits.PowerLimitFlags), 2u);
  // Masked, because after a full boot other feature bits may be set as well.
  EXPECT_EQ(features & 0x00020040u, 0x00020040u);  // bits 6 and 17
}

TEST(PowerLimitHook, RowThreeOnEveryPolicyMode) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    auto world = test::Boot(test::SetByte("Setup", 0x358, mode));
    const auto* policy = reinterpret_cast<const CpuPolicyPpi*>(
        world->Get<sim::PolicyPeersComponent>()->cpu_policy());
    const PowerMgmtConfig* pm = policy->PowerMgmtConfigPtr;
    ASSERT_NE(PowerLimitConfigOf(pm), nullptr);
    ExpectRowThree(*PowerLimitConfigOf(pm), PowerFeatureFlagsOf(pm)->Flags);
    // Level 0 repeats the row's first two limits, 360 and 448.
    const CustomPowerLevel& level = CustomPowerLevelConfigOf(pm)->Levels[0];
    EXPECT_EQ(level.LevelPowerA, 360);
    EXPECT_EQ(level.LevelPowerB, 448);
  }
}

TEST(PowerLimitHook, FieldsTheRowLeavesKeepTheirValues) {
  HookFixture f;
  PowerLimitConfig* limits = PowerLimitConfigOf(f.pm);
  PowerFeatureFlags* features = PowerFeatureFlagsOf(f.pm);
  // The field starts at 0 among ones, so a store that is too wide would clear a neighbour. Writing
  // 2 adds 0x4000, which turns 0xFFE01FFF into 0xFFE05FFF.
  limits->PowerLimitFlags = 0xFFE01FFF;  // every bit but the Field27 member
  limits->PowerLimit5 = 0x1234;
  features->Flags = 0;
  f.RunPowerLimitHook();
  ExpectRowThree(*limits, features->Flags);
  EXPECT_EQ(limits->PowerLimitFlags, 0xFFE05FFFu);  // only bits 20..13 changed, to 2
  EXPECT_EQ(limits->PowerLimit5, 0x1234);           // Value15 is 0
  EXPECT_EQ(features->Flags, 0x00020040u);          // bit 16 not set; no bit cleared
}

TEST(PowerLimitHook, CustomPowerLevelKeepsTheOtherBits) {
  HookFixture f;
  CustomPowerLevelConfig* custom = CustomPowerLevelConfigOf(f.pm);
  // Going from ...FC to ...FB means that bits 0 and 1 get set and bit 2 gets cleared, with the
  // upper 29 bits untouched.
  custom->CustomLevelFlags = 0xFFFFFFFC;  // bit 2 set, bits 0 and 1 clear
  custom->Levels[0].LevelFlags = 0xFFFFFFFF;
  // A mixed pattern in the next level shows up any write that runs past level 0.
  custom->Levels[1].LevelFlags = 0xAAAA5555;
  f.RunPowerLimitHook();
  EXPECT_EQ(custom->CustomLevelFlags, 0xFFFFFFFBu);
  // The hook replaces the low 18 bits with 0x0C870. The kept ones above them make up 0xFFFC0000.
  EXPECT_EQ(custom->Levels[0].LevelFlags, 0xFFFCC870u);  // bits 31..18 kept
  EXPECT_EQ(custom->Levels[0].LevelPowerA, 360);
  EXPECT_EQ(custom->Levels[0].LevelPowerB, 448);
  EXPECT_EQ(custom->Levels[1].LevelFlags, 0xAAAA5555u);
}

TEST(PowerLimitHook, NullImageWritesNothing) {
  HookFixture f;
  // Copies of whole records, taken after the policy is built, so the byte comparison below also
  // catches a write to a field that no other test names.
  const PowerLimitConfig limits = *PowerLimitConfigOf(f.pm);
  const UINT32 features = PowerFeatureFlagsOf(f.pm)->Flags;
  const CustomPowerLevelConfig custom = *CustomPowerLevelConfigOf(f.pm);
  f.RunPowerLimitHook(/*with_setup=*/false);
  EXPECT_EQ(std::memcmp(&limits, PowerLimitConfigOf(f.pm), sizeof(limits)), 0);
  EXPECT_EQ(PowerFeatureFlagsOf(f.pm)->Flags, features);
  EXPECT_EQ(std::memcmp(&custom, CustomPowerLevelConfigOf(f.pm), sizeof(custom)), 0);
}

TEST(PowerLimitHook, PolicyWithoutItsRecordsIsLeftAlone) {
  // Value-initialised, so its record pointers are null. Both functions must return an error before
  // following them, and the last check asks the same for a null policy.
  CpuPolicyPpi empty{};
  EXPECT_EQ(ApplyPowerLimitRow(&empty), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ApplyCustomPowerLevelDefaults(&empty), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ApplyPowerLimitRow(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
