// End-of-PEI cache attributes: the ranges handed to PeiCachePpi, in order, from the SMRAM reserve
// HOB and the reserve size above SMRAM; the MTRR default type; and the memory map the cache PPI
// model programs from them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/cache/CacheInit.h"
#include "sim/components/Components.h"
#include "sim/components/PeiCachePpi.h"
#include "tests/support/Harness.h"

namespace {

using sim::Json;

// The cache PPI calls as "Reset", "Activate" and "Set(base,length,type)".
std::vector<std::string> CacheCalls(const sim::World& world) {
  // Built in the order the component recorded the calls, so comparing the vector checks sequence
  // as well as content.
  std::vector<std::string> out;
  for (const sim::CacheCall& c : world.Get<sim::CacheComponent>()->calls()) {
    if (c.op == "SetRangeAttribute") {
      // Base and length come out as hex without padding and the type as a decimal number, so the
      // uncached range at 0xA0000 reads "Set(0xA0000,0x20000,0)". The literals in the tests must
      // keep that form.
      out.push_back("Set(" + sim::Hex(c.base) + "," + sim::Hex(c.length) + "," +
                    std::to_string(c.type) + ")");
    } else {
      // There is no third branch: an operation that is neither SetRangeAttribute nor
      // ResetAttributes is reported as "Activate".
      out.push_back(c.op == "ResetAttributes" ? "Reset" : "Activate");
    }
  }
  return out;
}

// The calls that open the sequence whatever the SMRAM layout. The three ranges tile the first
// megabyte without a gap: write-back (6) to 0x9FFFF, uncached (0) to 0xBFFFF, write-protected (5)
// to 0xFFFFF.
std::vector<std::string> Legacy() {
  return {"Reset", "Set(0x0,0xA0000,6)", "Set(0xA0000,0x20000,0)", "Set(0xC0000,0x40000,5)"};
}

// Takes "base,length" strings and appends type 0 to each, between the legacy ranges and the
// activation. An empty list therefore still expects five calls, and the five worked-example ranges
// make ten.
std::vector<std::string> Expected(std::vector<std::string> uncached) {
  std::vector<std::string> out = Legacy();
  for (const std::string& range : uncached) out.push_back("Set(" + range + ",0)");
  out.push_back("Activate");
  return out;
}

// The default board gives UncachedBase = 0x88000000 + 0x800000 of SMRAM + 0x4800000 of reserve =
// 0x8D000000. The 0x73000000 bytes from there to 4 GB are split into powers of two, largest first,
// working down from 4 GB, so each base is the previous base less the new length.
const std::vector<std::string> kWorkedExampleUc = {"0xC0000000,0x40000000", "0xA0000000,0x20000000",
                                                   "0x90000000,0x10000000", "0x8E000000,0x2000000",
                                                   "0x8D000000,0x1000000"};

// 6DADF1D1-D4CC-4910-BB6E-82B1FD80FF3D
const EFI_GUID kSmramGuid = {
    0x6DADF1D1, 0xD4CC, 0x4910, {0xBB, 0x6E, 0x82, 0xB1, 0xFD, 0x80, 0xFF, 0x3D}};

// The descriptors are pushed one at a time so that the list is a JSON array even when there is a
// single descriptor.
Json Smram(std::initializer_list<Json> descriptors) {
  Json list = Json::array();
  for (const Json& d : descriptors) list.push_back(d);
  return {{"peers", {{"SmramReserveHob", {{"descriptors", list}}}}}};
}
// Leaves CpuStart out. The expected bases below show that such a region counts from its
// PhysicalStart; a test that needs the two to differ spells out the object by hand.
Json Descriptor(uint64_t start, uint64_t size) {
  return {{"PhysicalStart", sim::Hex(start)}, {"PhysicalSize", sim::Hex(size)}};
}
Json AboveSmram(uint32_t size) {
  return {{"peers", {{"SiliconPolicyPpi", {{"AboveSmramSize", sim::Hex(size)}}}}}};
}

// Writes to IA32_MTRR_DEF_TYPE (MSR 0x2FF).
std::vector<uint64_t> DefTypeWrites(const sim::World& world) {
  // Values are kept in trace order, so comparing with a one-element vector also proves that there
  // was a single write.
  std::vector<uint64_t> out;
  for (const sim::TraceEntry& e : test::Accesses(world, sim::AccessKind::kMsr, true, 0x2FF))
    out.push_back(e.value);
  return out;
}
// Counts reads and writes together, so zero means the module did not even look at the register.
size_t DefTypeAccesses(const sim::World& world) {
  return test::Accesses(world, sim::AccessKind::kMsr, true, 0x2FF).size() +
         test::Accesses(world, sim::AccessKind::kMsr, false, 0x2FF).size();
}

TEST(EndOfPeiCacheInit, WorkedExampleOnTheDefaultBoard) {
  auto world = test::Attach();
  EXPECT_EQ(EndOfPeiCacheInit(), EFI_SUCCESS);
  EXPECT_EQ(CacheCalls(*world), Expected(kWorkedExampleUc));
  // The full log fixes what CacheCalls cannot show: both PPIs are located before the reset,
  // silicon policy first, and the HOB list is fetched after the three legacy ranges are set.
  EXPECT_EQ(test::Calls(*world),
            (std::vector<std::string>{
                "GetBootMode()", "LocatePpi(F5621AF5-F70B-4360-84F3-C2CF5143CDB8)",
                "LocatePpi(09BE4BC2-790E-4DEA-8BDC-380516983944)", "PeiCachePpi.ResetAttributes()",
                "PeiCachePpi.SetRangeAttribute(0x00000000 0x000A0000 WB)",
                "PeiCachePpi.SetRangeAttribute(0x000A0000 0x00020000 UC)",
                "PeiCachePpi.SetRangeAttribute(0x000C0000 0x00040000 WP)", "GetHobList()",
                "PeiCachePpi.SetRangeAttribute(0xC0000000 0x40000000 UC)",
                "PeiCachePpi.SetRangeAttribute(0xA0000000 0x20000000 UC)",
                "PeiCachePpi.SetRangeAttribute(0x90000000 0x10000000 UC)",
                "PeiCachePpi.SetRangeAttribute(0x8E000000 0x02000000 UC)",
                "PeiCachePpi.SetRangeAttribute(0x8D000000 0x01000000 UC)",
                "PeiCachePpi.ActivateAttributes()"}));
  // ActivateAttributes enabled the MTRRs (0xC00); the module made write-back the default.
  ASSERT_EQ(test::Accesses(*world, sim::AccessKind::kMsr, false, 0x2FF).size(), 1u);
  // The enabling done by ActivateAttributes does not appear as a traced write, so the list holds
  // the module's write alone: 0xC00 with type 6 in the low byte.
  EXPECT_EQ(DefTypeWrites(*world), std::vector<uint64_t>{0xC06});
}

TEST(EndOfPeiCacheInit, UncachedRangesFromSmramAndTheReserve) {
  struct Case {
    const char* name;
    Json patch;
    std::vector<std::string> uncached;
  };
  // The default pair of regions, spelled out for rows that build their patch by hand. The first
  // lies below 1 MB and adds nothing to the base or the size.
  const Json worked = Json::array({Descriptor(0xA0000, 0x20000), Descriptor(0x88000000, 0x800000)});
  // Sums behind some rows: 0xF8000000 + 0x4000000 + 0x4000000 is exactly 4 GB, leaving nothing to
  // cover. Without a reserve the base is 0x88800000, and the remaining 0x77800000 splits into
  // seven ranges. In the carry row the sizes add to 0x700000 modulo 2^64, which would give a
  // believable base of 0x8CF00000, so an empty list proves the carry was noticed.
  const Case cases[] = {
      {"UncachedBase exactly 4 GB: R = 0",
       test::Merge(Smram({Descriptor(0xF8000000, 0x4000000)}), AboveSmram(0x4000000)),
       {}},
      {"no SMRAM HOB and no reserve: UncachedBase 0",
       test::Merge({{"peers", {{"SmramReserveHob", {{"present", false}}}}}}, AboveSmram(0)),
       {"0x0,0x100000000"}},
      {"a region at 1 MB exactly counts for nothing",
       Smram({Descriptor(0x100000, 0x100000), Descriptor(0x88000000, 0x800000)}), kWorkedExampleUc},
      {"descriptors in reverse order",
       Smram({Descriptor(0x88000000, 0x800000), Descriptor(0xA0000, 0x20000)}), kWorkedExampleUc},
      {"the lowest CpuStart is the base, sizes add up",
       Smram({Descriptor(0x88800000, 0x400000),
              {{"PhysicalStart", "0x88000000"},
               {"CpuStart", "0x87C00000"},
               {"PhysicalSize", "0x400000"}}}),
       {"0xC0000000,0x40000000", "0xA0000000,0x20000000", "0x90000000,0x10000000",
        "0x8E000000,0x2000000", "0x8D000000,0x1000000", "0x8CC00000,0x400000"}},
      {"no SiliconPolicyPpi: no reserve",
       test::Merge(Json{{"peers", {{"SmramReserveHob", {{"descriptors", worked}}}}}},
                   {{"peers", {{"SiliconPolicyPpi", {{"present", false}}}}}}),
       {"0xC0000000,0x40000000", "0xA0000000,0x20000000", "0x90000000,0x10000000",
        "0x8C000000,0x4000000", "0x8A000000,0x2000000", "0x89000000,0x1000000",
        "0x88800000,0x800000"}},
      {"no config block 0: no reserve",
       test::Merge(Json{{"peers", {{"SmramReserveHob", {{"descriptors", worked}}}}}},
                   {{"peers", {{"SiliconPolicyPpi", {{"blocks", {2}}}}}}}),
       {"0xC0000000,0x40000000", "0xA0000000,0x20000000", "0x90000000,0x10000000",
        "0x8C000000,0x4000000", "0x8A000000,0x2000000", "0x89000000,0x1000000",
        "0x88800000,0x800000"}},
      {"UncachedBase above 4 GB: no uncached range",
       test::Merge(Smram({Descriptor(0xFF000000, 0x2000000)}), AboveSmram(0)),
       {}},
      {"a 64-bit carry out of the SMRAM sizes never wraps to a low base",
       Smram({Descriptor(0x88000000, 0x800000), Descriptor(0x200000000, 0xFFFFFFFFFFF00000)}),
       {}},
      {"a count past the HOB's end counts the descriptors inside it",
       {{"peers",
         {{"SmramReserveHob",
           {{"descriptors", worked}, {"NumberOfSmmReservedRegions", 0x7FFFFFFF}}}}}},
       kWorkedExampleUc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each row, since the recorded calls and the MSR contents belong to the
    // world.
    auto world = test::Attach(c.patch);
    EXPECT_EQ(EndOfPeiCacheInit(), EFI_SUCCESS);
    EXPECT_EQ(CacheCalls(*world), Expected(c.uncached));
    // The default type is written even in rows with no uncached range.
    EXPECT_EQ(DefTypeWrites(*world), std::vector<uint64_t>{0xC06});
  }
}

TEST(EndOfPeiCacheInit, DescriptorsPastTheHobAreNotRead) {
  // The SMRAM HOB claims a third descriptor; the bytes where it would lie are the next HOB, whose
  // header and name would read as a region above 1 MB starting at CPU address 0x1000.
  auto world =
      test::Attach({{"peers", {{"SmramReserveHob", {{"NumberOfSmmReservedRegions", 3}}}}}});
  // A descriptor is 32 bytes, so the next HOB would overlay it exactly. Its 8-byte header lands on
  // PhysicalStart as 0x200004, the first half of this name on CpuStart as 0x1000, and the zero
  // second half on the size. Counting it would drag the base down from 0x88000000 to 0x1000.
  const EFI_GUID next_name = {0x00001000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  const uint8_t data[8] = {};
  // Added after Attach so that it follows the SMRAM HOB, and before the call under test, which
  // walks the list.
  ASSERT_NE(world->foundation().AddGuidHob(next_name, data, sizeof(data)), nullptr);
  EXPECT_EQ(EndOfPeiCacheInit(), EFI_SUCCESS);
  EXPECT_EQ(CacheCalls(*world), Expected(kWorkedExampleUc));
}

TEST(EndOfPeiCacheInit, SmramHobTooShortForItsCountHasNoRegions) {
  // A name and no data: the count would be read from the next HOB, whose header reads as a count
  // of 0x200004 and whose name as descriptors.
  auto world = test::Attach({{"peers", {{"SmramReserveHob", {{"present", false}}}}}});
  // The scenario's own HOB is switched off so that this empty one is the first match. The order of
  // the two additions matters, because the next HOB must lie directly behind it.
  ASSERT_NE(world->foundation().AddGuidHob(kSmramGuid, nullptr, 0), nullptr);
  const EFI_GUID next_name = {0x00001000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  const uint8_t data[8] = {};
  ASSERT_NE(world->foundation().AddGuidHob(next_name, data, sizeof(data)), nullptr);
  EXPECT_EQ(EndOfPeiCacheInit(), EFI_SUCCESS);
  // UncachedBase is the reserve alone, 0x4800000.
  EXPECT_EQ(CacheCalls(*world),
            Expected({"0x80000000,0x80000000", "0x40000000,0x40000000", "0x20000000,0x20000000",
                      "0x10000000,0x10000000", "0x8000000,0x8000000", "0x6000000,0x2000000",
                      "0x5000000,0x1000000", "0x4800000,0x800000"}));
}

TEST(EndOfPeiCacheInit, OnlyTheFirstSmramHobIsRead) {
  auto world = test::Attach();
  // The first byte sets the little-endian count to 1, the 32-byte descriptor starts at offset 8,
  // and the bytes not named stay zero.
  uint8_t second[8 + 32] = {1};  // one region of 256 MiB at 0x40000000
  const uint64_t region[3] = {0x40000000, 0x40000000, 0x10000000};
  std::memcpy(second + 8, region, sizeof(region));
  // Appended behind the HOB the world already holds. Were it used instead of the first,
  // UncachedBase would be 0x40000000 + 0x10000000 + 0x4800000 = 0x54800000, and the ranges would
  // differ.
  world->foundation().AddGuidHob(kSmramGuid, second, sizeof(second));
  EXPECT_EQ(EndOfPeiCacheInit(), EFI_SUCCESS);
  EXPECT_EQ(CacheCalls(*world), Expected(kWorkedExampleUc));
}

// The boot mode is the first thing asked, and on S3 also the last: the function returns success
// with no PPI lookup and no MSR access.
TEST(EndOfPeiCacheInit, S3ResumeDoesNothing) {
  auto world = test::Attach({{"boot_mode", "s3"}});
  EXPECT_EQ(EndOfPeiCacheInit(), EFI_SUCCESS);
  EXPECT_EQ(test::Calls(*world), std::vector<std::string>{"GetBootMode()"});
  EXPECT_TRUE(CacheCalls(*world).empty());
  EXPECT_EQ(DefTypeAccesses(*world), 0u);
}

// The failed lookup must be the final call in the log. The error is returned before the HOB list
// is fetched, and the default type stays as it was.
TEST(EndOfPeiCacheInit, MissingCachePpiEndsBeforeAnyRange) {
  auto world = test::Attach({{"peers", {{"PeiCachePpi", {{"present", false}}}}}});
  EXPECT_EQ(EndOfPeiCacheInit(), EFI_NOT_FOUND);
  EXPECT_EQ(
      test::Calls(*world),
      (std::vector<std::string>{"GetBootMode()", "LocatePpi(F5621AF5-F70B-4360-84F3-C2CF5143CDB8)",
                                "LocatePpi(09BE4BC2-790E-4DEA-8BDC-380516983944)"}));
  EXPECT_EQ(DefTypeAccesses(*world), 0u);
}

// The peer answers each range with an error status, yet the sequence runs to its end: the
// remaining ranges, the activation and the write-back default still follow, and the function
// reports success.
TEST(EndOfPeiCacheInit, FailingSetRangeAttributeChangesNothing) {
  auto world =
      test::Attach({{"peers", {{"PeiCachePpi", {{"SetRangeAttributeStatus", "0x80000007"}}}}}});
  EXPECT_EQ(EndOfPeiCacheInit(), EFI_SUCCESS);
  EXPECT_EQ(CacheCalls(*world), Expected(kWorkedExampleUc));
  EXPECT_EQ(DefTypeWrites(*world), std::vector<uint64_t>{0xC06});
}

TEST(EndOfPeiCacheInit, DefaultTypeBecomesWriteBack) {
  struct Case {
    const char* before;
    uint64_t written;
  };
  // The low byte is replaced as a whole, so leftovers such as 0xFF do not survive. In the last row
  // 0xA0F1 gains the enable bits 0xC00, giving 0xACF1, and then type 6, giving 0xAC06.
  const Case cases[] = {
      {"0x00000C00", 0xC06},
      {"0x00000CFF", 0xC06},
      {"0x00000000", 0xC06},                       // ActivateAttributes sets E and FE
      {"0xFFFFFFFF0000A0F1", 0xFFFFFFFF0000AC06},  // bits 63..8 kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    auto world = test::Attach({{"cpu", {{"msrs", {{"0x2FF", c.before}}}}}});
    EXPECT_EQ(EndOfPeiCacheInit(), EFI_SUCCESS);
    EXPECT_EQ(DefTypeWrites(*world), std::vector<uint64_t>{c.written});
  }
}

// --- The report and the cache PPI's MTRR model.

Json MapEntry(const char* base, const char* limit, const char* type, const char* name) {
  // The limit is the last address inside the range, not the first one after it.
  return {{"base", base}, {"limit", limit}, {"type", type}, {"type_name", name}};
}

TEST(CacheReport, MemoryMapOfTheDefaultBoard) {
  auto world = test::Boot();
  const Json cache = sim::BuildReport(*world)["cache"];
  // One reset, three legacy ranges, five uncached ranges and one activation.
  EXPECT_EQ(cache["calls"].size(), 10u);
  // Index 4 is the first uncached range, behind the reset and the three legacy ranges.
  EXPECT_EQ(cache["calls"][4], (Json{{"op", "SetRangeAttribute"},
                                     {"base", "0xC0000000"},
                                     {"length", "0x40000000"},
                                     {"type", "0x00"},
                                     {"type_name", "UC"}}));
  EXPECT_EQ(cache["mtrr_def_type"], "0x0000000000000C06");
  // Neighbouring ranges of the same type are joined, so the five uncached ranges show as one entry
  // from 0x8D000000. No range was set between 1 MB and that address; its WB is the default type.
  EXPECT_EQ(cache["memory_map"], Json::array({MapEntry("0x00000000", "0x0009FFFF", "0x06", "WB"),
                                              MapEntry("0x000A0000", "0x000BFFFF", "0x00", "UC"),
                                              MapEntry("0x000C0000", "0x000FFFFF", "0x05", "WP"),
                                              MapEntry("0x00100000", "0x8CFFFFFF", "0x06", "WB"),
                                              MapEntry("0x8D000000", "0xFFFFFFFF", "0x00", "UC")}));
  // The legacy ranges are not counted here, because those below 1 MB use the fixed MTRRs.
  EXPECT_EQ(cache["variable_mtrrs"], 5);
  EXPECT_EQ(cache["variable_mtrrs_available"], 10);
}

TEST(CacheReport, MoreRangesThanVariableMtrrs) {
  // UncachedBase 0x1000: twenty uncached ranges. The eight below 1 MB go into the fixed MTRRs,
  // whose first 64 KiB granule the last overlapping range (UC) decides; of the twelve above,
  // the ten variable pairs hold the ten largest.
  auto world = test::Boot(
      test::Merge({{"peers", {{"SmramReserveHob", {{"present", false}}}}}}, AboveSmram(0x1000)));
  const Json cache = sim::BuildReport(*world)["cache"];
  // This is the number of pairs the ranges ask for, so it may exceed the number available. The two
  // smallest above 1 MB, at 0x100000 and 0x200000, find no pair, which is why the map shows
  // 0x100000 to 0x3FFFFF as write-back.
  EXPECT_EQ(cache["variable_mtrrs"], 12);
  EXPECT_EQ(cache["variable_mtrrs_available"], 10);
  EXPECT_EQ(cache["memory_map"], Json::array({MapEntry("0x00000000", "0x000FFFFF", "0x00", "UC"),
                                              MapEntry("0x00100000", "0x003FFFFF", "0x06", "WB"),
                                              MapEntry("0x00400000", "0xFFFFFFFF", "0x00", "UC")}));
}

TEST(CacheReport, S3ResumeLeavesTheMtrrsOff) {
  auto world = test::Boot({{"boot_mode", "s3"}});
  const Json cache = sim::BuildReport(*world)["cache"];
  EXPECT_TRUE(cache["calls"].empty());
  // With the MTRRs disabled the processor treats memory as uncached, so the whole 4 GB forms one
  // entry.
  EXPECT_EQ(cache["memory_map"], Json::array({MapEntry("0x00000000", "0xFFFFFFFF", "0x00", "UC")}));
}

}  // namespace

namespace {

TEST(CacheScenario, BadDescriptorKeysNameTheirPath) {
  const Json typo = {
      {"peers", {{"SmramReserveHob", {{"descriptors", {{{"PhysicalStrat", "0x1000"}}}}}}}}};
  try {
    // Constructed directly rather than through the harness, because the exception from the
    // constructor is what is being tested.
    sim::World world(sim::MakeComponents, typo);
    FAIL() << "a misspelt descriptor key was accepted";
  } catch (const sim::ScenarioError& e) {
    // The index in the path matters: it tells the scenario's author which element of the list is
    // wrong.
    EXPECT_NE(std::string(e.what()).find("peers.SmramReserveHob.descriptors[0]"), std::string::npos)
        << e.what();
  }
  // A value of the wrong kind, text where a list belongs, is refused in the same way as an unknown
  // key.
  EXPECT_THROW(sim::World(sim::MakeComponents,
                          Json{{"peers", {{"SmramReserveHob", {{"descriptors", "0xA0000"}}}}}}),
               sim::ScenarioError);
}

}  // namespace
