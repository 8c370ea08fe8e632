// The board's Thunderbolt side: the controller behind its root port, its force-power and event
// lines, the PMC register at PWRM + 0x18, the GPE0 status block and the POST-code port; and the
// report of what the bring-up did (TbtInfoHob, POST timeline, root-port values, waits).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  Gpe0StatusBlock* gpe0() const { return gpe0_.get(); }
  MmioRegisters* pmc() const { return pmc_.get(); }
  struct RootPortWrite {
    uint64_t time_ns;
    const char* reg;
    uint32_t value;
  };
  const std::vector<RootPortWrite>& root_port_history() const { return root_port_history_; }
  // The GPE number the event line reports in GPE0 (111 for the shared GPE).
  uint32_t event_gpe() const { return event_gpe_; }

 private:
  void WireForcePowerPad(World& world);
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
  std::optional<uint32_t> force_power_pad_;  // default: pad 0x10 of group 6 of the series
  uint8_t active_level_ = 1;
  std::optional<uint32_t> event_pad_;        // default: pad 0x02 of group 6 of the series
  std::string event_mode_ = "none";          // none, pulse (latched once), held
  std::optional<uint32_t> event_gpe_config_; // default: the shared GPE
  uint32_t pwrm_tbt_config_ = 0;

  // Built.
  std::unique_ptr<PostCodePort> post_;
  std::unique_ptr<Gpe0StatusBlock> gpe0_;
  std::unique_ptr<MmioRegisters> pmc_;
  std::unique_ptr<ThunderboltController> controller_;
  std::vector<RootPortWrite> root_port_history_;
  RegisterFile* event_status_regs_ = nullptr;  // the event pad's community
  uint32_t event_status_offset_ = 0;
  uint32_t event_status_bit_ = 0;
  uint32_t event_gpe_ = 111;
  uint32_t force_power_dw0_port_ = 0;
  uint32_t force_power_dw0_offset_ = 0;
  bool force_power_wired_ = false;
};

}  // namespace sim
