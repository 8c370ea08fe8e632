// UpdateCpuPolicyFromSetup and FindGuidHob: what the update leaves in the CPU policy records for
// given CpuSetup options, peers and feature flags, and the services it calls in order.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "module/core/Services.h"
#include "module/platform/Ec.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "module/policy/cpu/CpuSetupUpdate.h"
#include "pi/Guids.h"
#include "sim/components/PlatformInfoHob.h"
#include "support/Harness.h"

namespace {

using test::Json;

// CpuSetup options as a scenario patch: {offset, value, width}.
struct Option {
  // Byte offset inside the CpuSetup variable. The tests address options by number, so a layout
  // change there has to be followed by hand in each table below.
  uint32_t offset;
  uint64_t value;
  // Defaults to one byte, so a row gives a width only for 2-byte and 4-byte options.
  int width = 1;
};
// Folds the options one by one onto the given patch, so calls nest: CpuSetup(filled,
// CpuSetup({{0x3D, 1}})) starts from the inner patch and adds the filled options to it. With no
// options the patch comes back as it was.
Json CpuSetup(std::initializer_list<Option> options, Json patch = Json::object()) {
  for (const Option& o : options) {
    patch = test::Merge(patch, test::SetByte("CpuSetup", o.offset, o.value, o.width));
  }
  return patch;
}

// Wraps component settings under the "peers" key, the level at which scenarios configure
// PlatformInfoHob, TuningVetoPpi and CpuPolicyPpi.
Json Peers(Json peers) { return {{"peers", std::move(peers)}}; }

// A board attached for direct calls with CreateCpuPolicy run.
struct UpdateFixture {
  // The world is attached in the initializer list because CreateCpuPolicy in the body already
  // needs it. A test can then preset fields through policy before it calls Update.
  explicit UpdateFixture(const Json& patch = Json::object()) : world(test::Attach(patch)) {
    EXPECT_EQ(CreateCpuPolicy(&policy), EFI_SUCCESS);
  }
  EFI_STATUS Update() {
    // Marks the end of the call log just before the update, so that CallsOf leaves out whatever
    // attaching and CreateCpuPolicy logged. Without this mark, the expected call lists would also
    // contain the setup's calls.
    first_call = world->foundation().calls().size();
    return UpdateCpuPolicyFromSetup(policy);
  }
  // The update's calls of the services named, as "Service(detail)".
  std::vector<std::string> CallsOf(std::initializer_list<const char*> services) const {
    std::vector<std::string> out;
    const auto& calls = world->foundation().calls();
    // The log is the outer loop, so the result keeps the order in which the calls happened,
    // whatever the order of the names passed in. This is what lets a plain vector comparison check
    // order across services.
    for (size_t i = first_call; i < calls.size(); ++i) {
      for (const char* s : services) {
        if (calls[i].service == s) out.push_back(calls[i].service + "(" + calls[i].detail + ")");
      }
    }
    return out;
  }
  // Every record hung from the policy, as bytes.
  std::string Records() const {
    std::string out;
    // The "|" after each record keeps the boundaries visible when two dumps differ.
    auto add = [&out](const void* r, size_t size) { out += sim::HexBytes(r, size) + "|"; };
    const PowerMgmtConfig* pm = policy->PowerMgmtConfigPtr;
    // The policy structure holds pointers to its records, so a replaced pointer shows up as well
    // as a changed field. For the same reason dumps should be compared only within one fixture,
    // since addresses may differ between two.
    add(policy, sizeof(CpuPolicyPpi));
    add(policy->CpuConfigPtr, sizeof(CpuConfig));
    add(FrequencyConfigOf(policy->CpuConfigPtr), sizeof(CpuFrequencyConfig));
    add(pm, sizeof(PowerMgmtConfig));
    add(PowerFeatureFlagsOf(pm), sizeof(PowerFeatureFlags));
    add(RatioListConfigOf(pm), sizeof(RatioListConfig));
    add(PowerLimitConfigOf(pm), sizeof(PowerLimitConfig));
    add(PowerControlFlagsOf(pm), sizeof(PowerControlFlags));
    add(CustomPowerLevelConfigOf(pm), sizeof(CustomPowerLevelConfig));
    add(PowerOptionFlagsOf(pm), sizeof(PowerOptionFlags));
    add(FlashProtectionConfigOf(policy), sizeof(FlashProtectionConfig));
    add(SinitConfigOf(policy), sizeof(SinitConfig));
    add(policy->CpuTuningConfigPtr, sizeof(CpuTuningConfig));
    return out;
  }
  // The 20 bytes match the size of the expected image in struct Tuning, whose last field is at
  // 0x13, so the two hex strings compare directly.
  std::string Tuning() const { return sim::HexBytes(policy->CpuTuningConfigPtr, 20); }
  std::unique_ptr<sim::World> world;
  // Filled in by CreateCpuPolicy and not freed by the fixture.
  CpuPolicyPpi* policy = nullptr;
  size_t first_call = 0;
};

// An expected CpuTuningConfig image at literal offsets.
struct Tuning {
  // Starts as all zeros, so a field that a row does not Put is expected to be zero, not ignored.
  uint8_t bytes[20] = {};
  // Stores the value low byte first: Put(0x04, 0xFFFB, 2) writes 0xFB at 4 and 0xFF at 5. Bytes
  // above the width are dropped, and offset plus width must stay within 20 because nothing checks
  // it. Returning the object allows chaining on a temporary, which has to end in Hex() within the
  // same expression.
  Tuning& Put(uint32_t offset, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }
  std::string Hex() const { return sim::HexBytes(bytes, sizeof(bytes)); }
};

TEST(CpuSetupUpdate, WithoutPlatformInfoHobNothingChanges) {
  // Each option would leave a mark if the update went on: 0x3D turns on the tuning block, 0x14E
  // goes to PmByteOptionA, and the zeros would clear CpuConfigFlags bits that are set by default.
  // Equal dumps therefore mean that nothing was written.
  UpdateFixture f(test::Merge(Peers({{"PlatformInfoHob", {{"present", false}}}}),
                              CpuSetup({{0x3D, 1}, {0x14E, 0x33}, {0x1A6, 0}, {0x171, 0}})));
  const std::string before = f.Records();
  EXPECT_EQ(f.Update(), EFI_NOT_FOUND);
  EXPECT_EQ(f.Records(), before);
  // Only the HOB list was asked for: no PPI, no variable, no hardware.
  EXPECT_EQ(f.CallsOf({"GetHobList", "LocatePpi", "GetVariable", "TuningVetoPpi.TuningVetoed",
                       "FfsFindNextFile", "AllocatePool"}),
            std::vector<std::string>{"GetHobList()"});
}

TEST(CpuSetupUpdate, CallsTheServicesInOrder) {
  UpdateFixture f;
  EXPECT_EQ(f.Update(), EFI_SUCCESS);
  // The comparison is exact, so a repeated or additional call to one of the four services fails
  // too. Both PPIs are located before the first variable is read, and SinitSvnSetup is read only
  // after the veto has been asked.
  const std::vector<std::string> expected = {
      "GetHobList()",
      "LocatePpi(" + sim::GuidToString(gEfiPeiReadOnlyVariable2PpiGuid) + ")",
      "LocatePpi(" + sim::GuidToString(TuningVetoPpiGuid) + ")",
      "GetVariable(Setup)",
      "GetVariable(CpuSetup)",
      "TuningVetoPpi.TuningVetoed(FALSE)",  // asked even though CsTuningEnable is 0
      "GetVariable(SinitSvnSetup)",
  };
  EXPECT_EQ(f.CallsOf({"GetHobList", "LocatePpi", "GetVariable", "TuningVetoPpi.TuningVetoed"}),
            expected);
}

TEST(CpuSetupUpdate, TuningBlock) {
  // Options that fill every field: A in mode 1, B in mode 0.
  const std::initializer_list<Option> filled = {
      {0x3E, 0x9C},      {0x3F, 1},         {0x40, 0x0102, 2}, {0x42, 5, 2},       {0x44, 1},
      {0x45, 0x0304, 2}, {0x47, 0x47},      {0x48, 0},         {0x49, 0x0506, 2},  {0x4B, 7, 2},
      {0x4D, 2},         {0x4E, 0x0708, 2}, {0x92, 0x92},      {0x1210, 0x00FF, 2}};
  // The record as those options fill it, TuningEnable aside: ModeA 1, TuningField 0x3F,
  // OffsetA -5, ValueA1 0x0102, ValueA0 0, ByteValueA 0x9C, OffsetB +7 (sign 2 is not
  // negative), ValueB1 0, ValueB0 0x0708, ByteValueB 0x47, ByteValueC 0x92.
  auto filled_image = [](bool enable) {
    // The flags word is ModeA in bit 0, ModeB in bit 1, TuningEnable in bit 2 and the six-bit
    // TuningField from bit 3. Option 0x00FF masked to six bits is 0x3F, shifted by 3 it is 0x1F8,
    // and ModeA makes 0x1F9. OffsetA is 0x10000 - 5 = 0xFFFB.
    return Tuning()
        .Put(0x00, 0x1F9 | (enable ? 0x4 : 0), 4)
        .Put(0x04, 0xFFFB, 2)
        .Put(0x06, 0x0102, 2)
        .Put(0x08, 0, 2)
        .Put(0x0A, 0x9C, 2)
        .Put(0x0C, 7, 2)
        .Put(0x0E, 0, 2)
        .Put(0x10, 0x0708, 2)
        .Put(0x12, 0x47, 1)
        .Put(0x13, 0x92, 1)
        .Hex();
  };
  struct Row {
    const char* name;
    Json patch;
    // Expected hex of the whole block, so fields that should stay untouched are checked along with
    // those that are filled.
    std::string tuning;
  };
  // Any non-zero option at 0x3D fills the block, while TuningEnable takes only its low bit, so 2
  // fills without enabling. A mode selects which of its two values is copied, and the other stays
  // 0. Negation is 16-bit: 0x8000 with sign 1 gives 0x10000 - 0x8000, which is 0x8000 again.
  const Row rows[] = {
      {"enable 1: filled", CpuSetup(filled, CpuSetup({{0x3D, 1}})), filled_image(true)},
      {"enable 3: filled, enabled (low bit)", CpuSetup(filled, CpuSetup({{0x3D, 3}})),
       filled_image(true)},
      {"enable 2: filled but not enabled", CpuSetup(filled, CpuSetup({{0x3D, 2}})),
       filled_image(false)},
      {"enable 0: nothing filled", CpuSetup(filled), Tuning().Hex()},
      {"enable 1 with veto: only TuningEnable, cleared",
       CpuSetup(filled, CpuSetup({{0x3D, 1}}, Peers({{"TuningVetoPpi", {{"veto", true}}}}))),
       Tuning().Hex()},
      {"enable 1, no veto PPI: filled",
       CpuSetup(filled, CpuSetup({{0x3D, 1}}, Peers({{"TuningVetoPpi", {{"present", false}}}}))),
       filled_image(true)},
      {"mode A 0, mode B 1 (low bits of 2 and 3)",
       CpuSetup({{0x3D, 1},
                 {0x3F, 2},
                 {0x40, 0x0102, 2},
                 {0x45, 0x0304, 2},
                 {0x48, 3},
                 {0x49, 0x0506, 2},
                 {0x4E, 0x0708, 2}}),
       Tuning().Put(0, 0x6, 4).Put(0x08, 0x0304, 2).Put(0x0E, 0x0506, 2).Hex()},
      {"offsets: sign 1 negates, 0 and 2 do not",
       CpuSetup({{0x3D, 1}, {0x42, 5, 2}, {0x44, 0}, {0x4B, 0x8000, 2}, {0x4D, 1}}),
       Tuning().Put(0, 0x4, 4).Put(0x04, 5, 2).Put(0x0C, 0x8000, 2).Hex()},
      {"offset 0 negated stays 0", CpuSetup({{0x3D, 1}, {0x42, 0, 2}, {0x44, 1}}),
       Tuning().Put(0, 0x4, 4).Hex()},
      {"field mask: 0xFFC0 keeps no bit", CpuSetup({{0x3D, 1}, {0x1210, 0xFFC0, 2}}),
       Tuning().Put(0, 0x4, 4).Hex()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row starts from a freshly created policy, so values filled by one row
    // cannot satisfy the next.
    UpdateFixture f(row.patch);
    EXPECT_EQ(f.Update(), EFI_SUCCESS);
    EXPECT_EQ(f.Tuning(), row.tuning);
  }
}

TEST(CpuSetupUpdate, VetoKeepsTheRestOfTheBlockAsItWas) {
  UpdateFixture f(
      CpuSetup({{0x3D, 1}, {0x3E, 0x11}, {0x3F, 1}}, Peers({{"TuningVetoPpi", {{"veto", true}}}})));
  // Sets all nine flag bits beforehand. In a zeroed block, clearing TuningEnable would look the
  // same as leaving it alone; here 0x1FF without bit 2 must become 0x1FB.
  f.policy->CpuTuningConfigPtr->TuningFlags = 0x1FF;
  f.policy->CpuTuningConfigPtr->ByteValueC = 0x55;
  EXPECT_EQ(f.Update(), EFI_SUCCESS);
  EXPECT_EQ(f.policy->CpuTuningConfigPtr->TuningFlags, 0x1FBu);  // only TuningEnable cleared
  EXPECT_EQ(f.policy->CpuTuningConfigPtr->ByteValueC, 0x55);
  // The option at 0x3E asks for 0x11, so a 0 here shows that the veto stopped the fill.
  EXPECT_EQ(f.policy->CpuTuningConfigPtr->ByteValueA, 0);
  EXPECT_EQ(f.CallsOf({"TuningVetoPpi.TuningVetoed"}),
            std::vector<std::string>{"TuningVetoPpi.TuningVetoed(TRUE)"});
}

// CPUID leaf 1 returns the processor signature in EAX. Its low four bits are the stepping, so
// 0x406E3 is stepping 3 of the signature the defaults list as 0x406E0.
Json Signature(uint32_t eax) {
  return {{"cpu", {{"cpuid", {{"leaf1", {{"eax", sim::Hex(eax)}}}}}}}};
}

TEST(CpuSetupUpdate, CpuConfigFlagsAndBit29OnEachSignature) {
  struct Row {
    const char* name;
    uint32_t eax;
    std::initializer_list<Option> options;
    // Worked from the defaults: on 0x406E0, 0x3000A5FD loses Bit8 and Bit28 to zero options and
    // keeps Bit29, giving 0x2000A4FD. In the last row 0x06 keeps its low two bits, 2, which at
    // Bit11 adds 0x1000, and 0x07 keeps 3, which at Bit20 adds 0x300000.
    uint32_t flags;
  };
  // Defaults: 0x3000A5FD on 0x406E0, 0x3010A5FD on 0x506E0. The five members the update sets
  // are Bit8, Bit11 (2 bits), Bit20 (2 bits), Bit28 and Bit29.
  const Row rows[] = {
      {"0x406E0, Bit29 option 1", 0x406E3, {{0x1A6, 1}}, 0x2000A4FD},
      {"0x506E0, Bit29 option 1: forced 0", 0x506E3, {{0x1A6, 1}}, 0x0000A4FD},
      {"0x406E0, all options 0", 0x406E3, {}, 0x0000A4FD},
      {"0x506E0, all options 0", 0x506E3, {}, 0x0000A4FD},
      {"0x406E0, every member from its option's low bits",
       0x406E3,
       {{0x171, 0xFF}, {0x229, 0x06}, {0x1A5, 0x07}, {0x94, 0x03}, {0x1A6, 0x03}},
       0x3030B5FD},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateFixture f(test::Merge(Signature(row.eax), CpuSetup(row.options)));
    // A non-zero start value proves that the update itself writes the 0 expected below.
    f.policy->CpuConfigPtr->CpuOptionQword = 0x1122334455667788ull;
    EXPECT_EQ(f.Update(), EFI_SUCCESS);
    EXPECT_EQ(sim::Hex(f.policy->CpuConfigPtr->CpuConfigFlags, 8), sim::Hex(row.flags, 8));
    EXPECT_EQ(f.policy->CpuConfigPtr->CpuOptionQword, 0u);
  }
}

TEST(CpuSetupUpdate, EcAccessFunctionIsCallableFromThePolicy) {
  UpdateFixture f;
  EXPECT_EQ(f.Update(), EFI_SUCCESS);
  const uint64_t field = f.policy->CpuConfigPtr->EcAccessFunction;
  // The field is 64 bits wide but its consumer takes a 32-bit address, so the test program must
  // have EcAccess below 4 GiB for this and the next check to hold together.
  EXPECT_EQ(field >> 32, 0u);
  EXPECT_EQ(field, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&EcAccess)));
  // The consumer's view: a 32-bit address of an EFIAPI function.
  auto access = reinterpret_cast<EC_ACCESS_FUNCTION>(static_cast<uintptr_t>(field));
  UINT8 context = 0, out = 0;
  // The command has to go first: 0xB0 makes the EC queue the answer that operation 3 then reads.
  // The context only has to be non-null here, as the last call shows.
  EXPECT_EQ(access(&context, 1, 0xB0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(access(&context, 3, 0, 0, &out), EFI_SUCCESS);
  EXPECT_EQ(out, 0x01);
  EXPECT_EQ(access(nullptr, 1, 0xB0, 0, nullptr), EFI_OUT_OF_RESOURCES);
}

TEST(CpuSetupUpdate, PowerMgmtOptions) {
  UpdateFixture f(CpuSetup({{0x14E, 0x42}, {0x223, 0x12345678, 4}, {0x227, 0x03}, {0x228, 0x02}}));
  f.policy->PowerMgmtConfigPtr->PowerMgmtFlags |= 1u << 18;  // replaced by the option's low bit
  EXPECT_EQ(f.Update(), EFI_SUCCESS);
  const PowerMgmtConfig* pm = f.policy->PowerMgmtConfigPtr;
  EXPECT_EQ(pm->PmByteOptionA, 0x42);
  EXPECT_EQ(pm->PmDwordOptionD, 0x12345678u);
  // Both options are cut to their low bit: 3 gives 1 in bit 17, and 2 gives 0 in bit 18 although
  // that bit was preset to 1.
  EXPECT_EQ((pm->PowerMgmtFlags >> 17) & 1u, 1u);
  EXPECT_EQ((pm->PowerMgmtFlags >> 18) & 1u, 0u);
}

// Overrides PolicyFeatureFlags in the CpuPolicyPpi peer. The tests below use 0x02, where bits 3
// and 5 are clear, and 0x28, where exactly those two are set.
Json Features(uint8_t flags) {
  return Peers({{"CpuPolicyPpi", {{"PolicyFeatureFlags", sim::Hex(flags)}}}});
}
// Four adjacent 4-byte options from 0x18F on. Each word repeats a single byte, so the expected hex
// string reads the same in either byte order, and a swapped or missing word stands out.
const std::initializer_list<Option> kSinitWords = {
    {0x18F, 0x11111111, 4}, {0x193, 0x22222222, 4}, {0x197, 0x33333333, 4}, {0x19B, 0x44444444, 4}};
Json SinitSvn(uint8_t value) { return test::SetByte("SinitSvnSetup", 0, value); }

TEST(CpuSetupUpdate, FeatureFlagsBits3And5ClearLeaveTableAndSinitWordsButReadTheSvn) {
  UpdateFixture f(test::Merge(Features(0x02), CpuSetup(kSinitWords, SinitSvn(0x07))));
  // Taken after CreateCpuPolicy, so the comparison covers the update alone and allows for defaults
  // already in the table.
  const std::string flash_before =
      sim::HexBytes(FlashProtectionConfigOf(f.policy), sizeof(FlashProtectionConfig));
  EXPECT_EQ(f.Update(), EFI_SUCCESS);
  EXPECT_EQ(sim::HexBytes(FlashProtectionConfigOf(f.policy), sizeof(FlashProtectionConfig)),
            flash_before);
  const SinitConfig* sinit = SinitConfigOf(f.policy);
  // The options hold non-zero words, so 16 zero bytes mean that the copy was skipped, not that
  // zeros were copied.
  EXPECT_EQ(sim::HexBytes(sinit->SinitWords, 16), std::string(32, '0'));
  EXPECT_EQ(sinit->SinitSvn, 0x07);
  // No descriptor read and no EC probe.
  EXPECT_TRUE(test::Accesses(*f.world, sim::AccessKind::kMmio, false, 0xE00FD010).empty());
  // The true argument selects writes. An EC probe would start with a command written to port 0x66,
  // so no such write means no probe.
  EXPECT_TRUE(test::Accesses(*f.world, sim::AccessKind::kIo, true, 0x66).empty());
}

TEST(CpuSetupUpdate, FeatureFlagsBits3And5SetCompleteTheTableAndCopyTheSinitWords) {
  UpdateFixture f(test::Merge(Features(0x28), CpuSetup(kSinitWords)));
  EXPECT_EQ(f.Update(), EFI_SUCCESS);
  EXPECT_EQ(FlashProtectionConfigOf(f.policy)->TableSize, 0xD0u);
  EXPECT_EQ(sim::HexBytes(SinitConfigOf(f.policy)->SinitWords, 16),
            "11111111222222223333333344444444");
}

TEST(CpuSetupUpdate, SinitSvn) {
  struct Row {
    const char* name;
    Json patch;
    uint8_t svn;
  };
  // Whatever makes the read fail, the SVN ends as 0 and the update still succeeds. The two-byte
  // variable carries 0x09 in its first byte so that a partly copied value would be noticed.
  const Row rows[] = {
      {"present", SinitSvn(0x05), 0x05},
      {"absent", {{"variables", {{"SinitSvnSetup", nullptr}}}}, 0},
      {"fails with EFI_DEVICE_ERROR",
       {{"variables", {{"SinitSvnSetup", {{"fail_status", "0x80000007"}}}}}},
       0},
      {"larger than one byte: EFI_BUFFER_TOO_SMALL",
       {{"variables", {{"SinitSvnSetup", {{"size", 2}, {"edits", {{"0x0", "0x09"}}}}}}}},
       0},
      {"no variable PPI", {{"foundation", {{"variable_ppi", false}}}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateFixture f(row.patch);
    // Differs from each expected value, so a failed read that merely left the field alone would
    // not pass as 0.
    SinitConfigOf(f.policy)->SinitSvn = 0xEE;
    EXPECT_EQ(f.Update(), EFI_SUCCESS);
    EXPECT_EQ(SinitConfigOf(f.policy)->SinitSvn, row.svn);
  }
}

TEST(CpuSetupUpdate, WithoutTheVariablePpiTheOptionsReadAsZero) {
  UpdateFixture f(Json{{"foundation", {{"variable_ppi", false}}}});
  EXPECT_EQ(f.Update(), EFI_SUCCESS);
  // The same value as in the rows with all options 0 above: a missing variable PPI clears the
  // option-driven flags instead of keeping their defaults.
  EXPECT_EQ(f.policy->CpuConfigPtr->CpuConfigFlags, 0x0000A4FDu);
  EXPECT_EQ(f.Tuning(), Tuning().Hex());
  EXPECT_TRUE(f.CallsOf({"GetVariable"}).empty());
}

// A PlatformInfoHob whose data stops before EcPresent (byte 9) counts as absent: nothing is
// updated, as without the HOB.
TEST(CpuSetupUpdate, PlatformInfoHobTooShortForEcPresentCountsAsAbsent) {
  // Byte 9 can be read only when the data holds at least 10 bytes, so 9 is the largest size
  // refused and 10 the smallest accepted.
  for (uint32_t size : {0u, 9u, 10u}) {
    SCOPED_TRACE(size);
    UpdateFixture f(test::Merge(Peers({{"PlatformInfoHob", {{"size", size}}}}),
                                CpuSetup({{0x3D, 1}, {0x14E, 0x33}})));
    const std::string before = f.Records();
    if (size < 10) {
      EXPECT_EQ(f.Update(), EFI_NOT_FOUND);
      EXPECT_EQ(f.Records(), before);
    } else {
      EXPECT_EQ(f.Update(), EFI_SUCCESS);
      EXPECT_NE(f.Records(), before);
    }
  }
}

TEST(FindGuidHob, FindsTheFirstMatchAndStopsOnAMalformedList) {
  // A well-formed list: the data of the first PlatformInfoHob, 0x18 bytes after its start.
  {
    auto world = test::Attach();
    const uint8_t second[16] = {0xAA};
    // Goes into the list behind the HOB that the default scenario already provides, with the same
    // GUID, so the search must stop at the first match to return the component's own data.
    world->foundation().AddGuidHob(PlatformInfoHobGuid, second, sizeof(second));
    // A non-null start value shows that the null after a failed search is written by FindGuidHob.
    // The pointer left by the successful search does the same job for the second lookup.
    void* data = reinterpret_cast<void*>(1);
    EXPECT_EQ(FindGuidHob(&PlatformInfoHobGuid, &data), EFI_SUCCESS);
    EXPECT_EQ(data, world->Get<sim::CpuSetupPeersComponent>()->platform_info());
    const EFI_GUID other = {0x12345678, 0, 0, {0}};
    EXPECT_EQ(FindGuidHob(&other, &data), EFI_NOT_FOUND);
    EXPECT_EQ(data, nullptr);
  }
  // A HOB of length 0, and one running past the end of the list, hide what follows.
  const Json no_hob = Peers({{"PlatformInfoHob", {{"present", false}}}});
  // Length 0 would keep a walk on the same HOB for ever, and 0x7FF8 would carry it beyond the
  // list, so both must end the search.
  for (uint16_t length : {0, 0x7FF8}) {
    SCOPED_TRACE(length);
    auto world = test::Attach(no_hob);
    // A bare HOB header: type 4, the GUID extension type, then the length low byte first, so
    // 0x7FF8 is stored as F8 7F. The remaining four bytes are zero.
    const uint8_t bad[8] = {0x04, 0x00, static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8)};
    world->foundation().AddRawHob(bad, sizeof(bad));
    const uint8_t info[16] = {};
    // A valid match placed behind the bad header. It would be found if the walk skipped the
    // malformed entry, which makes EFI_NOT_FOUND meaningful.
    world->foundation().AddGuidHob(PlatformInfoHobGuid, info, sizeof(info));
    void* data = reinterpret_cast<void*>(1);
    EXPECT_EQ(FindGuidHob(&PlatformInfoHobGuid, &data), EFI_NOT_FOUND);
    EXPECT_EQ(data, nullptr);
  }
}

}  // namespace

namespace {

TEST(CpuSetupUpdateReport, BootShowsTheUpdatedRecords) {
  // Boots the scenario instead of calling the update directly, so these values appear only if the
  // boot path runs the update itself. Mode 1 sends option 0x40 to ValueA1, and 5 with sign 1
  // becomes 0xFFFB.
  auto world = test::Boot(CpuSetup({{0x3D, 1},
                                    {0x3F, 1},
                                    {0x40, 0x0102, 2},
                                    {0x42, 5, 2},
                                    {0x44, 1},
                                    {0x1210, 0x15, 2},
                                    {0x18F, 0xA1B2C3D4, 4}},
                                   SinitSvn(0x03)));
  const Json report = sim::BuildReport(*world);
  const Json& tuning = report["records"]["CpuTuningConfig"]["fields"];
  EXPECT_EQ(tuning["TuningFlags.TuningEnable"], "0x1");
  EXPECT_EQ(tuning["TuningFlags.ModeA"], "0x1");
  EXPECT_EQ(tuning["TuningFlags.TuningField"], "0x15");
  EXPECT_EQ(tuning["OffsetA"], "0xFFFB");
  EXPECT_EQ(tuning["ValueA1"], "0x0102");
  const Json& sinit = report["records"]["SinitConfig"]["fields"];
  EXPECT_EQ(sinit["SinitWords[0]"], "0xA1B2C3D4");
  EXPECT_EQ(sinit["SinitSvn"], "0x03");
  // The report shows the stored address as a function name, so this also checks that the field
  // still points at EcAccess after a full boot.
  EXPECT_EQ(report["ec"]["EcAccessFunction"], "EcAccess");
}

}  // namespace
