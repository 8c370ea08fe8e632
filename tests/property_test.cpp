// Properties of the whole boot over many boards generated from the default one by a fixed
// pseudo-random sequence: boot modes, setup bytes, variables missing or resized, peers withheld,
// device settings changed. The generator only knows the scenario's shape, so boards gain the
// settings that components add.
#include <gtest/gtest.h>
#include <set>

#include <map>
#include <string>
#include <vector>

#include "sim/components/Components.h"
#include "sim/components/Variables.h"
#include "sim/components/Pch.h"
#include "sim/scenario/ScenarioLeaves.h"
#include "support/Harness.h"

namespace {

using sim::Json;

// splitmix64: the same sequence on every host and library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }

 private:
  uint64_t state_;
};

struct Inventory {
  Json base;
  std::vector<sim::ScenarioLeaf> leaves;
  std::vector<sim::VariableSetting> variables;
  std::vector<EFI_GUID> published;
};

const Inventory& DefaultInventory() {
  static const Inventory inventory = [] {
    Inventory inv;
    inv.base = sim::World::DefaultScenario(sim::MakeComponents);
    inv.leaves = sim::ScenarioLeaves(inv.base);
    sim::World world(sim::MakeComponents, Json::object());
    inv.variables = world.Get<sim::VariablesComponent>()->variables();
    inv.published = world.foundation().PublishedGuids();
    return inv;
  }();
  return inventory;
}

// One generated board. Settings the scenario reader refuses are left at their defaults.
Json GenerateScenario(uint64_t seed) {
  const Inventory& inv = DefaultInventory();
  Rng rng(seed);
  Json patch = Json::object();
  static const char* kModes[] = {"normal", "s3", "s4"};
  patch["boot_mode"] =
      rng.Chance(75) ? Json(kModes[rng.Below(3)]) : Json(sim::Hex(rng.Below(0x100)));
  for (const sim::VariableSetting& v : inv.variables) {
    if (rng.Chance(8)) {
      patch["variables"][v.name] = nullptr;
      continue;
    }
    if (v.size == 0) continue;
    const uint32_t edits = rng.Chance(50) ? rng.Below(24) : 0;
    for (uint32_t i = 0; i < edits; ++i) {
      // Half the edits on the bytes the board already sets, where the module looks first.
      uint32_t offset = rng.Below(v.size);
      if (!v.edits.empty() && rng.Chance(50)) {
        auto it = v.edits.begin();
        std::advance(it, rng.Below(static_cast<uint32_t>(v.edits.size())));
        offset = it->first;
      }
      patch["variables"][v.name]["edits"][sim::Hex(offset)] = sim::Hex(rng.Below(0x100));
    }
    if (rng.Chance(5)) {
      patch["variables"][v.name]["size"] = v.size + rng.Below(3) - 1;
      patch["variables"][v.name]["replace_edits"] = true;
      patch["variables"][v.name].erase("edits");
    }
  }
  Json withheld = Json::array();
  for (const EFI_GUID& g : inv.published) {
    if (rng.Chance(10)) withheld.push_back(sim::GuidToString(g));
  }
  patch["foundation"]["withhold"] = withheld;
  for (const sim::ScenarioLeaf& leaf : inv.leaves) {
    if (!rng.Chance(15)) continue;
    const uint64_t value =
        leaf.is_bool ? (leaf.value ^ 1) : (rng.Next() & sim::WidthMask(leaf.bytes));
    Json trial = patch;
    sim::SetLeaf(trial, leaf, value);
    try {
      sim::World probe(sim::MakeComponents, trial);
      patch = trial;
    } catch (const sim::ScenarioError&) {
    }
  }
  return patch;
}

constexpr uint64_t kScenarios = 48;

TEST(BootProperties, SameScenarioTwiceGivesIdenticalReportAndTrace) {
  for (uint64_t seed = 1; seed <= kScenarios; ++seed) {
    const Json scenario = GenerateScenario(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + scenario.dump());
    std::string report[2];
    std::string trace[2];
    for (int run = 0; run < 2; ++run) {
      auto world = test::Boot(scenario);
      report[run] = sim::BuildReport(*world).dump();
      trace[run] = sim::TraceText(*world);
    }
    EXPECT_EQ(report[0], report[1]);
    EXPECT_EQ(trace[0], trace[1]);
  }
}

