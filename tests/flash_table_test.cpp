// The protected-flash table completion: flash size from the SPI descriptor, the EC probe, the
// flash module file and the digest, checked on the record's bytes and the register accesses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "module/core/SetupVariables.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "module/policy/cpu/FlashProtection.h"
#include "sim/components/Components.h"
#include "sim/components/Spi.h"
#include "sim/components/FlashModuleFile.h"
#include "support/Harness.h"

namespace {

using test::Json;

// SHA-256 of bytes by the host's sha256sum, independent of the module's implementation.
std::string HostSha256(const uint8_t* bytes, size_t size) {
  // mkstemp rewrites the X's in place, so the template has to be a writable array, and each call
  // gets a file of its own.
  char path[] = "/tmp/flash-table-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  FILE* file = fdopen(fd, "wb");
  std::fwrite(bytes, 1, size, file);
  // Closing the file flushes it; sha256sum started any earlier could read a short or empty file.
  std::fclose(file);
  FILE* pipe = popen(("sha256sum " + std::string(path)).c_str(), "r");
  // sha256sum prints the digest, blanks and the file name. "%64s" takes just the 64 hex digits,
  // and the 65th byte holds the terminator. If the command cannot be run or read, the result is an
  // empty string, which equals no expected digest and so fails the comparison.
  char digest[65] = {};
  if (pipe == nullptr || std::fscanf(pipe, "%64s", digest) != 1) digest[0] = 0;
  if (pipe != nullptr) pclose(pipe);
  std::remove(path);
  return digest;
}

// A board attached for direct calls, CreateCpuPolicy run, and the two inputs the completion
// takes besides the policy.
struct FlashFixture {
  // Runs CreateCpuPolicy on the attached board but not the completion, so a test can edit the
  // default record, the setup image or the registers before it calls Complete().
  explicit FlashFixture(const Json& patch = Json::object(), uint8_t ec_present = 1)
      : world(test::Attach(patch)), cpu_setup(new CpuSetupImage{}) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(CreateCpuPolicy(&policy), EFI_SUCCESS);
    platform_info[9] = ec_present;
  }
  FlashProtectionConfig* flash() const { return FlashProtectionConfigOf(policy); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(flash()); }
  // Clears the trace first, so that EcBytes() and the SPI check see the accesses of the completion
  // alone and not those of the set-up before it.
  void Complete() {
    world->bus().trace().Clear();
    CompleteFlashProtectionTable(policy, platform_info, cpu_setup.get());
  }
  std::string Digest() const { return sim::HexBytes(flash()->TableDigest, 32); }
  // Port traffic of the EC in order, one string per access: a write of 0xB0 to port 0x66 gives
  // "W0x66=0xB0". Accesses to other ports are left out.
  std::vector<std::string> EcBytes() const {
    std::vector<std::string> out;
    for (const sim::TraceEntry& e : world->bus().trace().entries()) {
      if (e.kind == sim::AccessKind::kIo && (e.address == 0x62 || e.address == 0x66)) {
        out.push_back(std::string(e.write ? "W" : "R") + sim::Hex(e.address, 2) + "=" +
                      sim::Hex(e.value, 2));
      }
    }
    return out;
  }
  // Declared first, so the board is attached before the other members are set up and is destroyed
  // after them.
  std::unique_ptr<sim::World> world;
  CpuPolicyPpi* policy = nullptr;
  // Byte 9 is the EcPresent value the completion reads; the other bytes stay 0.
  uint8_t platform_info[16] = {};
  std::unique_ptr<CpuSetupImage> cpu_setup;
};

uint32_t U32(const uint8_t* bytes, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes + offset, 4);
  return v;
}

Json Descriptor(uint32_t flmap0, uint32_t flcomp) {
  return {{"spi", {{"flmap0", sim::Hex(flmap0)}, {"flcomp", sim::Hex(flcomp)}}}};
}

