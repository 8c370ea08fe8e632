// CPU identification, the CPU policy records and their defaults, the power-management update and
// the CpuSetup overrides, checked on the bytes the module leaves in the records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "module/core/SetupVariables.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "pi/HardwareAccess.h"
#include "sim/components/Components.h"
#include "sim/report/Report.h"
#include "sim/components/CpuPolicyPpi.h"
#include "sim/components/Cpu.h"
#include "tests/support/Harness.h"

namespace {

using sim::Json;

// Checks the CPU policy code by the bytes it leaves in its records, compared with images built at
// literal offsets, so a shifted field fails as surely as a wrong value. Board patches pick the
// processor, registers and setup bytes; PolicyFixture attaches such a board and creates the
// policy, and its derived fixtures run the update or the overrides on top, which need the records
// to exist. The update takes its setup images from memory through Options, while the overrides
// read the CpuSetup variable from the board. Later tests fail allocations one by one, then boot
// whole boards for the report.
Json CpuBoard(uint32_t eax, uint16_t host_bridge, uint16_t cores = 2) {
  return {{"cpu",
           {{"cpuid", {{"leaf1", {{"eax", sim::Hex(eax)}}}}},
            {"host_bridge_device_id", sim::Hex(host_bridge)},
            {"cores", cores}}}};
}

// Keys are register numbers in hex text and values are hex text too. A null value takes the
// register off the board, as the undefined-register test does.
Json Msrs(Json msrs) { return {{"cpu", {{"msrs", std::move(msrs)}}}}; }

// Reaches the policy PPI through the board and not through CreateCpuPolicy's output, so a test can
// inspect it after a failed creation that left the output untouched.
CpuPolicyPpi* PeerPolicy(const sim::World& world) {
  return reinterpret_cast<CpuPolicyPpi*>(world.Get<sim::PolicyPeersComponent>()->cpu_policy());
}

// A board attached for direct calls, with CreateCpuPolicy already run.
struct PolicyFixture {
  explicit PolicyFixture(const Json& patch = Json::object()) : world(test::Attach(patch)) {
    // Runs after the members' default initialisers, so `policy` is still null if creation fails
    // without storing a result. A test that uses the records must check `status` first.
    status = CreateCpuPolicy(&policy);
  }
  // Dereferences `policy`, so it may be called only once creation has succeeded.
  PowerMgmtConfig* pm() const { return policy->PowerMgmtConfigPtr; }
  // The records lie in this world's memory, so the fixture owns it for as long as the pointers are
  // in use.
  std::unique_ptr<sim::World> world;
  CpuPolicyPpi* policy = nullptr;
  EFI_STATUS status = EFI_UNSUPPORTED;
};

// An expected record image built at literal offsets.
struct Image {
  // Starts out all zero, so any byte a test does not set is an assertion that the record holds
  // zero there.
  explicit Image(size_t size) : bytes(size, 0) {}
  // Stores the low `width` bytes, least significant first: Put(0x20, 3100, 2) writes 1C 0C, since
  // 3100 is 0x0C1C. A write past the end throws through at() and so exposes a wrong offset.
  Image& Put(uint32_t offset, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }
  // Lays the values one after another, `width` bytes apart: six values of width 2 at 0x18 fill
  // 0x18..0x23.
  Image& Words(uint32_t offset, std::initializer_list<uint64_t> values, int width) {
    for (uint64_t v : values) {
      Put(offset, v, width);
      offset += width;
    }
    return *this;
  }
  // Copies the terminating zero as well, so a seven-letter text takes eight bytes. at() checks
  // just the first of them, so the caller must leave room for the rest.
  Image& Text(uint32_t offset, const char* text) {
    std::memcpy(&bytes.at(offset), text, std::strlen(text) + 1);
    return *this;
  }
  // A 64-bit pointer field: copies the actual address after checking it is set and 32-bit.
  Image& Pointer(uint32_t offset, const void* actual) {
    uint64_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(actual) + offset, 8);
    EXPECT_NE(value & 0xFFFFFFFF, 0u) << "pointer at " << sim::Hex(offset);
    EXPECT_EQ(value >> 32, 0u) << "pointer at " << sim::Hex(offset);
    // The address differs from run to run, so the actual value is copied in and always matches in
    // the byte comparison. The two checks above are what test the field.
    return Put(offset, value, 8);
  }
  // Gives text and not a vector, so a failed comparison prints both records in a readable form.
  // Bytes below yields the same form for an actual record.
  std::string Hex() const { return sim::HexBytes(bytes.data(), bytes.size()); }
  std::vector<uint8_t> bytes;
};

std::string Bytes(const void* record, size_t size) { return sim::HexBytes(record, size); }

