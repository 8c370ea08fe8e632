// Scenario keys: "thunderbolt".
// The board's Thunderbolt side: the controller behind its root port, its force-power and event
// lines, the PMC register at PWRM + 0x18, the GPE0 status block and the POST-code port; and the
// report of what the bring-up did (TbtInfoHob, POST timeline, root-port values, waits).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw/Gpio.h"
#include "sim/hw/IoRegisterBlock.h"
#include "sim/hw/Thunderbolt.h"
#include "sim/scenario/World.h"

namespace sim {

class ThunderboltComponent : public Component {
 public:
  const char* Name() const override { return "thunderbolt"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;

  ThunderboltController* controller() const { return controller_.get(); }
  const PostCodePort* post() const { return post_.get(); }
  // A GPE0 status bit of the ACPI block (false without the block).
  bool Gpe0Status(uint32_t gpe) const;
  // The PWRM register file (null without a PMC).
  RegisterFile* pwrm() const { return pwrm_; }
  struct RootPortWrite {
    uint64_t time_ns;
    const char* reg;
    uint32_t value;
  };
  const std::vector<RootPortWrite>& root_port_history() const { return root_port_history_; }
  // The GPE number the event line reports in GPE0 (111 for the shared GPE).
  uint32_t event_gpe() const { return event_gpe_; }

 private:
  static uint32_t DefaultPad(const World& world, uint32_t number);
  void WireForcePower(World& world);
  void WireEventPad(World& world);
  void LatchEvent();
  void RelatchIfHeld();

  // Scenario.
  bool present_ = true;
  uint32_t root_device_ = 0x1C;
  uint32_t root_function_ = 0;
  uint32_t bus_numbers_ = 0;
  uint16_t bridge_control_ = 0;
  ThunderboltConfig config_;
  std::string force_power_line_ = "gpio";    // gpio or expander
  std::optional<uint32_t> force_power_pad_;  // default: pad 0x10 of group 6 of the series
  uint32_t force_power_expander_ = 0;        // expander index (address 0x22 + index)
  uint32_t force_power_pin_ = 0;
  uint8_t active_level_ = 1;
  std::optional<uint32_t> event_pad_;  // default: pad 0x02 of group 6 of the series
  std::string event_mode_ = "none";    // none, pulse (latched once), held
  uint32_t pwrm_tbt_config_ = 0;

  // Built.
  std::unique_ptr<PostCodePort> post_;
  IoRegisterBlock* acpi_ = nullptr;  // the ACPI block, whose GPE0 status the event latches
  RegisterFile* pwrm_ = nullptr;
  std::unique_ptr<ThunderboltController> controller_;
  std::vector<RootPortWrite> root_port_history_;
  GpioCommunities* communities_ = nullptr;  // set when the event pad exists
  uint32_t event_pad_value_ = 0;
  uint32_t event_gpe_ = 111;
};

}  // namespace sim
