// The components every board has: boot mode, timing and Foundation settings; the variable store;
// the PCH's identity functions and PCR window contents; the core policy peers.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/foundation/Foundation.h"
#include "sim/hw/Pwrm.h"
#include "sim/hw/Registers.h"
#include "sim/scenario/World.h"

namespace sim {

class BootComponent : public Component {
 public:
  const char* Name() const override { return "boot"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Install(World& world) override;
  const FoundationOptions& foundation_options() const { return options_; }
  void ConfigureFoundation(FoundationOptions& options) const override { options = options_; }

 private:
  std::string description_ = "the built-in default board";  // free text for the reader
  FoundationOptions options_;
  AccessCosts costs_;
  uint64_t tsc_khz_ = 2400000;
  std::vector<uint32_t> fail_allocations_;
  std::vector<uint32_t> fail_create_hobs_;
  bool trace_ = true;
};

// Parses "normal", "s3", "s4" or a number.
uint32_t ParseBootMode(const std::string& text);

struct VariableSpec {
  std::string name;
  EFI_GUID guid;
  bool present = true;
  uint32_t size = 0;
  std::map<uint32_t, std::pair<uint64_t, uint8_t>> edits;  // offset -> value, width
  std::string file;        // raw contents
  std::string efivarfs;    // 4 attribute bytes, then the data
  std::string hex;         // contents as hex
  uint32_t attributes = 7;
  uint32_t fail_status = 0;  // not 0: GetVariable fails with this status
};

class VariablesComponent : public Component {
 public:
  const char* Name() const override { return "variables"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;
  const std::vector<VariableSpec>& variables() const { return variables_; }
  // The bytes a variable setting gives (throws ScenarioError on an unreadable file).
  static std::vector<uint8_t> Contents(const VariableSpec& setting, uint32_t* attributes);

 private:
  std::vector<VariableSpec> variables_;
};

class PchComponent : public Component {
 public:
  const char* Name() const override { return "pch"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  uint16_t lpc_device_id() const { return lpc_device_id_; }
  uint16_t acpi_base() const { return acpi_base_; }
  uint32_t pwrm_base() const { return pwrm_base_; }
  bool pmc_present() const { return pmc_present_; }
  // The PMC's PWRM region; null when the PMC is absent.
  PwrmRegion* pwrm() const { return pwrm_.get(); }

 private:
  uint16_t lpc_device_id_ = 0xA145;  // H series
  bool pmc_present_ = true;
  uint16_t acpi_base_ = 0x1800;
  uint32_t pwrm_base_ = 0xFE000000;
  std::map<std::pair<uint8_t, uint16_t>, uint32_t> pcr_values_;  // (port, offset) -> dword
  std::unique_ptr<Device> pm_timer_;
  std::unique_ptr<PwrmRegion> pwrm_;
};

// CpuPolicyPpi and PolicyStatusPpi as the earlier modules leave them.
class PolicyPeersComponent : public Component {
 public:
  const char* Name() const override { return "policy-peers"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;
  uint8_t* cpu_policy() const { return cpu_policy_; }
  uint8_t* policy_status() const { return policy_status_; }

 private:
  bool cpu_policy_present_ = true;
  uint8_t policy_feature_flags_ = 0x2A;  // bits 1, 3 and 5
  bool policy_status_present_ = true;
  uint32_t policy_status_flags_ = 0;
  uint8_t* cpu_policy_ = nullptr;
  uint8_t* policy_status_ = nullptr;
};

// The PM timer at I/O 0x1808: a function of the virtual clock.
class PmTimer : public Device {
 public:
  explicit PmTimer(Bus& bus);
  const char* Name() const override { return "acpi-pm-timer"; }
  bool Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value, const char** reg) override;
  bool Write(AccessKind, uint64_t, uint8_t, uint64_t, const char** reg) override;

 private:
  Bus& bus_;
};

}  // namespace sim