// Setup images handed straight to UpdatePowerMgmtPolicy.
struct Options {
  // Both images are zeroed on creation, so a test names just the options it needs and the gates it
  // leaves out stay shut.
  Options() : cpu_setup(new CpuSetupImage{}), setup(new SetupImage{}) {}
  Options& U8(uint32_t offset, uint8_t v) { return Put(offset, v, 1); }
  Options& U16(uint32_t offset, uint16_t v) { return Put(offset, v, 2); }
  Options& U32(uint32_t offset, uint32_t v) { return Put(offset, v, 4); }
  // Consecutive 16-bit options, as in the ratio list at 0x121E where entry k lies at 0x121E + 2 *
  // k.
  Options& Words(uint32_t offset, std::initializer_list<uint16_t> values) {
    for (uint16_t v : values) {
      U16(offset, v);
      offset += 2;
    }
    return *this;
  }
  // Least significant byte first and with no range check, so offset + width must stay within the
  // image. It reaches CpuSetup alone; a test that needs a Setup byte writes `setup` directly.
  Options& Put(uint32_t offset, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
      cpu_setup->Bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  std::unique_ptr<CpuSetupImage> cpu_setup;
  std::unique_ptr<SetupImage> setup;
};

// CpuSetup edits as a scenario patch.
Json CpuSetup(std::initializer_list<std::pair<uint32_t, uint64_t>> bytes,
              std::initializer_list<std::pair<uint32_t, uint16_t>> words = {}) {
  // Builds one patch by merging single edits, one byte wide for the first list and two for the
  // second. ApplyCpuSetupOverrides reads the variable from the board, so its options must be given
  // this way and not through Options.
  Json patch = Json::object();
  for (const auto& [offset, value] : bytes)
    patch = test::Merge(patch, test::SetByte("CpuSetup", offset, value));
  for (const auto& [offset, value] : words)
    patch = test::Merge(patch, test::SetByte("CpuSetup", offset, value, 2));
  return patch;
}

// --- Identification and the voltage-regulator defaults.

struct SkuCase {
  // Inputs come first: the CPUID leaf 1 EAX value, the host bridge device id and the core count.
  // The class and the AC and DC load lines of the five domains are what the module must derive
  // from them.
  uint32_t eax;
  uint16_t host_bridge;
  uint16_t cores;
  uint8_t sku_class;
  std::array<uint16_t, 5> ac;
  std::array<uint16_t, 5> dc;
};

// Expected where no set of defaults matches the processor: the load lines stay zero, yet creation
// still succeeds.
constexpr std::array<uint16_t, 5> kNone = {0, 0, 0, 0, 0};

// In EAX the low digit is the stepping and the rest, less the processor type, is the signature:
// 0x406E3 is signature 0x406E0, stepping 3. The gap rows matter as much as the matches, since they
// show that a near miss falls back to zeros and not to a neighbouring set.
const SkuCase kSkuCases[] = {
    // 0x406E0, steppings 1 and 3, class 0 and class 2.
    {0x406E3, 0x1904, 2, 0, {1030, 240, 0, 310, 310}, {1030, 240, 0, 310, 310}},
    {0x406E1, 0x1904, 4, 0, {1030, 240, 0, 310, 310}, {1030, 240, 0, 310, 310}},
    {0x406E3, 0x190C, 2, 2, {1790, 590, 0, 570, 570}, {1400, 470, 0, 420, 420}},
    {0x406E1, 0x1924, 2, 2, {1790, 590, 0, 570, 570}, {1400, 470, 0, 420, 420}},
    // 0x406E0, steppings 2 and 4: one set whatever the class, class 4 included.
    {0x406E2, 0x1904, 2, 0, {1030, 240, 0, 600, 200}, {1030, 240, 0, 600, 200}},
    {0x406E4, 0x1924, 2, 2, {1030, 240, 0, 600, 200}, {1030, 240, 0, 600, 200}},
    {0x406E2, 0x1900, 2, 4, {1030, 240, 0, 600, 200}, {1030, 240, 0, 600, 200}},
    // 0x406E0 gaps: stepping 0, stepping 5, class 4 on stepping 3.
    {0x406E0, 0x1904, 2, 0, kNone, kNone},
    {0x406E5, 0x190C, 2, 2, kNone, kNone},
    {0x406E3, 0x1900, 2, 4, kNone, kNone},
    // The processor-type field does not change the signature.
    {0x436E3, 0x1904, 2, 0, {1030, 240, 0, 310, 310}, {1030, 240, 0, 310, 310}},
    // 0x506E0, class 1 by core count.
    {0x506E3, 0x190F, 2, 1, {0, 230, 0, 310, 310}, {0, 230, 0, 310, 310}},
    {0x506E0, 0x191F, 4, 1, {0, 210, 0, 310, 310}, {0, 210, 0, 310, 310}},
    {0x506E1, 0x190F, 3, 1, kNone, kNone},
    // 0x506E0, class 3.
    {0x506E3, 0x1900, 2, 3, {1000, 180, 0, 270, 270}, {1000, 180, 0, 270, 270}},
    {0x506E0, 0x1918, 4, 3, {1000, 180, 0, 270, 270}, {1000, 180, 0, 270, 270}},
    {0x506E2, 0x1910, 2, 3, {600, 160, 0, 600, 140}, {600, 160, 0, 600, 140}},
    {0x506E4, 0x1908, 2, 3, {600, 160, 0, 600, 140}, {600, 160, 0, 600, 140}},
    // 0x506E0 gaps: class 1 on stepping 2, stepping 5, a 0x406E0 host bridge.
    {0x506E2, 0x190F, 2, 1, kNone, kNone},
    {0x506E5, 0x1900, 2, 3, kNone, kNone},
    {0x506E3, 0x1904, 2, 4, kNone, kNone},
    // Neither signature.
    {0x906E9, 0x1904, 2, 4, kNone, kNone},
};

TEST(CpuIdentity, SkuClassAndLoadLines) {
  for (const SkuCase& c : kSkuCases) {
    SCOPED_TRACE(sim::Hex(c.eax) + " / " + sim::Hex(c.host_bridge) + " / cores " +
                 std::to_string(c.cores));
    // Bits 31..16 of MSR 0x35 are the core count; the thread count below must not matter.
    Json patch = CpuBoard(c.eax, c.host_bridge);
    // The board refuses a core count given both as `cores` and through MSR 0x35, so the count from
    // CpuBoard is removed before the register is set.
    patch["cpu"].erase("cores");
    // Four cores give 0x400FF: the count in the upper half and 255 threads in the lower. Code that
    // took the wrong half would pick no set for the rows chosen by core count.
    patch["cpu"]["msrs"] = {{"0x35", sim::Hex((static_cast<uint64_t>(c.cores) << 16) | 0xFF)}};
    PolicyFixture f(patch);
    // The mask drops the stepping in bits 3..0 and bits 15..12, which hold the processor type.
    // 0x436E3 therefore gives 0x406E0, the same as 0x406E3.
    EXPECT_EQ(GetCpuSignature(), c.eax & 0x0FFF0FF0);
    EXPECT_EQ(GetCpuStepping(), c.eax & 0xF);
    EXPECT_EQ(GetCpuSkuClass(), c.sku_class);
    ASSERT_EQ(f.status, EFI_SUCCESS);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(f.pm()->VrAcLoadLine[i], c.ac[i]) << "domain " << i;
      EXPECT_EQ(f.pm()->VrDcLoadLine[i], c.dc[i]) << "domain " << i;
      // The enables are 1 for every row, gaps included, so they do not depend on a matching set of
      // load lines.
      EXPECT_EQ(f.pm()->VrDomainEnable[i], 1) << "domain " << i;
      EXPECT_EQ(f.pm()->VrDomainByteF[i], 1) << "domain " << i;
    }
  }
}

TEST(CpuIdentity, CpuidVersionInfoStoresThroughEachPointerGiven) {
  auto world = test::Attach(Json::parse(R"({"cpu": {"cpuid": {"leaf1":
      {"eax": "0x506E3", "ebx": "0x11", "ecx": "0x22", "edx": "0x33"}}}})"));
  UINT32 eax = 0, ebx = 0, edx = 0;
  // A null pointer means that register is not wanted. The call below passes four nulls and still
  // executes the instruction, which the access count of 2 confirms.
  EXPECT_EQ(CpuidVersionInfo(&eax, &ebx, nullptr, &edx), 1u);
  EXPECT_EQ(eax, 0x506E3u);
  EXPECT_EQ(ebx, 0x11u);
  EXPECT_EQ(edx, 0x33u);
  EXPECT_EQ(CpuidVersionInfo(nullptr, nullptr, nullptr, nullptr), 1u);
  const auto cpuid = test::Accesses(*world, sim::AccessKind::kCpuid, false);
  ASSERT_EQ(cpuid.size(), 1u);  // the two executions coalesce into one entry
  EXPECT_EQ(cpuid[0].address, 1u);
  EXPECT_EQ(cpuid[0].count, 2u);
}

TEST(CpuIdentity, HostBridgeIdIsReadAtE0000002) {
  auto world = test::Attach(CpuBoard(0x406E3, 0x190C));
  EXPECT_EQ(GetCpuSkuClass(), 2);
  // 0xE0000002 is offset 2, the device id, in the memory-mapped configuration space of bus 0,
  // device 0, function 0. Exactly one 16-bit read is expected, with no extra probe of the vendor
  // id.
  const auto reads = test::Accesses(*world, sim::AccessKind::kMmio, false, 0xE0000002);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].width, 2);
  EXPECT_EQ(reads[0].value, 0x190Cu);
}

// --- Default records.

