// "pch": the PCH's identity (LPC device id), the PMC with its ACPI and PWRM bases, and the
// contents of the PCR window.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "sim/hw/Gpio.h"
#include "sim/hw/Pwrm.h"
#include "sim/scenario/World.h"

namespace sim {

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

// The series of the board's PCH, from its LPC device id (unknown without a PCH component).
PchSeriesKind BoardSeries(const World& world);

}  // namespace sim
