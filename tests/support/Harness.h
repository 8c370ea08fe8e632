// Shared helpers of the test suites: boards from JSON patches, trace queries.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/components/Components.h"
#include "sim/engine/EngineCache.h"
#include "sim/engine/ModuleFirmware.h"
#include "sim/report/Coverage.h"
#include "sim/report/EngineAgreement.h"
#include "sim/report/Report.h"
#include "sim/scenario/World.h"

namespace test {

using sim::Json;

// The example scenarios of scenarios/, by name (without .json), sorted; and a name as a test
// parameter name may spell it.
inline std::vector<std::string> ScenarioNames() {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(PEISIM_SOURCE_DIR) / "scenarios")) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}
inline std::string TestName(std::string name) {
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
}

// PEISIM_COVERAGE_DIR set: what the suite's emulated boots execute of the image, written when
// the test program ends as DIR/PID.info (an lcov tracefile; make coverage merges them).
struct SuiteCoverage {
  std::string dir;
  sim::ExecutedCode code;
  ~SuiteCoverage() {
    if (dir.empty() || code.instructions.empty()) return;
    std::ofstream(dir + "/" + std::to_string(getpid()) + ".info")
        << sim::CoverageTracefile(sim::ModuleDebugInfo(), code, "suite");
  }
};

// What the suite's emulated boots hand on to each other (the processor with its translations of
// the image): lent to every World the helpers make.
inline sim::EngineCache& SuiteEngines() {
  static SuiteCoverage coverage;  // made first, so it is written after the last boot
  static sim::EngineCache engines;
  static const bool recording = [] {
    const char* dir = std::getenv("PEISIM_COVERAGE_DIR");
    if (dir == nullptr || *dir == '\0') return false;
    coverage.dir = dir;
    engines.set_coverage(&coverage.code);
    return true;
  }();
  (void)recording;
  return engines;
}

// Guarded bytes (after pool and peer allocations, past the HOB list end, the Foundation's
// tables, flash) that a boot changed: a write outside what the module was given.
inline std::string GuardReport(const std::vector<sim::GuardViolation>& violations) {
  std::string out;
  for (const sim::GuardViolation& g : violations) {
    out += g.area + ": " + std::to_string(g.bytes) + " byte(s) changed from " +
           sim::Hex(g.address, 8) + "\n";
  }
  return out;
}
inline std::string GuardReport(const sim::World& world) {
  return GuardReport(world.result().guard_violations);
}

// For tests that call module operations directly (test::Attach): the guards as they are now.
inline void ExpectGuardsIntact(const sim::World& world) {
  const auto violations = world.foundation().CheckGuards();
  EXPECT_TRUE(violations.empty()) << GuardReport(violations);
}

// The report of a board booted by one engine, and where that engine put the module's image.
struct EngineRun {
  Json report;
  sim::ImageRange image;
  std::string fault;
};
inline EngineRun RunWithEngine(const Json& scenario, const std::string& engine,
                               const std::string& base_dir = "") {
  sim::World world(sim::MakeComponents, scenario, base_dir, engine, &SuiteEngines());
  world.Boot();
  return {sim::BuildReport(world), world.engine().ImageRange(), world.engine().Fault()};
}

// The engine a test boots a board with besides the native one: PEISIM_ENGINES=both gives the
// emulated engine, PEISIM_ENGINES=checked the emulated engine with every guest load and store
// checked; unset, none.
inline std::string SecondEngine() {
  const char* engines = std::getenv("PEISIM_ENGINES");
  const std::string value = engines != nullptr ? engines : "";
  return value == "both" ? "emulated" : value == "checked" ? "checked" : "";
}
inline bool BothEngines() { return !SecondEngine().empty(); }

