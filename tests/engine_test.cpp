// The emulated engine runs the module's firmware image, not the host build of the module, and
// gives the report the native engine gives. A wrong image shows as a difference or a named fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#include "module/core/ModuleState.h"
#include "pi/FirmwareVolume.h"
#include "sim/base/Format.h"
#include "sim/engine/EmulatedEngine.h"
#include "sim/components/Components.h"
#include "sim/foundation/FvImage.h"
#include "sim/foundation/PeImage.h"
#include "support/Harness.h"
#include "support/PatchedModule.h"

namespace {

namespace fs = std::filesystem;
using sim::Json;
using test::EntryCode;
using test::PatchModuleFile;

class EnginesAgree : public ::testing::TestWithParam<std::string> {};

TEST_P(EnginesAgree, OnEveryExampleScenario) {
  const fs::path path = fs::path(PEISIM_SOURCE_DIR) / "scenarios" / (GetParam() + ".json");
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  test::ExpectEnginesAgree(Json::parse(in), path.parent_path().string());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EnginesAgree, ::testing::ValuesIn(test::ScenarioNames()),
                         [](const auto& info) { return test::TestName(info.param); });

TEST(EmulatedEngine, RunsTheImageNotTheHostModule) {
  sim::World world(sim::MakeComponents, Json::object(), "", "emulated");
  world.Boot();
  ASSERT_EQ(world.engine().Fault(), "");
  Json report = sim::BuildReport(world);
  const Json& engine = report["engine"];
  EXPECT_EQ(engine["name"], "emulated");
  EXPECT_EQ(engine["image"]["form"], "TE");
  EXPECT_EQ(engine["image"]["flash_address"], "0xFFE00064");
  EXPECT_EQ(engine["image"]["load_address"], "0x53000000");
  EXPECT_GT(engine["instructions"].get<uint64_t>(), 100000u);
  // The boot created the Thunderbolt HOB; the host build's copy of its pointer never moved.
  bool tbt_hob = false;
  for (const Json& hob : report["hobs"]) tbt_hob = tbt_hob || hob["name"] == "TbtInfoHob";
  EXPECT_TRUE(tbt_hob);
  EXPECT_EQ(mTbtInfoHob, nullptr);
}

// The entry point's code replaced by `code`, the relocation table dropped so that the loader
// leaves the new bytes as they are.
void WriteEntry(uint8_t* te, std::span<const uint8_t> code) {
  std::memset(te + 28, 0, 4);  // the TE header's relocation directory size
  std::memcpy(EntryCode(te), code.data(), code.size());
}

Json EmulatedReport(const std::function<void(uint8_t* te)>& patch, std::string* fault,
                    sim::ImageRange* image) {
  sim::World world(sim::MakeComponents, Json::object(), "", "emulated");
  PatchModuleFile(world, patch);
  world.Boot();
  *fault = world.engine().Fault();
  *image = world.engine().ImageRange();
  return sim::BuildReport(world);
}

TEST(EmulatedEngine, ImageWithoutItsRelocationsDisagrees) {
  const test::EngineRun native = test::RunWithEngine(Json::object(), "native");
  std::string fault;
  sim::ImageRange image;
  // The TE header's relocation directory size is the u32 at offset 28.
  const Json report =
      EmulatedReport([](uint8_t* te) { std::memset(te + 28, 0, 4); }, &fault, &image);
  EXPECT_FALSE(sim::EngineDifferences(native.report, native.image, report, image).empty() &&
               fault.empty())
      << "an image run without its relocations went unnoticed";
}

TEST(EmulatedEngine, InvalidInstructionIsAFaultNamingTheFunction) {
  std::string fault;
  sim::ImageRange image;
  // The entry point's first instruction becomes ud2.
  const Json report = EmulatedReport(
      [](uint8_t* te) {
        uint8_t* code = EntryCode(te);
        code[0] = 0x0F;
        code[1] = 0x0B;
      },
      &fault, &image);
  EXPECT_NE(fault.find("invalid opcode"), std::string::npos) << fault;
  EXPECT_NE(fault.find("_ModuleEntryPoint"), std::string::npos) << fault;
  EXPECT_EQ(report["entry_status"], "0x80000007");
  EXPECT_EQ(report["engine"]["fault"], fault);
}

// An image the engine will not run stops the boot with a fault the report can carry: in one
// line of printable text, whatever bytes the image holds.
TEST(EmulatedEngine, ImagesItWillNotRunAreFaultsInPrintableText) {
  const struct {
    const char* what;
    std::function<void(uint8_t* te)> patch;
    const char* fault;
  } cases[] = {
      // The section header's type byte, just before the image.
      {"TE bytes in a PE32 section", [](uint8_t* te) { te[-1] = EFI_SECTION_PE32; },
       "the module's image: a TE image in a PE32 section"},
      // The first section header (after the 40-byte TE header): a name of raw bytes, and its
      // data at offset 0 so that the section is named in the fault.
      {"a section name of raw bytes",
       [](uint8_t* te) {
         std::memcpy(te + 40, "\xFF\xFE\x01\\t\x80", 6);
         std::memset(te + 40 + 20, 0, 4);
       },
       "the module's image: TE section \\xFF\\xFE\\x01\\x5Ct\\x80 lies inside the stripped "
       "header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string fault;
    sim::ImageRange image;
    const Json report = EmulatedReport(c.patch, &fault, &image);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(report["entry_status"], "0x80000001");  // EFI_LOAD_ERROR
    EXPECT_FALSE(report["engine"].contains("image"));
    EXPECT_NO_THROW((void)report.dump());
  }
}

// The watchdog stops an emulated boot where it stops the native one: the same `stopped` section,
// the same trace and virtual time, no guest fault.
TEST(EmulatedEngine, AWatchdogStopIsTheNativeStop) {
  std::ifstream in(fs::path(PEISIM_SOURCE_DIR) / "bench" / "worst-case-mailbox.json");
  ASSERT_TRUE(in);
  Json scenario = Json::parse(in);
  scenario["timing"]["time_limit_s"] = 1;
  const test::EngineRun native = test::RunWithEngine(scenario, "native");
  ASSERT_TRUE(native.report.contains("stopped"));
  ASSERT_EQ(native.report["stopped"]["reason"], "time-limit");
  test::ExpectEnginesAgree(scenario);
}

// An entry point that fails at once (mov eax, EFI_UNSUPPORTED; ret) leaves no PPI, HOB or
// callback behind: the failure itself is the finding.
TEST(EmulatedEngine, AnEntryThatFailsIsAnErrorFinding) {
  std::string fault;
  sim::ImageRange image;
  const Json report = EmulatedReport(
      [](uint8_t* te) {
        const uint8_t code[] = {0xB8, 0x03, 0x00, 0x00, 0x80, 0xC3};
        std::memcpy(EntryCode(te), code, sizeof(code));
      },
      &fault, &image);
  ASSERT_EQ(fault, "");
  Json found = Json::array();
  for (const Json& f : report["findings"]) {
    if (f["kind"] == "entry_status") found.push_back(f);
  }
  ASSERT_EQ(found.size(), 1u) << report["findings"].dump(1);
  EXPECT_EQ(found[0]["severity"], "error");
  EXPECT_EQ(found[0]["message"],
            "the entry point returned 0x80000003 (EFI_UNSUPPORTED) and registered no end-of-PEI "
            "callback");
}

// Boots in one process hand the processor on: each boot still runs its own board's image.
TEST(EmulatedEngine, EachBootRunsItsOwnImageAfterAnother) {
  sim::EngineCache engines;
  const auto boot = [&engines](const std::function<void(uint8_t * te)>& patch) {
    sim::World world(sim::MakeComponents, Json::object(), "", "emulated", &engines);
    if (patch) PatchModuleFile(world, patch);
    world.Boot();
    EXPECT_EQ(world.engine().Fault(), "");
    return sim::BuildReport(world);
  };
  const Json first = boot(nullptr);
  // The entry point returns EFI_UNSUPPORTED at once: mov eax, 0x80000003; ret.
  const Json patched = boot([](uint8_t* te) {
    const uint8_t code[] = {0xB8, 0x03, 0x00, 0x00, 0x80, 0xC3};
    std::memcpy(EntryCode(te), code, sizeof(code));
  });
  EXPECT_EQ(patched["entry_status"], "0x80000003");
  EXPECT_EQ(patched["engine"]["instructions"], 2);
  const Json again = boot(nullptr);
  EXPECT_EQ(again, first) << "the third boot differs from the first";
}

// A cache lent to one World after another hands the same processor on; a checked boot takes a
// processor of its own and leaves the kept one where it is.
TEST(EmulatedEngine, ALentCacheHandsTheProcessorToTheNextWorld) {
  sim::EngineCache engines;
  const auto cpu_of = [&engines](const char* engine) {
    sim::World world(sim::MakeComponents, Json::object(), "", engine, &engines);
    world.Boot();
    return static_cast<const sim::EmulatedEngine&>(world.engine()).cpu();
  };
  const sim::GuestCpu* first = cpu_of("emulated");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cpu_of("emulated"), first);
  EXPECT_NE(cpu_of("checked"), first);
  EXPECT_EQ(cpu_of("emulated"), first);
}

TEST(CheckedEngine, ReportsAReadOutsideEveryObject) {
  sim::World world(sim::MakeComponents, Json::object(), "", "checked");
  // The entry point first reads the pool's leading guard (no allocation), then stops on ud2.
  PatchModuleFile(world, [](uint8_t* te) {
    uint8_t* code = EntryCode(te);
    const uint8_t patch[] = {0xA1, 0x00, 0x00, 0x20, 0x50, 0x0F, 0x0B};  // mov eax,[0x50200000]
    std::memcpy(code, patch, sizeof(patch));
  });
  world.Boot();
  const Json report = sim::BuildReport(world);
  const Json& violations = report["engine"]["memory_violations"];
  ASSERT_EQ(violations.size(), 1u) << violations.dump(1);
  EXPECT_EQ(violations[0]["access"], "read");
  EXPECT_EQ(violations[0]["address"], "0x50200000");
  EXPECT_EQ(violations[0]["size"], 4);
  EXPECT_EQ(violations[0]["object"], "pool memory, no allocation");
  EXPECT_EQ(violations[0]["function"], "_ModuleEntryPoint");
}

// The second boot takes up the first one's processor and loads the same image again. The entry
// calls a function, rewrites that function's immediate and calls it again; it returns what the
// first call gave, so a translation the first boot left of the rewritten bytes shows.
TEST(EmulatedEngine, ABootThatRewroteItsCodeLeavesNoTranslationOfItToTheNext) {
  sim::EngineCache engines;
  const uint8_t code[] = {
      0xE8, 0x0F, 0x00, 0x00, 0x00,              // call f
      0x50,                                      // push eax
      0xC6, 0x05, 0x00, 0x00, 0x00, 0x00, 0x04,  // mov byte [f + 1], 4 (address filled in)
      0xE8, 0x02, 0x00, 0x00, 0x00,              // call f
      0x58,                                      // pop eax
      0xC3,                                      // ret
      0xB8, 0x03, 0x00, 0x00, 0x80,              // f: mov eax, 0x80000003
      0xC3,                                      // ret
  };
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    sim::World world(sim::MakeComponents, Json::object(), "", "emulated", &engines);
    PatchModuleFile(world, [&](uint8_t* te) {
      WriteEntry(te, code);
      uint8_t* entry = EntryCode(te);
      uint32_t entry_rva = 0;
      std::memcpy(&entry_rva, te + 8, 4);
      const uint32_t f_imm = 0x53000000 + entry_rva + 21;
      std::memcpy(entry + 8, &f_imm, 4);
    });
    world.Boot();
    EXPECT_EQ(world.engine().Fault(), "");
    EXPECT_EQ(sim::BuildReport(world)["entry_status"], "0x80000003");
  }
}

