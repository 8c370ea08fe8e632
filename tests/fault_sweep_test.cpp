// Error injection swept over everything the default board offers: every pool allocation and
// every HOB creation failing in turn, every published PPI and GUID HOB taken away in turn, every
// variable absent, shorter or longer than its image, and every device setting of the scenario
// pushed to its extremes. The cases are enumerated from a clean boot and from the default
// scenario, so peers, variables and devices that components add are swept without edits here.
//
// Each boot must complete: the entry point returns, the end-of-PEI callback runs and gives
// EFI_SUCCESS, and no guard is touched (the harness checks that on every boot).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/components/Components.h"
#include "sim/components/Variables.h"
#include "sim/scenario/ScenarioLeaves.h"
#include "support/Harness.h"

namespace {

using sim::Json;

void ExpectCompleteBoot(const Json& patch) {
  auto world = test::Boot(patch);
  const sim::BootResult& r = world->result();
  ASSERT_TRUE(r.booted);
  ASSERT_TRUE(r.end_of_pei_status.has_value()) << "the end-of-PEI callback did not run";
  EXPECT_EQ(*r.end_of_pei_status, EFI_SUCCESS);
}

// How many times a clean default boot called a service.
uint32_t CountCalls(const char* service) {
  auto world = test::Boot();
  uint32_t n = 0;
  for (const sim::ServiceCall& c : world->foundation().calls()) n += c.service == service;
  return n;
}

TEST(FaultSweep, EveryPoolAllocationFailingInTurn) {
  const uint32_t count = CountCalls("AllocatePool");
  for (uint32_t n = 1; n <= count + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count) + " fails");
    ExpectCompleteBoot({{"foundation", {{"fail_allocation", {n}}}}});
  }
  // And with the pool exhausted from the first call on.
  ExpectCompleteBoot({{"foundation", {{"pool_limit", 0}}}});
}

TEST(FaultSweep, EveryCreateHobFailingInTurn) {
  const uint32_t count = CountCalls("CreateHob");
  for (uint32_t n = 1; n <= count + 1; ++n) {
    SCOPED_TRACE("CreateHob " + std::to_string(n) + " of " + std::to_string(count) + " fails");
    ExpectCompleteBoot({{"foundation", {{"fail_create_hob", {n}}}}});
  }
  // Every creation failing at once.
  Json all = Json::array();
  for (uint32_t n = 1; n <= count; ++n) all.push_back(n);
  ExpectCompleteBoot({{"foundation", {{"fail_create_hob", all}}}});
}

TEST(FaultSweep, EveryPublishedPpiAndHobAbsentInTurn) {
  std::vector<EFI_GUID> published;
  {
    sim::World world(sim::MakeComponents, Json::object());
    published = world.foundation().PublishedGuids();
  }
  // The variable PPI and the FV PPI at least: the Foundation publishes them itself.
  ASSERT_GE(published.size(), 2u);
  for (const EFI_GUID& guid : published) {
    const std::string text = sim::GuidToString(guid);
    SCOPED_TRACE("withheld " + text);
    auto world = test::Boot({{"foundation", {{"withhold", {text}}}}});
    for (const EFI_GUID& still : world->foundation().PublishedGuids()) {
      EXPECT_FALSE(CompareGuid(&still, &guid)) << "withholding did not take " << text << " away";
    }
    ASSERT_TRUE(world->result().end_of_pei_status.has_value());
    EXPECT_EQ(*world->result().end_of_pei_status, EFI_SUCCESS);
  }
  // Everything at once.
  Json all = Json::array();
  for (const EFI_GUID& guid : published) all.push_back(sim::GuidToString(guid));
  ExpectCompleteBoot({{"foundation", {{"withhold", all}}}});
}

TEST(FaultSweep, EveryVariableAbsentShorterAndLonger) {
  std::vector<sim::VariableSetting> variables;
  {
    sim::World world(sim::MakeComponents, Json::object());
    variables = world.Get<sim::VariablesComponent>()->variables();
  }
  ASSERT_GE(variables.size(), 5u);
  for (const sim::VariableSetting& variable : variables) {
    SCOPED_TRACE(variable.name);
    ExpectCompleteBoot({{"variables", {{variable.name, nullptr}}}});
    for (uint32_t size :
         {0u, variable.size / 2, variable.size - 1, variable.size + 1, variable.size * 2 + 16}) {
      if (variable.size == 0) break;
      SCOPED_TRACE("size " + std::to_string(size) + " for an image of " +
                   std::to_string(variable.size));
      // Edits that no longer fit the shorter image are dropped with it.
      const bool edits_fit =
          variable.edits.empty() ||
          variable.edits.rbegin()->first + variable.edits.rbegin()->second.second <= size;
      ExpectCompleteBoot(
          {{"variables", {{variable.name, {{"size", size}, {"replace_edits", !edits_fit}}}}}});
    }
    // Every byte set: the largest value of each field.
    ExpectCompleteBoot(
        {{"variables", {{variable.name, {{"bytes", std::string(2 * variable.size, 'f')}}}}}});
  }
}