// Every record of the tree for a 0x406E3 part on the built-in board's MSRs (MaxCoreFrequency 3100).
void ExpectDefaultRecords(const PolicyFixture& f, bool sku_class_2) {
  // A fatal failure here returns from this helper only, which is enough because the callers do
  // nothing after it.
  ASSERT_EQ(f.status, EFI_SUCCESS);
  const CpuPolicyPpi* p = f.policy;
  const CpuConfig* cpu = p->CpuConfigPtr;
  const PowerMgmtConfig* pm = p->PowerMgmtConfigPtr;

  // The record is compared whole, so padding and unnamed bytes must be zero as well. The pointer
  // at 0x18 leads to the frequency record checked next.
  Image cpu_config(32);
  cpu_config.Put(0x00, 0x3000A5FD, 4)
      .Put(0x04, 0x3F, 1)
      .Put(0x05, 0x55, 1)
      .Put(0x06, 0x10, 1)
      .Pointer(0x18, cpu);
  EXPECT_EQ(Bytes(cpu, 32), cpu_config.Hex());

  // Sized to the full record: the frequency at 0x20 is preceded by 32 bytes that must be zero.
  Image frequency(36);
  frequency.Put(0x20, 3100, 2).Put(0x22, 1, 1);
  EXPECT_EQ(Bytes(FrequencyConfigOf(cpu), 36), frequency.Hex());

  Image power(260);
  // Class 2 differs from class 0 in four places of this record: Bit17 of the flags (0x00028001
  // against 0x00008001), the byte at 0x10, the load lines and the value at 0x100.
  power.Put(0x00, sku_class_2 ? 0x00028001 : 0x00008001, 4)
      .Put(0x10, sku_class_2 ? 10 : 0, 1)
      .Put(0x12, 0x48, 1)
      .Words(0x18, {78, 118, 148, 250, 332, 1010}, 2)
      .Put(0x24, 1, 4)
      .Put(0x28, 0xFF, 4)
      .Words(0x2C, {2, 2, 2, 2, 2, 2}, 4)
      .Put(0x44, 4, 4)
      .Words(0xE4, {1, 1, 1, 1, 1}, 1)
      .Words(0xEE, {1, 1, 1, 1, 1}, 1)
      .Put(0x100, sku_class_2 ? 5000 : 0, 4);
  if (sku_class_2) {
    power.Words(0x8A, {1790, 590, 0, 570, 570}, 2).Words(0x94, {1400, 470, 0, 420, 420}, 2);
  } else {
    power.Words(0x8A, {1030, 240, 0, 310, 310}, 2).Words(0x94, {1030, 240, 0, 310, 310}, 2);
  }
  // The seven 64-bit pointers to the sub-records. The gap at 0x60 is left out of the list, so it
  // is expected to be zero.
  for (uint32_t offset : {0x48u, 0x50u, 0x58u, 0x68u, 0x70u, 0x78u, 0xF8u})
    power.Pointer(offset, pm);
  EXPECT_EQ(Bytes(pm, 260), power.Hex());

  // Memory order, least significant byte first: the flags value is 0x000453FF, which later tests
  // take as their starting point.
  EXPECT_EQ(Bytes(PowerFeatureFlagsOf(pm), 4), "ff530400");
  EXPECT_EQ(Bytes(RatioListConfigOf(pm), 88), Image(88).Hex());
  EXPECT_EQ(Bytes(PowerLimitConfigOf(pm), 24), Image(24).Put(0, 2, 4).Hex());
  EXPECT_EQ(Bytes(PowerControlFlagsOf(pm), 4), "01000000");
  EXPECT_EQ(Bytes(CustomPowerLevelConfigOf(pm), 28), Image(28).Hex());
  // 0x65 sets bits 0, 2, 5 and 6 of the first word; the other twelve bytes stay zero.
  EXPECT_EQ(Bytes(PowerOptionFlagsOf(pm), 16), Image(16).Put(0, 0x65, 4).Hex());
  EXPECT_EQ(Bytes(PowerAuxConfigOf(pm), 104), Image(104).Hex());

  const SecurityConfigSet* security = p->SecurityConfigSetPtr;
  ASSERT_NE(security, nullptr);
  ASSERT_NE(security->FlashProtection, nullptr);
  ASSERT_NE(security->Sinit, nullptr);
  Image flash(796);
  flash.Put(0x000, 2, 2)
      .Text(0x004, "SKYLAKE")
      .Put(0x018, 2, 2)
      .Put(0x024, 0x00850000, 4)
      .Put(0x02C, 0x808655AA, 4)
      .Put(0x030, 0xB0, 4)
      .Put(0x034, 2, 2)
      .Text(0x038, "SKYLAKE")
      .Put(0x0A8, 2, 4)
      .Put(0x0AC, 0x00850000, 4)
      .Put(0x0D8, 0x00580000, 4)
      .Put(0x0DC, 0x0058FFFF, 4)
      .Put(0x2FC, 1, 2);
  // SHA-256 of the 0xB0 default descriptor-table bytes at 0x30..0xDF.
  const uint8_t digest[32] = {0xA8, 0x71, 0x00, 0x68, 0xDF, 0x94, 0x65, 0x62, 0x62, 0x25, 0x9A,
                              0x83, 0x1C, 0x99, 0xAC, 0xF9, 0xCD, 0x59, 0x78, 0xF3, 0xA4, 0xB6,
                              0x07, 0xFC, 0x23, 0xCA, 0x33, 0x30, 0x6F, 0x4A, 0x55, 0x0E};
  // The digest covers the expected bytes placed at 0x30..0xDF above. A change to one of those
  // defaults needs a new digest as well, or the comparison fails at 0x2D8 too.
  std::memcpy(&flash.bytes[0x2D8], digest, 32);
  EXPECT_EQ(Bytes(security->FlashProtection, 796), flash.Hex());
  EXPECT_EQ(Bytes(security->Sinit, 20), Image(20).Hex());
  EXPECT_EQ(Bytes(p->CpuTuningConfigPtr, 20), Image(20).Hex());
}

TEST(CpuPolicyDefaults, SkuClass0RecordBytes) {
  // Host bridge 0x1904 puts this processor in class 0; the next test changes nothing but that id,
  // to 0x190C, to reach class 2.
  PolicyFixture f(CpuBoard(0x406E3, 0x1904));
  ExpectDefaultRecords(f, false);
}

TEST(CpuPolicyDefaults, SkuClass2RecordBytes) {
  PolicyFixture f(CpuBoard(0x406E3, 0x190C));
  ExpectDefaultRecords(f, true);
}

TEST(CpuPolicyDefaults, Signature506E0SetsBit20) {
  PolicyFixture f(CpuBoard(0x506E3, 0x1900));
  ASSERT_EQ(f.status, EFI_SUCCESS);
  // 0x3010A5FD is the usual default 0x3000A5FD with bit 20 added, so the signature alters that bit
  // and nothing else in the flags.
  EXPECT_EQ(f.policy->CpuConfigPtr->CpuConfigFlags, 0x3010A5FDu);
  EXPECT_EQ(f.pm()->PowerMgmtFlags, 0x00008001u);  // only class 2 sets Bit17
}

TEST(CpuPolicyDefaults, PpiBytesOutsideThePointersAreKept) {
  auto world = test::Attach();
  auto* ppi = reinterpret_cast<uint8_t*>(PeerPolicy(*world));
  ASSERT_NE(ppi, nullptr);
  for (int i = 0; i < 0x40; ++i) {
    // Fills the PPI with values that differ from byte to byte, so an overwrite or a shift shows.
    // Skipped are the flags byte at 0x04, whose installed value 0x2A is checked below, and the
    // four 32-bit pointers at 0x14..0x23 that creation sets.
    if (i != 0x04 && (i < 0x14 || i >= 0x24)) ppi[i] = static_cast<uint8_t>(0xC0 + i);
  }
  // Taken after the fill and before creation, so it holds the pattern together with the bytes the
  // installer left.
  const std::vector<uint8_t> before(ppi, ppi + 0x40);
  CpuPolicyPpi* policy = nullptr;
  ASSERT_EQ(CreateCpuPolicy(&policy), EFI_SUCCESS);
  EXPECT_EQ(policy, reinterpret_cast<CpuPolicyPpi*>(ppi));
  EXPECT_EQ(ppi[0x04], 0x2A);  // PolicyFeatureFlags as the installer left it
  // The two comparisons cover 0x00..0x13 and 0x24..0x3F, which is everything but the pointers.
  // Those need only be set, because their values depend on the pool.
  EXPECT_EQ(sim::HexBytes(ppi, 0x14), sim::HexBytes(before.data(), 0x14));
  EXPECT_EQ(sim::HexBytes(ppi + 0x24, 0x1C), sim::HexBytes(before.data() + 0x24, 0x1C));
  for (uint32_t offset : {0x14u, 0x18u, 0x1Cu, 0x20u}) {
    uint32_t pointer = 0;
    std::memcpy(&pointer, ppi + offset, 4);
    EXPECT_NE(pointer, 0u) << sim::Hex(offset);
  }
}

struct FrequencyCase {
  // The values of MSRs 0xCE, 0x194 and 0x1AD, in that order.
  uint64_t platform_info;
  uint64_t flex_ratio;
  uint64_t turbo_ratio;
  uint16_t expected;
  // False when the result must come from MSR 0xCE alone; the test then expects no read of 0x194 at
  // all.
  bool reads_turbo_msrs;
};

TEST(CpuPolicyDefaults, MaxCoreFrequency) {
  // With bit 28 of MSR 0xCE set, the result is 100 times the low byte of 0x1AD plus the bins in
  // bits 19..17 of 0x194: 33 + 2 = 35 gives 3500. Seven bins give 8300 regardless of the ratio.
  // With bit 28 clear, bits 15..8 of 0xCE count alone: 0x1C is 28, giving 2800. The largest sum,
  // 255 + 6 = 261, gives 26100 and still fits the 16-bit field.
  const FrequencyCase cases[] = {
      {0x10000000, 0x0, 0x21, 3300, true},        // turbo ratio 33, no bins
      {0x10000000, 0x2 << 17, 0x21, 3500, true},  // two bins
      {0x10000000, 0x7 << 17, 0xFF, 8300, true},  // seven bins: fixed, whatever the ratio
      {0x10000000, 0x7 << 17 | 0xFFFF, 0x21, 8300, true},
      {0x00001C00, 0x7 << 17, 0x21, 2800, false},        // bit 28 clear: non-turbo ratio 28
      {0xFFFFFFFFEFFFFF00ull, 0x0, 0x21, 25500, false},  // only bits 15..8 count
      {0x10001C00, 0x6 << 17, 0xFF, 26100, true},        // the largest sum fits 16 bits
  };
  for (const FrequencyCase& c : cases) {
    SCOPED_TRACE(sim::Hex(c.platform_info) + " " + sim::Hex(c.flex_ratio) + " " +
                 sim::Hex(c.turbo_ratio));
    PolicyFixture f(Msrs({{"0xCE", sim::Hex(c.platform_info)},
                          {"0x194", sim::Hex(c.flex_ratio)},
                          {"0x1AD", sim::Hex(c.turbo_ratio)}}));
    ASSERT_EQ(f.status, EFI_SUCCESS);
    EXPECT_EQ(FrequencyConfigOf(f.policy->CpuConfigPtr)->MaxCoreFrequency, c.expected);
    EXPECT_EQ(test::Accesses(*f.world, sim::AccessKind::kMsr, false, 0x194).empty(),
              !c.reads_turbo_msrs);
  }
}

