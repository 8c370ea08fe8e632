/*
 * Sets up the simulated embedded controller from the scenario and reports the traffic it saw.
 * Configure fills behaviour_ with status timing and per-command answers, and Build hands it to the
 * device, so it has to be complete by then. Report also looks beyond the controller: it follows
 * the CPU policy block to the access function stored there.
 */
#include "sim/components/Ec.h"

#include <string>

#include "module/policy/cpu/CpuPolicyRecords.h"
#include "sim/components/CpuPolicyPpi.h"
#include "sim/scenario/Records.h"

namespace sim {

namespace {

// A count of status reads, or the word meaning "no count ends it".
std::optional<uint32_t> ReadCount(ConfigSection& section, const char* key, const char* endless,
                                  std::optional<uint32_t> fallback) {
  const Json* value = section.Raw(key);
  // A missing or null value keeps the fallback. That differs from the nullopt below, which is a
  // real setting: no count ends the wait.
  if (value == nullptr) return fallback;
  if (value->is_string() && value->get<std::string>() == endless) return std::nullopt;
  try {
    return static_cast<uint32_t>(ParseNumber(*value, section.path() + "." + key, 0xFFFFFFFF));
  } catch (const ScenarioError&) {
    // Replaces the parser's error with one that names both accepted forms. Fail must not return,
    // since the function has no value to give after it.
    section.Fail(key, std::string("expected a number of status reads or \"") + endless +
                          "\", got " + Shown(*value));
  }
}

Json CountJson(std::optional<uint32_t> count, const char* endless) {
  // Tests whether a count is set, not its value: 0 is written as 0, and only an empty optional
  // becomes the word.
  return count ? Json(*count) : Json(endless);
}

}  // namespace

void EcComponent::Configure(ConfigSection& root) {
  ConfigSection ec = root.Child("ec");
  present_ = ec.Bool("present", present_);
  behaviour_.ibf_busy_reads = ReadCount(ec, "ibf_busy_reads", "forever", behaviour_.ibf_busy_reads);
  behaviour_.obf_after_reads =
      ReadCount(ec, "obf_after_reads", "never", behaviour_.obf_after_reads);
  ConfigSection answers = ec.Child("answers");
  // Entries are merged over the answers already in behaviour_. With the default 0xB0 -> 0x01, a
  // scenario that lists only 0x81 keeps 0xB0 as well; dropping it takes an explicit "0xB0": null.
  for (const std::string& key : answers.Keys()) {
    const std::string path = answers.path() + "." + key;
    const auto command = static_cast<uint8_t>(ParseNumber(Json(key), path + " (command)", 0xFF));
    const Json* value = answers.Raw(key.c_str());
    if (value == nullptr) {  // null: the command has no answer
      behaviour_.answers.erase(command);
    } else {
      behaviour_.answers[command] = static_cast<uint8_t>(ParseNumber(*value, path, 0xFF));
    }
  }
}

void EcComponent::Describe(Json& root) const {
  Json answers = Json::object();
  for (const auto& [command, answer] : behaviour_.answers)
    answers[Hex(command, 2)] = Hex(answer, 2);
  root["ec"] = {{"present", present_},
                {"ibf_busy_reads", CountJson(behaviour_.ibf_busy_reads, "forever")},
                {"obf_after_reads", CountJson(behaviour_.obf_after_reads, "never")},
                {"answers", answers}};
}

void EcComponent::Build(World& world) {
  // When not present, ec_ stays null and Report leaves out the traffic fields.
  if (present_) ec_ = std::make_unique<Ec>(world.bus(), behaviour_);
}

void EcComponent::Report(const World& world, Json& report) const {
  Json ec = Json::object();
  ec["present"] = present_;
  if (ec_) {
    Json received = Json::array();
    for (const Ec::Byte& b : ec_->received()) {
      // Dividing by 1000.0 keeps fractions of a microsecond: 1500 ns is reported as 1.5.
      received.push_back(
          {{"time_us", b.time_ns / 1000.0}, {b.command ? "command" : "data", Hex(b.value, 2)}});
    }
    Json sent = Json::array();
    for (uint8_t b : ec_->sent()) sent.push_back(Hex(b, 2));
    ec["received"] = received;
    ec["sent"] = sent;
    ec["status_reads"] = ec_->status_reads();
  }
  // Which operation the policy hands to its consumer.
  const auto* peers = world.Get<PolicyPeersComponent>();
  // Both the component and its policy block may be absent; either way policy is null and
  // EcAccessFunction is left out of the report.
  const auto* policy =
      reinterpret_cast<const CpuPolicyPpi*>(peers != nullptr ? peers->cpu_policy() : nullptr);
  // The module may have left any value in the pointer: its record is read only where it has
  // memory.
  const auto* config =
      policy != nullptr ? world.foundation().Readable(policy->CpuConfigPtr) : nullptr;
  if (config != nullptr) {
    // SymbolAt takes 32 bits, so the range is checked before the cast. Otherwise 0x100401000 would
    // be cut to 0x00401000 and could match EcAccess by accident.
    const uint64_t function = config->EcAccessFunction;
    // Named by the engine that ran the module: the host build's address or the image's symbols.
    const bool ec_access = function <= 0xFFFFFFFFull &&
                           world.engine().SymbolAt(static_cast<uint32_t>(function)) == "EcAccess";
    ec["EcAccessFunction"] = ec_access ? Json("EcAccess") : Json(Hex(function, 16));
  }
  report["ec"] = ec;
}

}  // namespace sim
