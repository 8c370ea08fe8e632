// A configured world: the board (bus, clock, device models), the Foundation with the peers'
// PPIs and HOBs, and the module, all set from one scenario.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/foundation/Engine.h"
#include "sim/foundation/Foundation.h"
#include "sim/hw/Bus.h"
#include "sim/hw/Context.h"
#include "sim/hw/Pci.h"
#include "sim/hw/Pcr.h"
#include "sim/scenario/Config.h"

namespace sim {

class EngineCache;
class World;

// One piece of the board or of the earlier firmware: reads its part of the scenario, builds its
// models, installs its peers, and adds what it knows to the report.
class Component {
 public:
  virtual ~Component() = default;
  virtual const char* Name() const = 0;
  // Reads the component's keys from the scenario (root is the whole scenario object).
  virtual void Configure(ConfigSection& root) = 0;
  // The effective settings, in the scenario's own form (for `peisim default-scenario`): merged
  // into the root object.
  virtual void Describe(Json& root) const = 0;
  // Creates device models on the board. Runs before the Foundation exists.
  virtual void Build(World& /*world*/) {}
  // Sets what the Foundation is created with (boot mode, arenas, withheld inputs). Runs after
  // Build, before the Foundation exists.
  virtual void ConfigureFoundation(FoundationOptions& /*options*/) const {}
  // Installs PPIs, HOBs, variables and volumes. Runs after the Foundation exists.
  virtual void Install(World& /*world*/) {}
  // Adds decoded records and sections to the report after the boot.
  virtual void Report(const World& /*world*/, Json& /*report*/) const {}
};

// Makes every component of a board, in build order. The creator of a World says which: the
// standard board's is MakeComponents (sim/components/Components.h).
using ComponentFactory = std::vector<std::unique_ptr<Component>> (*)();

struct BootResult {
  EFI_STATUS entry_status = 0;
  std::optional<EFI_STATUS> end_of_pei_status;
  uint64_t entry_ns = 0;       // virtual time the entry point took
  uint64_t end_of_pei_ns = 0;  // virtual time the end-of-PEI callback took
  bool booted = false;
  // Guarded bytes the boot changed (checked once both phases have run).
  std::vector<GuardViolation> guard_violations;
  // Set when the watchdog stopped the boot (the phase it stopped in did not return).
  std::optional<WatchdogStop> stopped;
  bool entry_returned = false;
};

class World {
 public:
  // A board of the components `make_components` gives, configured by the scenario. Throws
  // ScenarioError on a bad scenario. Relative file names in it are taken from base_dir (the
  // scenario file's directory). The engine runs the module: "native" (host code) or "emulated"
  // (its firmware image). `engines` is lent by whoever boots many boards, so that an emulated
  // boot takes up what the last one left (see EngineCache); it must outlive the World. Null: the
  // World has its own.
  World(ComponentFactory make_components, const Json& scenario, const std::string& base_dir = "",
        const std::string& engine = "native", EngineCache* engines = nullptr);
  ~World();

  // Dispatches the module, then signals the end of PEI, with this World's context active. A boot
  // the watchdog stops ends there, with `stopped` set in the result.
  const BootResult& Boot();
  const BootResult& result() const { return result_; }

  // What this World's parts share: its bus, its Foundation and the World itself.
  SimContext& context() { return context_; }
  Bus& bus() { return bus_; }
  const Bus& bus() const { return bus_; }
  PciConfigSpace& pci() { return pci_; }
  const PciConfigSpace& pci() const { return pci_; }
  PcrWindow& pcr() { return pcr_; }
  Engine& engine() { return *engine_; }
  // What the World's emulated boots take up and hand on, the image they run included.
  EngineCache& engines() { return *engines_; }
  const Engine& engine() const { return *engine_; }
  Foundation& foundation() { return *foundation_; }
  const Foundation& foundation() const { return *foundation_; }
  const Json& scenario() const { return scenario_; }

  template <typename T>
  T* Get() const {
    for (const auto& c : components_) {
      if (auto* p = dynamic_cast<T*>(c.get())) return p;
    }
    return nullptr;
  }
  const std::vector<std::unique_ptr<Component>>& components() const { return components_; }
  // What made the components: another world of the same board is made with it.
  ComponentFactory component_factory() const { return make_components_; }

  // Names for GUIDs in reports.
  void NameGuid(const EFI_GUID& guid, const std::string& name);
  std::string GuidName(const EFI_GUID& guid) const;

  // The effective scenario of the board those components make when nothing is set.
  static Json DefaultScenario(ComponentFactory make_components);

 private:
  ComponentFactory make_components_;
  Json scenario_;
  Bus bus_;
  PciConfigSpace pci_;
  PcrWindow pcr_;
  std::unique_ptr<EngineCache> own_engines_;  // when none is lent
  EngineCache* engines_;                      // the lent one or own_engines_
  SimContext context_;
  std::vector<std::unique_ptr<Component>> components_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Foundation> foundation_;
  BootResult result_;
  std::vector<std::pair<EFI_GUID, std::string>> guid_names_;
};

// The World whose context is active, for the peers' functions the module calls (they get no
// argument that leads to their component). Aborts when no World's boot runs.
World& ActiveWorld();

// JSON merge patch: objects merge recursively, null deletes a key, anything else replaces.
void MergePatch(Json& target, const Json& patch);

}  // namespace sim