TEST(CpuPolicyFaults, NoCpuPolicyPpi) {
  auto world = test::Attach({{"peers", {{"CpuPolicyPpi", {{"present", false}}}}}});
  // A recognisable value, so the check below shows that a failed creation does not write its
  // output.
  CpuPolicyPpi* policy = reinterpret_cast<CpuPolicyPpi*>(0x1234);
  EXPECT_EQ(CreateCpuPolicy(&policy), EFI_UNSUPPORTED);
  EXPECT_EQ(policy, reinterpret_cast<CpuPolicyPpi*>(0x1234));
  // No allocation may even be asked for: the PPI is looked up first, so a board without one costs
  // no pool. The loop below also rules out a request that was refused.
  EXPECT_TRUE(world->foundation().allocations().empty());
  for (const std::string& call : test::Calls(*world))
    EXPECT_EQ(call.rfind("AllocatePool", 0), std::string::npos) << call;
}

// CreateCpuPolicy allocates, in order: the six top-level records (1..6), CpuFrequencyConfig (7),
// then the seven power-management sub-records (8..14).
TEST(CpuPolicyFaults, EachAllocationFailingInTurn) {
  // The last round, 15, is one past the final allocation. Creation must succeed there, which
  // proves that the sequence has exactly fourteen.
  for (uint32_t n = 1; n <= 15; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    auto world = test::Attach();
    world->foundation().FailAllocation(n);
    const CpuPolicyPpi* ppi = PeerPolicy(*world);
    CpuPolicyPpi* policy = reinterpret_cast<CpuPolicyPpi*>(0x1234);
    const EFI_STATUS status = CreateCpuPolicy(&policy);
    if (n == 15) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(policy, ppi);
      continue;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(policy, reinterpret_cast<CpuPolicyPpi*>(0x1234));  // output untouched
    // The six top-level records are attached together or not at all. Even when five were allocated
    // and the sixth failed, the PPI must not point at any of them.
    if (n <= 6) {
      EXPECT_EQ(ppi->CpuConfigPtr, nullptr);
      EXPECT_EQ(ppi->PowerMgmtConfigPtr, nullptr);
      EXPECT_EQ(ppi->SecurityConfigSetPtr, nullptr);
      EXPECT_EQ(ppi->CpuTuningConfigPtr, nullptr);
      EXPECT_EQ(world->foundation().allocations().size(), n - 1);  // nothing asked for after it
      continue;
    }
    // The top-level records stay attached; CpuConfig carries its defaults.
    ASSERT_NE(ppi->CpuConfigPtr, nullptr);
    ASSERT_NE(ppi->PowerMgmtConfigPtr, nullptr);
    ASSERT_NE(ppi->SecurityConfigSetPtr, nullptr);
    EXPECT_NE(ppi->SecurityConfigSetPtr->Sinit, nullptr);
    EXPECT_EQ(ppi->CpuConfigPtr->CpuConfigFlags, 0x3000A5FDu);
    const FlashProtectionConfig* flash = ppi->SecurityConfigSetPtr->FlashProtection;
    // The frequency record is asked for after the top-level ones are attached, and its failure
    // ends construction at once. The allocation list therefore still holds six, with no sub-record
    // requested.
    if (n == 7) {
      EXPECT_EQ(ppi->CpuConfigPtr->FrequencyConfig, 0u);
      EXPECT_EQ(flash->TableSize, 0u);  // construction stopped before the flash defaults
      EXPECT_EQ(world->foundation().allocations().size(), 6u);
      continue;
    }
    EXPECT_NE(FrequencyConfigOf(ppi->CpuConfigPtr), nullptr);
    EXPECT_EQ(flash->TableSize, 0xB0u);
    const PowerMgmtConfig* pm = ppi->PowerMgmtConfigPtr;
    // Listed in allocation order, so allocation n matches index n - 8: when the tenth fails, index
    // 2, PowerLimits, is the null one.
    const UINT64 fields[7] = {pm->FeatureFlags, pm->RatioList,   pm->PowerLimits, pm->ControlFlags,
                              pm->CustomLevels, pm->OptionFlags, pm->AuxConfig};
    for (uint32_t k = 0; k < 7; ++k) {
      // All seven are asked for; only the failed one is missing.
      EXPECT_EQ(fields[k] == 0, k == n - 8) << "sub-record " << k;
    }
    // Thirteen succeeded out of fourteen requested, so a failed sub-record does not stop the
    // requests for those after it.
    EXPECT_EQ(world->foundation().allocations().size(), 13u);
    EXPECT_EQ(pm->PmDwordOptionC, 0u);  // the defaults after the sub-records were not set
    EXPECT_EQ(pm->VrDomainEnable[0], 0);
  }
}

// The update operations, handed a policy whose construction ran out of pool before a record they
// write was attached, leave the policy alone rather than follow the unset pointer field.
// Allocation 7 is CpuFrequencyConfig (no sub-record of PowerMgmtConfig exists yet); 8..13 are
// PowerFeatureFlags, RatioListConfig, PowerLimitConfig, PowerControlFlags,
// CustomPowerLevelConfig and PowerOptionFlags.
TEST(CpuPolicyFaults, UpdatesLeaveAnIncompletePolicyAlone) {
  const struct {
    const char* operation;
    // The allocations whose records the operation writes. The two lists differ: the update does
    // not need allocation 13, and the overrides do not need 9, 10 or 12.
    std::vector<uint32_t> failures;
  } cases[] = {{"UpdatePowerMgmtPolicy", {7, 8, 9, 10, 11, 12}},
               {"ApplyCpuSetupOverrides", {7, 8, 11, 13}}};
  for (const auto& c : cases) {
    for (uint32_t n : c.failures) {
      SCOPED_TRACE(std::string(c.operation) + ", allocation " + std::to_string(n) + " fails");
      // Nonzero options on purpose: had the overrides gone ahead, they would have changed bytes of
      // the records compared below.
      auto world = test::Attach(CpuSetup({{0xCF, 0x12}, {0xDA, 1}, {0xD9, 3}}));
      world->foundation().FailAllocation(n);
      CpuPolicyPpi* policy = nullptr;
      EXPECT_EQ(CreateCpuPolicy(&policy), EFI_OUT_OF_RESOURCES);
      CpuPolicyPpi* ppi = PeerPolicy(*world);
      // Taken after the failed creation, so the comparison is with the half-built state and not
      // with finished defaults.
      const std::string cpu_before = sim::HexBytes(ppi->CpuConfigPtr, sizeof(CpuConfig));
      const std::string pm_before = sim::HexBytes(ppi->PowerMgmtConfigPtr, sizeof(PowerMgmtConfig));
      if (std::string(c.operation) == "UpdatePowerMgmtPolicy") {
        Options o;
        o.U8(0xD9, 3).U8(0x1AB, 1);
        // The operation reports success although it did nothing, so a caller cannot learn from the
        // status that the policy was incomplete.
        EXPECT_EQ(UpdatePowerMgmtPolicy(ppi, o.cpu_setup.get(), o.setup.get()), EFI_SUCCESS);
      } else {
        EXPECT_EQ(ApplyCpuSetupOverrides(ppi), EFI_SUCCESS);
      }
      EXPECT_EQ(sim::HexBytes(ppi->CpuConfigPtr, sizeof(CpuConfig)), cpu_before);
      EXPECT_EQ(sim::HexBytes(ppi->PowerMgmtConfigPtr, sizeof(PowerMgmtConfig)), pm_before);
    }
  }
}