TEST(BootProperties, EndOfPeiAlwaysSucceedsAndBusNumbersAreRestored) {
  for (uint64_t seed = 1000; seed < 1000 + kScenarios; ++seed) {
    const Json scenario = GenerateScenario(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + scenario.dump());
    if (test::BothEngines()) test::ExpectEnginesAgree(scenario);
    auto world = std::make_unique<sim::World>(sim::MakeComponents, scenario);
    // Every bus-0 bridge register at 0x18 as the board built it.
    std::map<uint32_t, uint64_t> before;
    for (const auto& [bdf, fn] : world->pci().functions()) {
      if ((bdf >> 8) == 0) before[bdf] = fn->config().Peek(sim::kPciBusNumbers, 4);
    }
    world->Boot();
    EXPECT_TRUE(world->result().guard_violations.empty()) << test::GuardReport(*world);
    ASSERT_TRUE(world->result().end_of_pei_status.has_value());
    EXPECT_EQ(*world->result().end_of_pei_status, EFI_SUCCESS);
    for (const auto& [bdf, value] : before) {
      const sim::PciFunction* fn = world->pci().Find(bdf);
      ASSERT_NE(fn, nullptr);
      EXPECT_EQ(fn->config().Peek(sim::kPciBusNumbers, 4), value)
          << "bus numbers of " << fn->name() << " (" << sim::Hex(bdf, 4) << ") not restored";
    }
    // The trace agrees: the last write of each bus-number register puts its first value back.
    std::map<uint64_t, uint64_t> last_write;
    for (const sim::TraceEntry& e : world->bus().trace().entries()) {
      const uint64_t offset = e.address - sim::kEcamBase;
      if (e.kind != sim::AccessKind::kMmio || e.address < sim::kEcamBase || offset >= 0x100000 ||
          (offset & 0xFFF) != sim::kPciBusNumbers || !e.write) {
        continue;
      }
      last_write[offset >> 12] = e.value;
    }
    for (const auto& [bdf, value] : last_write) {
      auto it = before.find(static_cast<uint32_t>(bdf));
      if (it != before.end()) {
        EXPECT_EQ(value, it->second & 0xFFFFFFFF) << "last write to " << sim::Hex(bdf, 4);
      }
    }
  }
}

// The built-in board is complete: the module reaches a device at every address it uses. This
// holds only once every component the module talks to is on the board; a site listed here names
// the model that is missing.
TEST(BootProperties, DefaultBoardMakesNoUnclaimedAccess) {
  auto world = test::Boot();
  const Json report = sim::BuildReport(*world);
  EXPECT_EQ(report["unclaimed_accesses"], 0u) << report["unclaimed_sites"].dump(1);
}

// Write-one-to-clear status registers are cleared by writing back the value just read with the
// register's fixed mask ORed in (TCO2 status and the GPIO SMI status are written outright).
// Checked on every write the module makes to one of them, on every generated board.
TEST(BootProperties, StatusRegistersAreWrittenWithTheirMasks) {
  struct Mask {
    const char* reg;
    uint64_t mask;
    bool read_first;  // the value written is the value read, ORed with the mask
  };
  const Mask kMasks[] = {
      {"PM1_STS", 0x8D21, true},    {"SMI_STS", 0x16874, true}, {"DEVACT_STS", 0x13C0, true},
      {"TCO1_STS", 0x178E, true},   {"TCO2_STS", 0xFFFE, false}, {"PMCSR", 0x8000, true},
  };
  // GPE0 bits 127..96 take bit 10 as well on these PCH ids.
  const std::set<uint64_t> kBit10Ids = {0xA14D, 0xA14E, 0xA14F, 0xA141, 0x9D40,
                                        0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48};
  size_t checked = 0;
  for (uint64_t seed = 0; seed <= kScenarios; ++seed) {
    const Json scenario = seed == 0 ? Json::object() : GenerateScenario(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + scenario.dump());
    auto world = test::Boot(scenario);
    const uint64_t lpc_id = world->Get<sim::PchComponent>()->lpc_device_id();
    std::map<uint64_t, uint64_t> last_read;  // address -> the last value read there
    for (const sim::TraceEntry& e : world->bus().trace().entries()) {
      if (!e.write) {
        last_read[e.address] = e.last_value;
        continue;
      }
      if (e.reg == nullptr) continue;
      const std::string reg = e.reg;
      if (reg.size() >= 11 && reg.compare(reg.size() - 11, 11, "GPI_SMI_STS") == 0) {
        EXPECT_EQ(e.value, 0xFFFFFFFFu) << reg;
        ++checked;
        continue;
      }
      uint64_t mask = 0;
      bool read_first = true;
      if (reg == "GPE0_STS_127_96") {
        mask = kBit10Ids.count(lpc_id) ? 0x12FC2 : 0x12BC2;
      } else {
        const Mask* m = nullptr;
        for (const Mask& candidate : kMasks) {
          if (reg == candidate.reg) m = &candidate;
        }
        if (m == nullptr) continue;
        mask = m->mask;
        read_first = m->read_first;
      }
      ++checked;
      if (!read_first) {
        EXPECT_EQ(e.value, mask) << reg;
        continue;
      }
      ASSERT_TRUE(last_read.count(e.address)) << reg << " written without being read";
      EXPECT_EQ(e.value, last_read[e.address] | mask) << reg;
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