// The board booted by both engines gives the same report, but for where the module's image lies;
// a checked run also finds no guest access outside what the guest may touch.
inline void ExpectEnginesAgree(const Json& scenario, const std::string& base_dir = "",
                               std::string second = "") {
  if (second.empty()) second = BothEngines() ? SecondEngine() : "emulated";
  const EngineRun native = RunWithEngine(scenario, "native", base_dir);
  const EngineRun emulated = RunWithEngine(scenario, second, base_dir);
  EXPECT_EQ(emulated.fault, "");
  std::string text;
  for (const std::string& d :
       sim::EngineDifferences(native.report, native.image, emulated.report, emulated.image)) {
    text += d.size() > 600 ? d.substr(0, 600) + "...\n" : d + "\n";
  }
  EXPECT_EQ(text, "") << "the native and " << second << " engines disagree";
  if (second == "checked") {
    EXPECT_EQ(emulated.report["engine"]["memory_violation_count"], 0)
        << emulated.report["engine"]["memory_violations"].dump(1);
  }
}

// PEISIM_ENGINES set: every board a test boots through Boot() is also booted by the second
// engine, and the two reports must agree (the engine agreement run of the suites).
// The built-in board with `patch` merged over it, booted. Every boot checks the guards.
inline std::unique_ptr<sim::World> Boot(const Json& patch = Json::object()) {
  if (BothEngines()) ExpectEnginesAgree(patch);
  auto world =
      std::make_unique<sim::World>(sim::MakeComponents, patch, "", "native", &SuiteEngines());
  world->Boot();
  EXPECT_TRUE(world->result().guard_violations.empty()) << GuardReport(*world);
  return world;
}

// A board, not booted, attached so module operations can be called directly.
inline std::unique_ptr<sim::World> Attach(const Json& patch = Json::object()) {
  auto world =
      std::make_unique<sim::World>(sim::MakeComponents, patch, "", "native", &SuiteEngines());
  world->foundation().AttachForDirectCalls();
  return world;
}

// A board attached as Attach does, with its module's image loaded on the emulated engine: code
// no boot reaches runs on the image through CallImage.
inline std::unique_ptr<sim::World> AttachImage(const Json& patch = Json::object()) {
  auto world =
      std::make_unique<sim::World>(sim::MakeComponents, patch, "", "emulated", &SuiteEngines());
  world->foundation().AttachForDirectCalls();
  return world;
}
// Calls the image's function `name` (as the image's symbols name it, without parameters) with
// 32-bit cdecl arguments; gives EAX.
inline uint32_t CallImage(sim::World& world, const std::string& name,
                          const std::vector<uint32_t>& args) {
  const std::optional<uint32_t> rva = sim::ModuleSymbolAddress(name);
  EXPECT_TRUE(rva.has_value()) << name << " is not a symbol of the image";
  if (!rva) return 0;
  const uint64_t result =
      world.engine().CallGuest(world.engine().ImageRange().first + *rva,
                               std::span<const uint32_t>(args.begin(), args.size()));
  EXPECT_EQ(world.engine().Fault(), "") << name;
  return static_cast<uint32_t>(result);
}

// Trace entries of one kind (writes or reads), optionally of one address.
inline std::vector<sim::TraceEntry> Accesses(const sim::World& world, sim::AccessKind kind,
                                             bool write,
                                             std::optional<uint64_t> address = std::nullopt) {
  std::vector<sim::TraceEntry> out;
  for (const sim::TraceEntry& e : world.bus().trace().entries()) {
    if (e.kind == kind && e.write == write && (!address || e.address == *address)) out.push_back(e);
  }
  return out;
}

// The services the module called, as "Service(detail)".
inline std::vector<std::string> Calls(const sim::World& world) {
  std::vector<std::string> out;
  for (const sim::ServiceCall& c : world.foundation().calls())
    out.push_back(c.service + "(" + c.detail + ")");
  return out;
}

// Setup image edits as a scenario patch: {"variables": {name: {"edits": {...}}}}.
inline Json SetByte(const std::string& variable, uint32_t offset, uint64_t value, int width = 1) {
  Json edit = {{"value", sim::Hex(value)}, {"width", width}};
  return {{"variables", {{variable, {{"edits", {{sim::Hex(offset), edit}}}}}}}};
}

inline Json Merge(Json a, const Json& b) {
  sim::MergePatch(a, b);
  return a;
}

}  // namespace test