// A whole boot with each allocation of the construction failing: the rest of the sequence runs,
// nothing takes the incomplete policy, and the report decodes what is attached.
TEST(CpuPolicyFaults, BootGoesOnAfterEachAllocationFailure) {
  for (uint32_t n = 1; n <= 14; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    auto world = test::Boot({{"foundation", {{"fail_allocation", {n}}}}});
    EXPECT_EQ(world->result().entry_status, EFI_SUCCESS);
    const Json report = sim::BuildReport(*world);
    EXPECT_EQ(report["guest_errors"].size(), 0u);
    // CpuConfig is attached once the six top-level allocations succeed, hence from n = 7 on.
    // PowerFeatureFlags is allocation 8, so it is present only when the failure comes later, from
    // n = 9 on.
    EXPECT_EQ(report["records"].contains("CpuConfig"), n >= 7);
    EXPECT_EQ(report["records"].contains("PowerFeatureFlags"), n >= 9);
    // An incomplete policy must not be published, so the report may not list the CPU policy PPI
    // for any failure.
    for (const Json& ppi : report["ppis"]) EXPECT_NE(ppi["name"], "CpuPolicyPpi");
  }
}

// --- UpdatePowerMgmtPolicy.

struct PowerMgmtFixture : PolicyFixture {
  explicit PowerMgmtFixture(const Json& patch = Json::object()) : PolicyFixture(patch) {}
  // May be called more than once on a fixture. The records then keep what the earlier update
  // wrote, which the ratio list test uses to find entries left alone.
  void Update(const Options& o) {
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(UpdatePowerMgmtPolicy(policy, o.cpu_setup.get(), o.setup.get()), EFI_SUCCESS);
  }
  PowerLimitConfig* limits() const { return PowerLimitConfigOf(pm()); }
  CustomPowerLevelConfig* levels() const { return CustomPowerLevelConfigOf(pm()); }
  RatioListConfig* ratios() const { return RatioListConfigOf(pm()); }
  UINT32 features() const { return PowerFeatureFlagsOf(pm())->Flags; }
};