// A deep recursion at the entry point runs the stack pointer below the stack: both engines name
// the fault a stack overflow (the checked one at the first access below the stack).
TEST(EmulatedEngine, ARecursionPastTheStackIsAStackOverflow) {
  for (const char* engine : {"emulated", "checked"}) {
    SCOPED_TRACE(engine);
    sim::World world(sim::MakeComponents, Json::object(), "", engine);
    PatchModuleFile(world, [](uint8_t* te) {
      const uint8_t call_self[] = {0xE8, 0xFB, 0xFF, 0xFF, 0xFF};
      WriteEntry(te, call_self);
    });
    world.Boot();
    const std::string fault = world.engine().Fault();
    EXPECT_EQ(fault.rfind("guest fault (stack overflow): ESP 0x53", 0), 0u) << fault;
    EXPECT_NE(fault.find("is below the stack's end 0x53700000"), std::string::npos) << fault;
  }
}

// The entry point calls an rdtsc and a ret it pushed onto the stack: the emulated engine runs
// them, the rdtsc trapped to the board as it first ran and named by a finding; the checked one
// stops before the code runs, naming where it was.
TEST(CheckedEngine, CodeOutsideTheImagesCodeIsAFault) {
  const uint8_t code[] = {
      0x68, 0x0F, 0x31, 0xC3, 0x90,  // push 0x90C3310F: rdtsc; ret at [esp]
      0xFF, 0xD4,                    // call esp
      0x58,                          // pop eax
      0xB8, 0x03, 0x00, 0x00, 0x80,  // mov eax, 0x80000003
      0xC3,                          // ret
  };
  for (const char* engine : {"emulated", "checked"}) {
    SCOPED_TRACE(engine);
    sim::World world(sim::MakeComponents, Json::object(), "", engine);
    PatchModuleFile(world, [&](uint8_t* te) { WriteEntry(te, code); });
    world.Boot();
    const std::string fault = world.engine().Fault();
    const Json report = sim::BuildReport(world);
    if (std::string(engine) == "emulated") {
      EXPECT_EQ(fault, "");
      EXPECT_EQ(report["entry_status"], "0x80000003");
      EXPECT_EQ(report["engine"].value("privileged_at_run_time", 0), 1);
      const auto finding = std::find_if(
          report["findings"].begin(), report["findings"].end(),
          [](const Json& f) { return f["kind"] == "runtime_privileged"; });
      EXPECT_NE(finding, report["findings"].end()) << report["findings"].dump(1);
    } else {
      EXPECT_NE(fault.find("guest fault (memory): execution at 0x537FFF"), std::string::npos)
          << fault;
      EXPECT_NE(fault.find("outside the code it was given"), std::string::npos) << fault;
      EXPECT_NE(fault.find("(EIP in the stack)"), std::string::npos) << fault;
      EXPECT_FALSE(report["engine"].contains("privileged_at_run_time"));
    }
  }
}