// The low digit of flcomp is the density of the first component and the next digit that of the
// second, each giving 512 KiB << density. Bits 8 and 9 of flmap0 add the second component only
// when they hold 1. First is the total less 0x00800000 in 32-bit arithmetic, and Last is First -
// 1. For 0x45 with two components: 0x01000000 + 0x00800000 = 0x01800000, so First is 0x01000000
// and Last 0x00FFFFFF.
TEST(FlashTable, FlashSizeFromTheDescriptorGivesEveryRange) {
  struct Row {
    const char* name;
    uint32_t flmap0, flcomp;
    uint32_t first, last;
  };
  const Row rows[] = {
      {"one 16 MiB component", 0x00040003, 0x05, 0x00800000, 0x007FFFFF},
      {"two 16 MiB components", 0x00040103, 0x55, 0x01800000, 0x017FFFFF},
      {"16 MiB and 8 MiB", 0x00040103, 0x45, 0x01000000, 0x00FFFFFF},
      {"density 6, component field 2: one component", 0x00040203, 0x56, 0x01800000, 0x017FFFFF},
      {"density 6, component field 3: one component", 0x00040303, 0x56, 0x01800000, 0x017FFFFF},
      {"one 8 MiB component", 0x00040003, 0x04, 0x00000000, 0xFFFFFFFF},
      {"one 512 KiB component", 0x00040003, 0x00, 0xFF880000, 0xFF87FFFF},
      {"density 15 wraps to 0 in 32 bits", 0x00040003, 0x0F, 0xFF800000, 0xFF7FFFFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlashFixture f(Descriptor(row.flmap0, row.flcomp));
    f.Complete();
    // Entries 0 to 4 hold the same pair, 8 bytes apart from 0xD8, and end at 0xFF, the last byte
    // of the table.
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(U32(f.bytes(), 0xD8 + 8 * i), row.first) << "entry " << i;
      EXPECT_EQ(U32(f.bytes(), 0xDC + 8 * i), row.last) << "entry " << i;
    }
    EXPECT_EQ(U32(f.bytes(), 0xD8 + 8 * 5), 0u);  // entry 5 on stays empty
    // An index and not a count: five filled entries give 4.
    EXPECT_EQ(f.bytes()[0xD4], 4);                // LastRangeIndex
    // 0xD0 is the span 0x30 to 0xFF, the same bytes the digest covers.
    EXPECT_EQ(U32(f.bytes(), 0x30), 0xD0u);       // TableSize
  }
}

TEST(FlashTable, DescriptorIsReadThroughFdocAndFdodKeepingFdocsOtherBits) {
  FlashFixture f;
  // Bits 31, 1 and 0 lie outside the section and dword fields and must survive both writes. The
  // first write sets bit 2 for dword 1, giving 0x80000007. The second has to clear that bit again
  // as it sets bit 12 for section 1, giving 0x80001003.
  f.world->Get<sim::SpiComponent>()->spi()->regs().Poke(0xB4, 4, 0x80000003);
  f.Complete();
  // SPI BAR at 0:31.5 offset 0x10; FDOC at BAR + 0xB4, FDOD at BAR + 0xB8 (BAR 0xFE010000).
  std::vector<std::string> spi;
  for (const sim::TraceEntry& e : f.world->bus().trace().entries()) {
    if (e.kind != sim::AccessKind::kMmio) continue;
    // 0xE00FD010 is the configuration address of 0:31.5 offset 0x10: 0xE0000000 + (31 << 15) + (5
    // << 12) + 0x10. The range after it is the 4 KiB register window, so an extra access there, or
    // one out of order, fails the comparison.
    if (e.address == 0xE00FD010 || (e.address >= 0xFE010000 && e.address < 0xFE011000)) {
      spi.push_back(std::string(e.write ? "W " : "R ") + sim::Hex(e.address, 8) + " " +
                    sim::Hex(e.value, 8));
    }
  }
  // clang-format off
  const std::vector<std::string> expected = {
      "R 0xE00FD010 0xFE010000",
      "R 0xFE0100B4 0x80000003", "W 0xFE0100B4 0x80000007",  // section 0, dword 1: FLMAP0
      "R 0xFE0100B8 0x00040003",
      "R 0xFE0100B4 0x80000007", "W 0xFE0100B4 0x80001003",  // section 1, dword 0: FLCOMP
      "R 0xFE0100B8 0x00000005",
  };
  // clang-format on
  EXPECT_EQ(spi, expected);
}