TEST(PowerMgmtUpdate, PowerValuesAreDividedBy125AndWrap) {
  // The option is divided by 125, rounding down, and cut to 16 bits. 999 gives 7; 8191999 gives
  // 65535, the largest that fits; 8192000 gives 65536, which wraps to 0. 0xFFFFFFFF gives
  // 34359738, whose low 16 bits are 0x49BA.
  const struct {
    uint32_t option;
    uint16_t expected;
  } cases[] = {{999, 7},     {15000, 120}, {8191999, 65535},
               {8192000, 0}, {8192125, 1}, {0xFFFFFFFF, 0x49BA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    PowerMgmtFixture f;
    // One option value is sent through every power field at once, with the gates that guard them
    // opened. Levels lie 11 bytes apart, so 0x12B + 22 is the second power of level 2.
    f.Update(Options()
                 .U8(0xE1, 1)
                 .U32(0xDD, c.option)  // PowerLimit1, gated on
                 .U32(0xE4, c.option)  // PowerLimit2
                 .U8(0xE8, 1)
                 .U32(0xE9, c.option)  // PowerLimit3, gated on
                 .U8(0xF0, 1)
                 .U32(0xF1, c.option)  // PowerLimit4, gated on
                 .U32(0xF8, c.option)  // PowerLimit5
                 .U32(0xFE, c.option)  // PowerLimit6
                 .U8(0x124, 1)
                 .U32(0x127, c.option)
                 .U32(0x12B + 22, c.option));
    const PowerLimitConfig* l = f.limits();
    for (uint16_t v : {l->PowerLimit1, l->PowerLimit2, l->PowerLimit3, l->PowerLimit4,
                       l->PowerLimit5, l->PowerLimit6}) {
      EXPECT_EQ(v, c.expected);
    }
    EXPECT_EQ(f.levels()->Levels[0].LevelPowerA, c.expected);
    EXPECT_EQ(f.levels()->Levels[2].LevelPowerB, c.expected);
  }
}

TEST(PowerMgmtUpdate, GatedPowerLimitsKeepTheirValuesWhileShut) {
  Options o;
  // Values are set for every group while the gate bytes 0xE1, 0xE8 and 0xF0 stay zero. PowerLimit2
  // has no gate and takes 1250 / 125 = 10 either way.
  o.U32(0xDD, 8000)
      .U8(0xE2, 0x1C)  // PowerLimit1 and its parameter
      .U32(0xE9, 16000)
      .U8(0xED, 0x40)
      .U8(0xEE, 0xAB)
      .U8(0xEF, 0)  // PowerLimit3 group, Bit1 0
      .U32(0xF1, 24000)
      .U8(0xF5, 1)  // PowerLimit4 group
      .U32(0xE4, 1250);
  // Holds the options by reference, so the second call sees the gates opened in between. A new
  // fixture per call makes both results start from the defaults.
  auto limits_after = [&o] {
    PowerMgmtFixture f;
    f.Update(o);
    return sim::HexBytes(f.limits(), 24);
  };
  // Only PowerLimit2; Bit1 keeps its default 1.
  EXPECT_EQ(limits_after(), Image(24).Put(0x00, 0x2, 4).Put(0x06, 10, 2).Hex());

  o.U8(0xE1, 1).U8(0xE8, 2).U8(0xF0, 0xFF);  // any nonzero byte opens a gate
  // Open gates let the values through: 8000, 16000 and 24000 become 64, 128 and 192. In the flags,
  // 0xAB lands at bit 13 and the byte at 0xF5 sets Bit2, while the zero at 0xEF now clears Bit1,
  // which had kept its default of 1 behind the shut gate.
  EXPECT_EQ(limits_after(), Image(24)
                                .Put(0x00, (0xABu << 13) | 0x4, 4)
                                .Words(0x04, {64, 10, 128, 192}, 2)
                                .Put(0x10, 0x1C, 4)
                                .Put(0x14, 0x40, 4)
                                .Hex());
}

// The first three members are option bytes and the other four the fields expected from them. The
// two custom fields are two bits wide, at bits 1..2 and 3..4 of the level flags.
struct LimitBitCase {
  uint8_t bit3;
  uint8_t bit4;
  uint8_t veto;
  uint8_t expected_bit3;
  uint8_t expected_bit4;
  uint8_t expected_custom_bit1;
  uint8_t expected_custom_bit3;
};

TEST(PowerMgmtUpdate, Bit3ForcesBit4AndTheCustomLevelSelectors) {
  // Two tests are made on the Bit3 option: its low bit sets Bit3, but only the whole value 1
  // forces Bit4 to 0 and the selectors to 1 and 0. So 3 sets Bit3 and leaves the rest to their own
  // options, here 2 and 3.
  const LimitBitCase cases[] = {
      {1, 1, 0, 1, 0, 1, 0},                         // exactly 1: Bit4 0, selectors fixed
      {3, 1, 0, 1, 1, 2, 3},                         // 3 sets Bit3 but forces nothing
      {0, 1, 0, 0, 1, 2, 3}, {0, 1, 1, 0, 0, 2, 3},  // the Setup veto clears Bit4 alone
      {0, 1, 2, 0, 1, 2, 3},                         // only a veto of exactly 1 counts
      {2, 3, 0, 0, 1, 2, 3},                         // low bits of each option
  };
  for (const LimitBitCase& c : cases) {
    SCOPED_TRACE("bit3 " + std::to_string(c.bit3) + " bit4 " + std::to_string(c.bit4) + " veto " +
                 std::to_string(c.veto));
    PowerMgmtFixture f;
    Options o;
    // The custom levels must be enabled at 0x124, or the selector fields would stay zero and show
    // nothing. 0x126 feeds the field at bit 1 and 0x125 the one at bit 3.
    o.U8(0x10B, c.bit3).U8(0x10C, c.bit4).U8(0x124, 1).U8(0x125, 3).U8(0x126, 2);
    // The veto comes from the Setup image and not from CpuSetup, so it bypasses the Options
    // helpers.
    o.setup->Bytes[0x23E] = c.veto;
    f.Update(o);
    const UINT32 flags = f.limits()->PowerLimitFlags;
    EXPECT_EQ((flags >> 3) & 1, c.expected_bit3);
    EXPECT_EQ((flags >> 4) & 1, c.expected_bit4);
    const UINT32 custom = f.levels()->CustomLevelFlags;
    EXPECT_EQ(custom & 1, 1u);
    EXPECT_EQ((custom >> 1) & 3, c.expected_custom_bit1);
    EXPECT_EQ((custom >> 3) & 3, c.expected_custom_bit3);
  }
}

TEST(PowerMgmtUpdate, CustomLevelsFilledOnlyWhenEnableLowBitIsSet) {
  Options o;
  for (uint32_t i = 0; i < 3; ++i) {
    // A level takes 11 bytes of options: two 32-bit powers, then three single bytes. The three
    // levels start at 0x127, 0x132 and 0x13D.
    const uint32_t base = 0x127 + 11 * i;
    o.U32(base, 1000 * (i + 1)).U32(base + 4, 2000 * (i + 1));
    o.U8(base + 8, static_cast<uint8_t>(0x10 + i))
        .U8(base + 9, static_cast<uint8_t>(0xF0 + i))
        .U8(base + 10, 7);
  }
  o.U8(0x125, 1).U8(0x126, 2);

  auto levels_after = [&o] {
    PowerMgmtFixture f;
    f.Update(o);
    return sim::HexBytes(f.levels(), 28);
  };
  // Any nonzero value is not enough here, unlike the power-limit gates: 2 has a clear low bit, so
  // the whole record stays zero, selectors included.
  o.U8(0x124, 2);  // low bit 0
  EXPECT_EQ(levels_after(), Image(28).Hex());

  o.U8(0x124, 1);
  Image expected(28);
  // The enable in bit 0, then the selectors: 2 from 0x126 at bit 1 and 1 from 0x125 at bit 3.
  expected.Put(0, 0x1 | (2 << 1) | (1 << 3), 4);
  for (uint32_t i = 0; i < 3; ++i) {
    // Bit0 takes two bits of 7; Bit2 and Bit10 eight bits each.
    expected.Put(4 + 8 * i, 3 | ((0x10 + i) << 2) | ((0xF0 + i) << 10), 4)
        .Put(8 + 8 * i, 8 * (i + 1), 2)
        .Put(10 + 8 * i, 16 * (i + 1), 2);
  }
  EXPECT_EQ(levels_after(), expected.Hex());
}

TEST(PowerMgmtUpdate, RatioListIsRaisedToTheMinimumRatio) {
  // Bits 47..40 of MSR 0xCE hold the minimum ratio, here 8.
  const Json min_ratio_8 = Msrs({{"0xCE", "0x0000080010001900"}});
  {
    PowerMgmtFixture f(min_ratio_8);
    f.Update(Options().U8(0x14F, 3).Words(0x121E, {10, 11, 12}));
    // Read as little-endian words: first ratio 10, count 3, the CPU id 0x6E3, a zero word, then
    // the entries 10, 11 and 12. The minimum of 8 changes none of them.
    EXPECT_EQ(sim::HexBytes(f.ratios(), 14), "0a000300e30600000a000b000c00");
  }
  {
    PowerMgmtFixture f(min_ratio_8);
    // Every option lies under the minimum, so the three entries and the first ratio are all raised
    // to 8. The fourth word is past the count and stays zero.
    f.Update(Options().U8(0x14F, 3).Words(0x121E, {5, 6, 7}));
    EXPECT_EQ(f.ratios()->FirstRatio, 8);
    EXPECT_EQ(sim::HexBytes(f.ratios()->Ratios, 8), "0800080008000000");
  }
  {
    // A count of 0 writes no entry but still sets FirstRatio; entries past the count keep theirs.
    PowerMgmtFixture f(min_ratio_8);
    f.Update(Options().U8(0x14F, 3).Words(0x121E, {20, 21, 22}));
    // A second update with count 1 replaces entry 0 by 30 (0x1E) and leaves 21 and 22 from the
    // first update in place, so a reader must go by the count.
    f.Update(Options().U8(0x14F, 1).Words(0x121E, {30, 31, 32}));
    EXPECT_EQ(sim::HexBytes(f.ratios()->Ratios, 8), "1e00150016000000");
    f.Update(Options().U8(0x14F, 0).Words(0x121E, {4}));
    EXPECT_EQ(f.ratios()->FirstRatio, 8);
    EXPECT_EQ(f.ratios()->RatioCount, 0);
    EXPECT_EQ(sim::HexBytes(f.ratios()->Ratios, 8), "1e00150016000000");
  }
}

TEST(PowerMgmtUpdate, RatioCountAbove40IsClampedTo40) {
  // 40 is the last count taken as given, 41 the first to be clamped and 0xFF the largest the
  // option byte can hold.
  for (uint8_t count : {40, 41, 0xFF}) {
    SCOPED_TRACE(int{count});
    PowerMgmtFixture f;
    Options o;
    o.U8(0x14F, count);
    for (uint32_t k = 0; k < 40; ++k) o.U16(0x121E + 2 * k, static_cast<uint16_t>(100 + k));
    // The power-limit record is allocated right after the ratio list, so an entry written past the
    // 40th would land near it. Its own options are zero here and leave it at the defaults, so a
    // difference would point to an overrun.
    const std::string limits_before = sim::HexBytes(f.limits(), 24);
    f.Update(o);
    EXPECT_EQ(f.ratios()->RatioCount, 40);
    EXPECT_EQ(f.ratios()->Ratios[0], 100);
    EXPECT_EQ(f.ratios()->Ratios[39], 139);                   // the last option word, at 0x126C
    EXPECT_EQ(sim::HexBytes(f.limits(), 24), limits_before);  // the next pool record is intact
  }
}

TEST(PowerMgmtUpdate, CpuIdValueIsLeaf1Eax12Bits) {
  PowerMgmtFixture f(CpuBoard(0x506E1, 0x1900));
  f.Update(Options());
  // The low 12 bits of 0x506E1, stepping included.
  EXPECT_EQ(f.ratios()->CpuIdValue, 0x6E1u);
}

TEST(PowerMgmtUpdate, TurboRatioOptionsReplaceTheMsrOnlyFromTheNonTurboRatioUp) {
  // Maximum non-turbo ratio 25; MSR ratios 0x1F, 0x1E, 0x1D, 0x1C.
  PowerMgmtFixture f(Msrs({{"0xCE", "0x0000040010001900"}, {"0x1AD", "0x1C1D1E1F"}}));
  // An option counts from 25 upwards. 25 and 40 replace their register bytes and become 0x19 and
  // 0x28, while 24 and 0 are too low, so 0x1E and 0x1D stay. Byte 0 of the MSR belongs to entry 0.
  f.Update(Options().U8(0x17F, 25).U8(0x180, 24).U8(0x181, 0).U8(0x182, 40));
  EXPECT_EQ(sim::HexBytes(f.pm()->PmTurboRatio, 4), "191e1d28");
  // MSR 0xCE is read for the minimum ratio first and again for the non-turbo ratio.
  std::vector<uint64_t> msr_reads;
  // The list also holds the reads made while the policy was created, so just the last three, those
  // of the update, are compared.
  for (const auto& e : test::Accesses(*f.world, sim::AccessKind::kMsr, false))
    msr_reads.push_back(e.address);
  ASSERT_GE(msr_reads.size(), 3u);
  EXPECT_EQ(std::vector<uint64_t>(msr_reads.end() - 3, msr_reads.end()),
            (std::vector<uint64_t>{0xCE, 0x1AD, 0xCE}));
}

TEST(PowerMgmtUpdate, PerDomainCopyIsGatedByTheDomainEnable) {
  PowerMgmtFixture f;  // class 0 load lines 1030, 240, 0, 310, 310
  Options o;
  // Domain 0: enable 0, AC load line 500: only the load line changes.
  o.U8(0x1AB, 0).U16(0x1B0, 500).U16(0x20A, 0x1111).U8(0x1E2, 0x22).U8(0x219, 0x33);
  // Domain 1: enable 3, every field, zero load lines keep the defaults.
  o.U8(0x1AC, 3);
  // 16-bit options lie two bytes apart per domain and 8-bit ones one byte apart, so domain 1 is at
  // base + 2 or base + 1.
  o.U16(0x20A + 2, 0xA1).U16(0x1C4 + 2, 0xB1).U16(0x1CE + 2, 0xC1).U16(0x1D8 + 2, 0xD1);
  o.U16(0x1F6 + 2, 0xE1).U16(0x200 + 2, 0xF1);
  o.U8(0x1E2 + 1, 0x1A).U8(0x1E7 + 1, 0x1B).U8(0x1EC + 1, 0x1C).U8(0x1F1 + 1, 0x1D);
  o.U8(0x214 + 1, 0x1E).U8(0x219 + 1, 0x1F).U8(0x21E + 1, 0x10);
  // Domain 4: DC load line only.
  o.U16(0x1BA + 8, 777);
  f.Update(o);
  const PowerMgmtConfig* pm = f.pm();
  // Load lines ignore the enable: 500 is taken for domain 0 although its enable is 0. A zero
  // option means no change, so domain 1 keeps 240 despite its open enable.
  EXPECT_EQ(sim::HexBytes(pm->VrAcLoadLine, 10),
            Image(10).Words(0, {500, 240, 0, 310, 310}, 2).Hex());
  EXPECT_EQ(sim::HexBytes(pm->VrDcLoadLine, 10),
            Image(10).Words(0, {1030, 240, 0, 310, 777}, 2).Hex());
  // Domain 1 takes the option value 3 itself. A zero enable option does not switch a domain off;
  // it leaves the default of 1.
  EXPECT_EQ(sim::HexBytes(pm->VrDomainEnable, 5), "0103010101");
  EXPECT_EQ(sim::HexBytes(pm->VrDomainByteF, 5), "011f010101");  // domain 0 keeps its default 1
  const uint16_t words[6] = {pm->VrDomainWordA[1], pm->VrDomainWordB[1], pm->VrDomainWordC[1],
                             pm->VrDomainWordD[1], pm->VrDomainWordE[1], pm->VrDomainWordF[1]};
  EXPECT_EQ(std::vector<uint16_t>(words, words + 6),
            (std::vector<uint16_t>{0xA1, 0xB1, 0xC1, 0xD1, 0xE1, 0xF1}));
  // ByteF is missing from this list because its five values are checked together above.
  const uint8_t bytes[6] = {pm->VrDomainByteA[1], pm->VrDomainByteB[1], pm->VrDomainByteC[1],
                            pm->VrDomainByteD[1], pm->VrDomainByteE[1], pm->VrDomainByteG[1]};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6),
            (std::vector<uint8_t>{0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x10}));
  // Domain 0 was given 0x1111 and 0x22 for these fields, so zeros show that its shut enable held
  // them back.
  EXPECT_EQ(pm->VrDomainWordA[0], 0);
  EXPECT_EQ(pm->VrDomainByteA[0], 0);
}