// The module's sections as its image in the module volume describes them.
std::vector<sim::ImageSection> ModuleSections() {
  sim::World world(sim::MakeComponents, Json::object(), "", "checked");
  for (const sim::FlashVolume& v : world.foundation().volumes()) {
    if (!v.module_volume) continue;
    sim::FvReader reader(v.host, v.size);
    uint8_t type = 0;
    uint32_t size = 0;
    const uint8_t* image = sim::FindPeimImage(
        reader, reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr), &type, &size);
    sim::ImageInfo info;
    std::string error;
    if (image != nullptr && sim::ParseImage(image, size, &info, &error)) return info.sections;
  }
  return {};
}

// A store into the module's code or read-only data is a violation naming the section.
TEST(CheckedEngine, ReportsAWriteToTheImagesCodeOrReadOnlyData) {
  for (const sim::ImageSection& section : ModuleSections()) {
    if (section.name != ".text" && section.name != ".rdata") continue;
    SCOPED_TRACE(section.name);
    sim::World world(sim::MakeComponents, Json::object(), "", "checked");
    const uint32_t target = 0x53000000 + section.rva;
    PatchModuleFile(world, [&](uint8_t* te) {
      uint8_t code[] = {
          0xA3, 0x00, 0x00, 0x00, 0x00,  // mov [target], eax (address filled in)
          0xB8, 0x03, 0x00, 0x00, 0x80,  // mov eax, 0x80000003
          0xC3,                          // ret
      };
      std::memcpy(code + 1, &target, 4);
      WriteEntry(te, code);
    });
    world.Boot();
    const Json report = sim::BuildReport(world);
    const Json& violations = report["engine"]["memory_violations"];
    ASSERT_EQ(violations.size(), 1u) << violations.dump(1);
    EXPECT_EQ(violations[0]["access"], "write");
    EXPECT_EQ(violations[0]["address"], sim::Hex(target, 8));
    EXPECT_EQ(violations[0]["object"], "the image's section " + section.name + " (read-only)");
    EXPECT_EQ(violations[0]["function"], "_ModuleEntryPoint");
  }
}

TEST(CheckedEngine, DefaultBoardTouchesOnlyWhatItWasGiven) {
  test::ExpectEnginesAgree(Json::object(), "", "checked");
}

}  // namespace