TEST(FlashTable, FixedPartsDigestsAndTrailer) {
  // The board's expected digests: SHA-256 of fixed texts, computed once outside this build.
  const struct {
    const char* text;
    const char* sha256;
  } kDigests[] = {
      {"SKYLAKE expected digest 0",
       "29107bf7039f8290be8a4fb629f5d2d7f3c93f1088ec2200df0bc741c85ac6d7"},
      {"SKYLAKE expected digest 1",
       "34988fa472d00bb36aae0f54abc8ef4e8fdc8f08cd6bfc5ba84b3d955906dbe1"},
      {"SKYLAKE expected digest 2",
       "b27ef72df29b5ef68e63bd373381611d70d2ce1be3ebbf5c70b4fe98f44a9dfc"},
  };
  FlashFixture f;
  // The three 32-byte digests start out as zeros, so the values found below were written by the
  // completion and not by CreateCpuPolicy.
  EXPECT_EQ(sim::HexBytes(f.bytes() + 0x48, 96), std::string(192, '0'));  // 0 by default
  f.Complete();
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kDigests[i].text);
    EXPECT_EQ(sim::HexBytes(f.bytes() + 0x48 + 32 * i, 32), kDigests[i].sha256);
    // Ties the literal in the table to its text, so a mistyped digest shows up here and not as a
    // fault of the module.
    EXPECT_EQ(HostSha256(reinterpret_cast<const uint8_t*>(kDigests[i].text),
                         std::strlen(kDigests[i].text)),
              kDigests[i].sha256);
  }
  EXPECT_EQ(f.bytes()[0x2FE] | (f.bytes()[0x2FF] << 8), 0x1D);  // TrailerWordB
  EXPECT_EQ(U32(f.bytes(), 0x300), 0x3Fu);                      // TrailerDwordC
}