TEST(PowerMgmtUpdate, FlagMembersTakeTheLowBitsOfTheirOptions) {
  PowerMgmtFixture f;
  // Planted after creation, so the 0x48 expected below shows that the update writes this byte and
  // does not merely leave the default.
  f.pm()->PmByteOptionB = 0x11;
  Options o;
  o.U8(0xD9, 0xFE)      // PowerMgmtFlags.Bit0: 2
      .U8(0x110, 0x02)  // Bit15: 2
      .U8(0x1212, 1)
      .U8(0x1213, 0)
      .U8(0x1214, 3)
      .U8(0x1215, 2)
      .U8(0x1216, 0xFD)  // Bit19..Bit25
      .U8(0xE3, 0)
      .U8(0xD8, 2)
      .U8(0xF7, 1)
      .U8(0xFD, 3)
      .U8(0x22E, 0)  // PowerFeatureFlags
      .U8(0x10A, 0xC3)
      .U8(0xFC, 0x5A)
      .U8(0xF6, 1)   // PowerLimitFlags Bit5, Bit21, Bit0
      .U8(0x183, 1)  // PowerControlFlags.Bit1
      .U8(0x1A7, 0x77)
      .U8(0x1A8, 0x88)
      .U16(0x1A9, 0xBEEF);
  f.Update(o);
  // The fields take the low bits of their bytes: 0xFE gives 2 at bit 0 and 0xFD gives 1 at bit 25.
  // The default 0x00008001 is fully replaced, since both fields that made it up now hold 2.
  EXPECT_EQ(f.pm()->PowerMgmtFlags,
            0x2u | (2u << 15) | (1u << 19) | (3u << 21) | (2u << 23) | (1u << 25));
  // Default 0x453FF with Bit6 cleared, Bit14 = 2, Bit16 and Bit17 set, Bit18 cleared.
  EXPECT_EQ(f.features(),
            (0x453FFu & ~(1u << 6) & ~(3u << 14) & ~(1u << 18)) | (2u << 14) | (3u << 16));
  // The 0x2 is the default of Bit1, kept because the gate at 0xE8 is shut here; 0xC3 and 0x5A
  // enter whole at bits 5 and 21.
  EXPECT_EQ(f.limits()->PowerLimitFlags, 0x1u | 0x2u | (0xC3u << 5) | (0x5Au << 21));
  EXPECT_EQ(PowerControlFlagsOf(f.pm())->Flags, 0x3u);
  EXPECT_EQ(f.pm()->PmByteOptionB, 0x48);
  EXPECT_EQ(f.pm()->PmByteOptionC, 0x77);
  EXPECT_EQ(f.pm()->PmByteOptionD, 0x88);
  EXPECT_EQ(f.pm()->PmWordOption, 0xBEEF);
}

// --- ApplyCpuSetupOverrides.

struct OverridesFixture : PolicyFixture {
  explicit OverridesFixture(const Json& patch) : PolicyFixture(patch) {
    // Non-fatal checks, because the fatal ones return a value-less return and cannot be used in a
    // constructor.
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(ApplyCpuSetupOverrides(policy), EFI_SUCCESS);
  }
  UINT32 features() const { return PowerFeatureFlagsOf(pm())->Flags; }
};

// Gated options, all nonzero.
const std::initializer_list<std::pair<uint32_t, uint64_t>> kGatedBytes = {
    {0xDB, 0},  {0x104, 7}, {0x105, 4}, {0x106, 1}, {0x107, 1}, {0x111, 0x33},
    {0x112, 5}, {0x113, 6}, {0x114, 7}, {0x115, 8}, {0x116, 9}, {0x117, 10}};

TEST(CpuSetupOverrides, GateShutKeepsTheGatedDefaults) {
  for (uint8_t gate : {0, 2}) {  // 2: the low bit is 0
    SCOPED_TRACE(int{gate});
    Json patch = CpuSetup(kGatedBytes, {{0x118, 1}, {0x122, 6}});
    // Merged over the gated options, so the same values are used with the gate shut here and with
    // the gate open in the next test.
    patch = test::Merge(patch, CpuSetup({{0xDA, gate}, {0xD7, 0}}));
    OverridesFixture f(patch);
    // Bit0, Bit1, Bit5, Bit7, Bit12 cleared by their options; bits 2..4 = 1, 1, 1, bits 8..9 = 3,
    // bits 10..11 = 0.
    EXPECT_EQ(f.features(), 0x000453FFu & ~(0x3u | (1u << 5) | (1u << 7) | (1u << 12)));
    // The six words were given at least two nonzero options, 1 and 6, and must still show their
    // defaults.
    EXPECT_EQ(sim::HexBytes(f.pm()->PmWordTable, 12),
              Image(12).Words(0, {78, 118, 148, 250, 332, 1010}, 2).Hex());
    EXPECT_EQ(f.pm()->PmDwordOptionB, 0xFFu);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(f.pm()->PmDwordSetA[i], 2u);
      EXPECT_EQ(f.pm()->PmDwordSetB[i], 2u);
    }
  }
}

TEST(CpuSetupOverrides, GateOpenAppliesTheGroup) {
  Json patch =
      CpuSetup(kGatedBytes,
               {{0x118, 0x101}, {0x11A, 2}, {0x11C, 3}, {0x11E, 4}, {0x120, 5}, {0x122, 0xFFFF}});
  patch = test::Merge(patch, CpuSetup({{0xDA, 1}, {0xD7, 1}}));
  OverridesFixture f(patch);
  // Bit0 and Bit1 set, Bit5, Bit7, Bit12 cleared; gated: Bit2 0, Bit3 clamped to 3, Bit8 4 -> 0,
  // Bit10 and Bit11 set.
  const UINT32 expected =
      (0x000453FFu & ~((1u << 2) | (3u << 8) | (1u << 5) | (1u << 7) | (1u << 12))) | (3u << 3) |
      (1u << 10) | (1u << 11);
  // Bit3 was asked to be 7 and Bit8 to be 4. Both are out of range, but one goes to its maximum 3
  // and the other to 0; the clamp test below walks through that difference.
  EXPECT_EQ(f.features(), expected);
  EXPECT_EQ(sim::HexBytes(f.pm()->PmWordTable, 12),
            Image(12).Words(0, {0x101, 2, 3, 4, 5, 0xFFFF}, 2).Hex());
  EXPECT_EQ(f.pm()->PmDwordOptionB, 0x33u);
  // The 24 bytes run through PmDwordSetA into PmDwordSetB: options 0x112..0x114 fill the first set
  // and 0x115..0x117 the second, each byte widened to 32 bits.
  EXPECT_EQ(sim::HexBytes(f.pm()->PmDwordSetA, 24),
            Image(24).Words(0, {5, 6, 7, 8, 9, 10}, 4).Hex());
}

