/*
 * Assembles a simulated board from a scenario and runs a module on it. The constructor takes the
 * components through configuring, building, Foundation options and installing, in that order; Boot
 * then runs the module's entry and the end-of-PEI signal, timing both on the bus clock.
 * DefaultScenario only configures and describes a fresh set of components, so it needs no board.
 */
#include "sim/scenario/World.h"

#include <cstdio>
#include <cstdlib>

#include "pi/Guids.h"
#include "sim/engine/Engines.h"

namespace sim {

// Finds the board through the active context, which Boot sets for its own duration, so a peer's
// function needs no World argument.
World& ActiveWorld() {
  const SimContext* context = ActiveContext();
  if (context == nullptr || context->world() == nullptr) {
    std::fprintf(stderr, "peisim: a peer's function called with no simulated board attached\n");
    std::abort();
  }
  return *context->world();
}

// Objects merge key by key, null deletes a key, and anything else, arrays included, replaces the
// target whole. {"a":1,"b":2} patched with {"a":null,"b":{"c":3}} becomes {"b":{"c":3}}.
void MergePatch(Json& target, const Json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_null()) {
      target.erase(it.key());
    } else {
      MergePatch(target[it.key()], *it);
    }
  }
}

World::World(ComponentFactory make_components, const Json& scenario, const std::string& base_dir,
             const std::string& engine, EngineCache* engines)
    : make_components_(make_components),
      scenario_(scenario.is_null() ? Json::object() : scenario),
      pci_(bus_),
      pcr_(bus_),
      own_engines_(engines == nullptr ? std::make_unique<EngineCache>() : nullptr),
      engines_(engines != nullptr ? engines : own_engines_.get()),
      context_(bus_) {
  context_.set_world(this);
  if (!scenario_.is_object()) throw ScenarioError("scenario: expected a JSON object");
  CheckScenarioShape(scenario_);
  components_ = make_components_();
  ConfigSection root(&scenario_, "");
  root.context()->base_dir = base_dir;
  for (auto& c : components_) c->Configure(root);
  // Comes after the loop because all components read from this one root section.
  root.Finish();

  for (auto& c : components_) c->Build(*this);
  FoundationOptions options;
  // The options are shared and must be complete before the Foundation is constructed from them;
  // Install follows once it exists.
  for (const auto& c : components_) c->ConfigureFoundation(options);
  engine_ = MakeEngine(engine, *engines_);
  foundation_ = std::make_unique<Foundation>(context_, options, *engine_);
  NameGuid(gEfiPeiReadOnlyVariable2PpiGuid, "EFI_PEI_READ_ONLY_VARIABLE2_PPI");
  NameGuid(gEfiEndOfPeiSignalPpiGuid, "EndOfPeiSignalPpi");
  // The PI specification gives this PPI the same GUID as the file system format.
  NameGuid(gEfiFirmwareFileSystem2Guid, "EFI_PEI_FIRMWARE_VOLUME_PPI");
  for (auto& c : components_) c->Install(*this);
}

World::~World() = default;

// A stop can come from either phase, and in_entry tells which one is charged. With start 100,
// entry returning at 400 and a stop at 900, entry_ns is 300 and end_of_pei_ns 500.
const BootResult& World::Boot() {
  const uint64_t start = bus_.clock().now_ns();
  uint64_t entered = start;
  bool in_entry = true;
  const ActiveScope active(context_);
  try {
    result_.entry_status = foundation_->DispatchModule();
    entered = bus_.clock().now_ns();
    bus_.trace().AddEvent(start, "phase", "entry", entered - start);
    in_entry = false;
    result_.entry_returned = true;
    foundation_->SignalEndOfPei();
  } catch (const BootStopped& stopped) {
    result_.stopped = stopped.stop;
    if (in_entry) entered = bus_.clock().now_ns();
  }
  const uint64_t ended = bus_.clock().now_ns();
  if (in_entry) {
    bus_.trace().AddEvent(start, "phase", "entry", entered - start);
  } else {
    bus_.trace().AddEvent(entered, "phase", "end_of_pei", ended - entered);
  }
  result_.end_of_pei_status = foundation_->end_of_pei_status();
  result_.entry_ns = entered - start;
  result_.end_of_pei_ns = ended - entered;
  result_.booted = true;
  // Reached after a stopped boot as well, so guard damage is reported either way.
  result_.guard_violations = foundation_->CheckGuards();
  return result_;
}

// A GUID keeps one name, the latest given, so a component's Install can replace the names set in
// the constructor.
void World::NameGuid(const EFI_GUID& guid, const std::string& name) {
  for (auto& [g, n] : guid_names_) {
    if (CompareGuid(&g, &guid)) {
      n = name;
      return;
    }
  }
  guid_names_.emplace_back(guid, name);
}

std::string World::GuidName(const EFI_GUID& guid) const {
  for (const auto& [g, n] : guid_names_) {
    if (CompareGuid(&g, &guid)) return n;
  }
  return "";
}

Json World::DefaultScenario(ComponentFactory make_components) {
  Json root = Json::object();
  auto components = make_components();
  Json empty = Json::object();
  ConfigSection section(&empty, "");
  for (auto& c : components) c->Configure(section);
  for (auto& c : components) c->Describe(root);
  return root;
}

}  // namespace sim