TEST(FlashTable, EcProbeAnswerDecidesTheExtendedCommands) {
  struct Row {
    const char* name;
    Json ec;
    bool extended;
  };
  // Except for 0x00, the answers all have bit 0 set, yet only 0x01 and 0x07 enable the extended
  // commands, so a test of bit 0 alone would fail four rows. A null answer lets the EC take the
  // command but never reply.
  const Row rows[] = {
      {"answer 0x01", {{"answers", {{"0xB0", "0x01"}}}}, true},
      {"answer 0x07", {{"answers", {{"0xB0", "0x07"}}}}, true},
      {"answer 0x00", {{"answers", {{"0xB0", "0x00"}}}}, false},
      {"answer 0x03", {{"answers", {{"0xB0", "0x03"}}}}, false},
      {"answer 0x05", {{"answers", {{"0xB0", "0x05"}}}}, false},
      {"answer 0x09", {{"answers", {{"0xB0", "0x09"}}}}, false},
      {"answer 0x81", {{"answers", {{"0xB0", "0x81"}}}}, false},
      {"no answer: the read times out", {{"answers", {{"0xB0", nullptr}}}}, false},
      {"the command times out", {{"ibf_busy_reads", "forever"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlashFixture f(Json{{"ec", row.ec}});
    f.Complete();
    // TableAttributes is built up in bits: 0x20 in any case, 0x02 when EcPresent is 1, and 0x04
    // when the probe enables the extended commands, hence 0x22 or 0x26.
    const uint8_t* b = f.bytes();
    // The basic EC fields are set whenever EcPresent is 1, whatever the probe gives.
    EXPECT_EQ(U32(b, 0xB4), row.extended ? 0x26u : 0x22u);  // TableAttributes
    EXPECT_EQ(U32(b, 0xB8), 0x66u);                         // EcCommandPort
    EXPECT_EQ(U32(b, 0xBC), 0x62u);                         // EcDataPort
    EXPECT_EQ(sim::HexBytes(b + 0x2F8, 3), "b0b1b2");       // EcCommands
    // The extended commands are four little-endian dwords, 0xB3 to 0xB6, unlike the basic ones,
    // which are single bytes.
    EXPECT_EQ(sim::HexBytes(b + 0xC0, 16), row.extended ? "b3000000b4000000b5000000b6000000"
                                                        : "00000000000000000000000000000000");
    EXPECT_EQ(U32(b, 0x28), row.extended ? 0x00010000u : 0u);  // HeaderEcFlags
    // The probe is command 0xB0; only a command the EC took is followed by a read.
    const std::vector<std::string> ec = f.EcBytes();
    const size_t commands = std::count(ec.begin(), ec.end(), "W0x66=0xB0");
    // With the input buffer busy forever the command byte is never written, so the count is 0. In
    // the row without an answer the command still went out, once.
    EXPECT_EQ(commands, row.ec.contains("ibf_busy_reads") ? 0u : 1u);
  }
}

TEST(FlashTable, EcPresentOtherThanOneLeavesTheEcAlone) {
  // Only the value 1 counts as present; other nonzero values are treated like 0.
  for (uint8_t ec_present : {0, 2, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(ec_present));
    FlashFixture f(Json::object(), ec_present);
    f.Complete();
    EXPECT_EQ(U32(f.bytes(), 0xB4), 0x20u);  // only bit 5
    // 0x1C bytes from 0xB8 reach up to LastRangeIndex at 0xD4 and take in both ports and the
    // extended commands. The hex text has two digits a byte, hence 0x38.
    EXPECT_EQ(sim::HexBytes(f.bytes() + 0xB8, 0x1C), std::string(0x38, '0'));
    EXPECT_EQ(sim::HexBytes(f.bytes() + 0x2F8, 3), "000000");
    EXPECT_TRUE(f.EcBytes().empty());
  }
}

TEST(FlashTable, SetupAttributeAndBitsAlreadySetAreKept) {
  // EcPresent is 2 here to keep the EC bits out of the result, which is then 0x40000001 from
  // before, 0x20 as always and 0x10 for the setup attribute.
  FlashFixture f(Json::object(), 2);
  f.cpu_setup->Bytes[0x187] = 0x80;  // any nonzero CsFlashAttribute4
  f.flash()->TableAttributes = 0x40000001;
  f.Complete();
  EXPECT_EQ(U32(f.bytes(), 0xB4), 0x40000031u);
}

TEST(FlashTable, DigestCoversExactly0x30To0xFF) {
  // The completed table's digest after an edit of the default record, checked against the host.
  auto digest_after = [](void (*edit)(FlashProtectionConfig*)) {
    // A new fixture for each edit, so edits do not add up. The edit has to come before Complete(),
    // which hashes the record as it finds it.
    FlashFixture f;
    edit(f.flash());
    f.Complete();
    EXPECT_EQ(f.Digest(), HostSha256(f.bytes() + 0x30, 0xD0));
    return f.Digest();
  };
  const std::string digest = digest_after([](FlashProtectionConfig*) {});
  // Bytes just outside the table do not enter the digest; a byte just inside does.
  EXPECT_EQ(digest_after([](FlashProtectionConfig* r) { r->HeaderSignature = 0x12345678; }),
            digest);  // 0x2C..0x2F
  // Entry 5 begins at 0xD8 + 8 * 5 = 0x100, the first byte past the hashed span.
  EXPECT_EQ(digest_after([](FlashProtectionConfig* r) {
              r->FlashRanges[5] = {0xDEADBEEF, 1};
            }),
            digest);  // 0x100..0x107
  EXPECT_NE(digest_after([](FlashProtectionConfig* r) { r->Reserved0D5[2] = 1; }),
            digest);  // 0xD7, not written by the completion
}

TEST(FlashTable, WithoutAHashWorkspaceTheDefaultDigestStays) {
  FlashFixture f;
  const std::string default_digest = f.Digest();
  // Allocations are numbered from 1, so the number made so far plus one is the next, which is the
  // workspace the completion asks for.
  f.world->foundation().FailAllocation(
      static_cast<uint32_t>(f.world->foundation().allocations().size()) + 1);
  f.Complete();
  EXPECT_EQ(f.Digest(), default_digest);
  // Pins the default itself; the comparison above shows only that the completion left it alone.
  EXPECT_EQ(default_digest, "a8710068df94656262259a831c99acf9cd5978f3a4b607fc23ca33306f4a550e");
  // Everything else is filled as usual.
  EXPECT_EQ(U32(f.bytes(), 0x30), 0xD0u);
  EXPECT_EQ(U32(f.bytes(), 0xB4), 0x26u);
  EXPECT_NE(f.flash()->ModuleAddress, 0u);
}

TEST(FlashTable, ModuleFileIsTheRawFileNamedFlashModuleFile) {
  struct Row {
    const char* name;
    Json file;
    bool found;
  };
  // The file is put at different places among the raw files, so a search that took the first one,
  // or a fixed position, would fail.
  const Row rows[] = {
      {"after one other raw file", {{"raw_files_before", 1}}, true},
      {"first in the volume", {{"raw_files_before", 0}}, true},
      {"after five other raw files", {{"raw_files_before", 5}}, true},
      {"not in the volume", {{"present", false}}, false},
      {"no volume at 0xFF820000", {{"volume", false}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlashFixture f(Json{{"flash_module_file", row.file}});
    const std::string default_digest = f.Digest();
    f.Complete();
    const auto* component = f.world->Get<sim::FlashModuleFileComponent>();
    if (row.found) {
      ASSERT_TRUE(component->file_address().has_value());
      const uint8_t* header = f.world->foundation().FlashHost(*component->file_address(), 24);
      // 0x18 is the size of the 24-byte file header, so the address is that of the file's data.
      // The record holds it as a host pointer; the report turns it into a flash address.
      EXPECT_EQ(f.flash()->ModuleAddress, reinterpret_cast<uintptr_t>(header) + 0x18);
    } else {
      EXPECT_EQ(f.flash()->ModuleAddress, 0u);
    }
    // The digest is computed either way.
    EXPECT_NE(f.Digest(), default_digest);
    EXPECT_EQ(f.Digest(), HostSha256(f.bytes() + 0x30, 0xD0));
  }
}

TEST(FindFlashModuleFile, MissingFileLeavesTheOutputAlone) {
  auto world = test::Attach(Json{{"flash_module_file", {{"present", false}}}});
  // An arbitrary nonzero value, so that a write of 0 on failure would be noticed too.
  UINT64 address = 0x1234;
  EXPECT_EQ(FindFlashModuleFile(&address), EFI_NOT_FOUND);
  EXPECT_EQ(address, 0x1234u);
  // The raw files of the volume at 0xFF820000 were searched.
  const std::vector<std::string> calls = test::Calls(*world);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "FfsFindNextFile(type 0x01 volume 0xFF820000)");
}

TEST(FlashTableReport, DefaultBoardShowsTheCompletedTableWithFlashAddressesPhysical) {
  auto world = test::Boot();
  const Json report = sim::BuildReport(*world);
  const Json& fields = report["records"]["FlashProtectionConfig"]["fields"];
  const auto file = world->Get<sim::FlashModuleFileComponent>()->file_address();
  ASSERT_TRUE(file.has_value());
  EXPECT_GE(*file, 0xFF820000u);
  EXPECT_LT(*file, 0xFF821000u);
  // The report gives the physical flash address of the data, in 16 digits, where the record in
  // memory has a host pointer.
  EXPECT_EQ(fields["ModuleAddress"], sim::Hex(*file + 0x18, 16));
  EXPECT_EQ(fields["TableSize"], "0x000000D0");
  EXPECT_EQ(fields["TableAttributes"], "0x00000026");
  EXPECT_EQ(fields["FlashRanges[4].First"], "0x00800000");
  const std::string bytes = report["records"]["FlashProtectionConfig"]["bytes"];
  std::vector<uint8_t> raw(bytes.size() / 2);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = std::stoi(bytes.substr(2 * i, 2), nullptr, 16);
  // Hashes the report's own hex dump, so the dump and the decoded TableDigest field must describe
  // the same record.
  EXPECT_EQ(fields["TableDigest"], HostSha256(raw.data() + 0x30, 0xD0));
  EXPECT_EQ(report["ec"]["EcAccessFunction"], "EcAccess");
  // Seen from the EC: it received the probe command first and sent 0x01 back.
  EXPECT_EQ(report["ec"]["received"][0]["command"], "0xB0");
  EXPECT_EQ(report["ec"]["sent"][0], "0x01");
}

}  // namespace

namespace {

TEST(FlashModuleFileScenario, DefaultSectionsRoundTripAndBadValuesNameTheirKey) {
  const Json defaults = sim::World::DefaultScenario(sim::MakeComponents);
  EXPECT_EQ(defaults["ec"]["answers"], Json({{"0xB0", "0x01"}}));
  EXPECT_EQ(defaults["spi"]["flcomp"], "0x00000005");
  EXPECT_EQ(defaults["flash_module_file"]["present"], true);
  EXPECT_EQ(defaults["peers"]["PlatformInfoHob"]["EcPresent"], 1);
  EXPECT_EQ(defaults["peers"]["TuningVetoPpi"]["veto"], false);
  // The inner parentheses keep the comma in the braces from splitting the macro's argument.
  EXPECT_NO_THROW((sim::World{sim::MakeComponents, defaults}));
  struct Row {
    Json patch;
    const char* key;
  };
  // Each key is the dotted path to the bad value, down to the command number or variable name, and
  // must appear in the error text.
  const Row rows[] = {
      {{{"ec", {{"ibf_busy_reads", "sometimes"}}}}, "ec.ibf_busy_reads"},
      {{{"ec", {{"answers", {{"0x1B0", "0x01"}}}}}}, "ec.answers.0x1B0"},
      {{{"spi", {{"bar", "0xFE010800"}}}}, "spi.bar"},
      {{{"peers", {{"PlatformInfoHob", {{"size", "0x10000"}}}}}}, "peers.PlatformInfoHob.size"},
      {{{"variables", {{"SinitSvnSetup", {{"fail_status", "0x7"}}}}}},
       "variables.SinitSvnSetup.fail_status"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    try {
      sim::World world(sim::MakeComponents, row.patch);
      // Reached only when the constructor did not throw. An exception of another type is not
      // caught here and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(row.key), std::string::npos) << e.what();
    }
  }
}

}  // namespace