TEST(CpuSetupOverrides, GatedClamps) {
  const struct {
    uint8_t option;
    uint32_t bit3;
    uint32_t bit8;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 3, 0}, {7, 3, 0}, {0xFF, 3, 0}};
  // Both fields are two bits wide and follow the option up to 3. Above that the one at bit 3 stays
  // at 3, while the one at bit 8 falls back to 0, so 4 gives 3 and 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.option});
    OverridesFixture f(CpuSetup({{0xDA, 1}, {0x104, c.option}, {0x105, c.option}}));
    EXPECT_EQ((f.features() >> 3) & 3, c.bit3);
    EXPECT_EQ((f.features() >> 8) & 3, c.bit8);
  }
}

TEST(CpuSetupOverrides, UngatedOptions) {
  // The gate at 0xDA is not set, so what changes below comes from options that do not need it.
  OverridesFixture f(
      CpuSetup({{0xCF, 0x12}, {0x1A2, 0x34}, {0x10F, 0xFF}, {0xD4, 5},  {0x19F, 3}, {0x1A0, 2},
                {0xD1, 1},    {0xD3, 0},     {0x170, 0},    {0x184, 1}, {0x1A1, 1}, {0x1A3, 3},
                {0xD6, 1},    {0x10E, 1},    {0x109, 0},    {0x14C, 1}, {0x149, 0}, {0x148, 1},
                {0x14D, 1},   {0xD5A, 0},    {0x108, 1}}));
  const CpuConfig* cpu = f.policy->CpuConfigPtr;
  EXPECT_EQ(cpu->CpuOptionA, 0x12);
  // No option replaces this byte; 0x55 is the default from creation.
  EXPECT_EQ(cpu->CpuOptionB, 0x55);
  EXPECT_EQ(cpu->CpuOptionC, 0x34);
  EXPECT_EQ(f.pm()->PmDwordOptionC, 0xFFu);
  // Options left 0 clear Bit3..Bit7, Bit10; Bit1, Bit9, Bit22..Bit24 set; Bit17 = 5, Bit13 = 3,
  // Bit15 = 2; Bit8, Bit28, Bit29 untouched.
  const UINT32 flags = cpu->CpuConfigFlags;
  // Built from nothing and not from the default flags, so bits the overrides must clear are
  // checked too. The 5 at bit 17 sets bits 17 and 19, and the 2 at bit 15 sets bit 16.
  EXPECT_EQ(flags, (1u << 1) | (1u << 8) | (1u << 9) | (3u << 13) | (2u << 15) | (5u << 17) |
                       (1u << 22) | (1u << 23) | (1u << 24) | (1u << 28) | (1u << 29));
  EXPECT_EQ(f.pm()->PowerMgmtFlags, 0x00008001u | (1u << 2));
  EXPECT_EQ(PowerControlFlagsOf(f.pm())->Flags, 0x4u);
  // The default was 0x65, so bits 0, 2 and 5 were cleared by options left at zero, bits 1 and 4
  // were set, and bit 6 is still set.
  EXPECT_EQ(PowerOptionFlagsOf(f.pm())->PowerOptionWord, 0x52u);  // Bit1, Bit4, Bit6
}

TEST(CpuSetupOverrides, UnreadableCpuSetupReadsAsZero) {
  // A null value takes the variable off the board. The overrides then apply zeros and still report
  // success; they do not fall back to the created defaults, so CpuOptionA becomes 0. The three
  // remaining flags are the ones the overrides do not touch.
  OverridesFixture f(Json{{"variables", {{"CpuSetup", nullptr}}}});
  EXPECT_EQ(f.policy->CpuConfigPtr->CpuOptionA, 0);
  EXPECT_EQ(f.policy->CpuConfigPtr->CpuConfigFlags, (1u << 8) | (1u << 28) | (1u << 29));
  EXPECT_EQ(f.features(),
            0x000453FFu & ~((1u << 0) | (1u << 1) | (1u << 5) | (1u << 7) | (1u << 12)));
  EXPECT_EQ(f.pm()->PmDwordOptionB, 0xFFu);  // the gate reads shut
}

// --- The report.

TEST(CpuPolicyReport, DefaultBoardShowsEveryRecordDecoded) {
  auto world = test::Boot();
  const Json report = sim::BuildReport(*world);
  const Json& records = report["records"];
  for (const char* name :
       {"CpuConfig", "CpuFrequencyConfig", "PowerMgmtConfig", "PowerFeatureFlags",
        "RatioListConfig", "PowerLimitConfig", "PowerControlFlags", "CustomPowerLevelConfig",
        "PowerOptionFlags", "PowerAuxConfig", "SecurityConfigSet", "FlashProtectionConfig",
        "SinitConfig", "CpuTuningConfig"}) {
    // Fatal because the records are indexed by name below.
    ASSERT_TRUE(records.contains(name)) << name;
  }
  EXPECT_EQ(records["CpuConfig"]["size"], 32);
  EXPECT_EQ(records["PowerMgmtConfig"]["fields"]["VrAcLoadLine[0]"], "0x0406");
  EXPECT_EQ(records["CpuFrequencyConfig"]["fields"]["MaxCoreFrequency"], "0x0C1C");
  // The default board completes the table: one 16 MiB component.
  EXPECT_EQ(records["FlashProtectionConfig"]["fields"]["FlashRanges[0].Last"], "0x007FFFFF");
  // Two hex digits for a byte, so the full 796-byte record is present and not shortened.
  EXPECT_EQ(records["FlashProtectionConfig"]["bytes"].get<std::string>().size(), 2u * 796);
  EXPECT_EQ(records["PowerLimitConfig"]["fields"]["PowerLimitFlags.Bit1"], "0x1");
}

TEST(CpuBoardModel, UndefinedMsrReadsZeroAndIsTracedUnclaimed) {
  // One register is taken away and another added, to contrast an access that nothing answers with
  // one the board answers.
  auto world = test::Attach(Msrs({{"0x1AD", nullptr}, {"0x610", "0x12345678"}}));
  EXPECT_EQ(AsmReadMsr64(0x1AD), 0u);
  EXPECT_EQ(AsmReadMsr64(0x610), 0x12345678u);
  // A write must stick, so the following read returns the new value and not the one from the
  // scenario.
  AsmWriteMsr64(0x610, 0xABCD);
  EXPECT_EQ(AsmReadMsr64(0x610), 0xABCDu);
  const auto& trace = world->bus().trace().entries();
  // Read, read, write, read: the accesses are distinct, so none are merged and the indexes below
  // match the order of the calls.
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_TRUE(trace[0].unclaimed);
  EXPECT_FALSE(trace[1].unclaimed);
  EXPECT_TRUE(trace[2].write);
  EXPECT_EQ(trace[3].value, 0xABCDu);
}

TEST(CpuBoardModel, CoreThreadCountIsGivenOneWay) {
  // The two sources could disagree, so the scenario is rejected even here, where the register
  // value would agree with four cores.
  EXPECT_THROW(sim::World(sim::MakeComponents,
                          Json::parse(R"({"cpu": {"cores": 4, "msrs": {"0x35": "0x40008"}}})")),
               sim::ScenarioError);
  sim::World world(sim::MakeComponents, Json::parse(R"({"cpu": {"cores": 4, "threads": 8}})"));
  // Cores go in the upper half and threads in the lower: (4 << 16) | 8 = 0x40008.
  EXPECT_EQ(world.Get<sim::CpuComponent>()->cpu()->Msr(0x35), 0x40008u);
}

}  // namespace
