// The emulated engine runs the module's firmware image, not the host build of the module, and
// gives the report the native engine gives. A wrong image shows as a difference or a named fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "module/core/ModuleState.h"
#include "pi/FirmwareVolume.h"
#include "sim/engine/EmulatedEngine.h"
#include "sim/components/Components.h"
#include "sim/foundation/FvImage.h"
#include "support/Harness.h"
#include "support/ModuleImage.h"

namespace {

namespace fs = std::filesystem;
using sim::Json;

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

using test::EntryCode;
using test::PatchModuleFile;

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

TEST(CheckedEngine, DefaultBoardTouchesOnlyWhatItWasGiven) {
  test::ExpectEnginesAgree(Json::object(), "", "checked");
}

}  // namespace
