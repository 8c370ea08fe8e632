// Scenario keys: "acpi" and "lan".
// The PCH's ACPI power-management and TCO I/O registers and the LAN function's power-management
// control/status: status registers with the bits the hardware latched before the module runs.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim/hw/IoRegisterBlock.h"
#include "sim/scenario/World.h"

namespace sim {

class AcpiComponent : public Component {
 public:
  const char* Name() const override { return "acpi"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;

  // The ACPI block (null when the PMC is absent, so nothing decodes the ACPI base) and the TCO
  // block; other models may latch status bits in them (GPE0 status for GPIO events).
  IoRegisterBlock* acpi() const { return acpi_.get(); }
  IoRegisterBlock* tco() const { return tco_.get(); }
  uint16_t tco_base() const { return tco_base_; }

 private:
  uint16_t tco_base_ = 0x0400;
  std::map<std::string, uint32_t> latched_;  // status register name -> bits set at power-on
  bool lan_present_ = true;
  uint16_t lan_device_id_ = 0x15B7;
  uint16_t lan_pmcsr_ = 0;
  std::unique_ptr<IoRegisterBlock> acpi_;
  std::unique_ptr<IoRegisterBlock> tco_;
};

}  // namespace sim