// Each device setting of the scenario (a presence flag, an answer, a count, a base) flipped or
// pushed to 0 and to all-ones: devices absent, stuck, answering garbage.
TEST(FaultSweep, EveryDeviceSettingAtItsExtremes) {
  const Json base = sim::World::DefaultScenario(sim::MakeComponents);
  const std::vector<sim::ScenarioLeaf> leaves = sim::ScenarioLeaves(base);
  ASSERT_FALSE(leaves.empty());
  int booted = 0;
  for (const sim::ScenarioLeaf& leaf : leaves) {
    std::vector<uint64_t> values;
    if (leaf.is_bool) {
      values = {leaf.value ^ 1};
    } else {
      values = {0, sim::WidthMask(leaf.bytes)};
    }
    for (uint64_t value : values) {
      Json scenario = base;
      sim::SetLeaf(scenario, leaf, value);
      SCOPED_TRACE(leaf.path.to_string() + " = " + sim::Hex(value));
      try {
        // A value the key does not accept is no case.
        sim::World probe(sim::MakeComponents, scenario);
      } catch (const sim::ScenarioError&) {
        continue;
      }
      ExpectCompleteBoot(scenario);
      ++booted;
    }
  }
  EXPECT_GT(booted, 0);
}

// Every PCI function of the board, in turn, never answering (all-ones, as a function held in
// reset or missing reads).
TEST(FaultSweep, EveryPciFunctionSilentInTurn) {
  std::vector<uint32_t> functions;
  {
    sim::World world(sim::MakeComponents, Json::object());
    for (const auto& [bdf, fn] : world.pci().functions()) functions.push_back(bdf);
  }
  ASSERT_FALSE(functions.empty());
  for (uint32_t bdf : functions) {
    SCOPED_TRACE("function " + sim::Hex(bdf, 4) + " silent");
    sim::World world(sim::MakeComponents, Json::object());
    world.pci().Find(bdf)->answers = [] { return false; };
    world.Boot();
    EXPECT_TRUE(world.result().guard_violations.empty()) << test::GuardReport(world);
    ASSERT_TRUE(world.result().end_of_pei_status.has_value());
    EXPECT_EQ(*world.result().end_of_pei_status, EFI_SUCCESS);
  }
}

TEST(FaultSweep, NoVariablePpiAndNoFvPpi) {
  ExpectCompleteBoot({{"foundation", {{"variable_ppi", false}, {"fv_ppi", false}}}});
}

}  // namespace

namespace {

// The sweeps' view of a scenario: device settings only, each with a replacement of its size.
TEST(ScenarioLeaves, DeviceSettingsOnlyWithTheirMagnitude) {
  const Json scenario = {
      {"boot_mode", "s3"},
      {"timing", {{"io_ns", 1000}}},
      {"foundation", {{"pool_limit", "0x100000"}}},
      {"variables", {{"Setup", {{"size", 4718}}}}},
      {"pch",
       {{"pmc_present", true},
        {"lpc_device_id", "0xA145"},
        {"pcr", {{"0xEF:0x2778", "0x00000401"}}}}},
      {"ec", {{"name", "0xnot-a-number"}, {"busy_polls", 3}, {"script", {1, "0x1FF"}}}}};
  const std::vector<sim::ScenarioLeaf> leaves = sim::ScenarioLeaves(scenario);
  std::vector<std::string> paths;
  for (const auto& leaf : leaves)
    paths.push_back(leaf.path.to_string() +
                    (leaf.is_bool ? " bool" : " " + std::to_string(leaf.bytes)));
  EXPECT_EQ(paths, (std::vector<std::string>{"/pch/pmc_present bool", "/pch/lpc_device_id 2",
                                             "/pch/pcr/0xEF:0x2778 4", "/ec/busy_polls 1",
                                             "/ec/script/0 1", "/ec/script/1 2"}));
  Json changed = scenario;
  sim::SetLeaf(changed, leaves[1], 0xFFFF);
  sim::SetLeaf(changed, leaves[0], 0);
  EXPECT_EQ(changed["pch"]["lpc_device_id"], "0xFFFF");
  EXPECT_EQ(changed["pch"]["pmc_present"], false);
}

}  // namespace
