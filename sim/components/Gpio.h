// "gpio": the PCH GPIO communities, their pads' wiring and latched status.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "sim/hw/Gpio.h"
#include "sim/scenario/World.h"

namespace sim {

struct GpioPadSettings {
  std::optional<uint32_t> dw0;
  bool input = false;
  uint8_t owner = 0;
  bool gpe_status = false;
  bool smi_status = false;
};

class GpioComponent : public Component {
 public:
  // Groups 0, 1 and 2 routed to GPE0 dwords 0, 1 and 2.
  static constexpr uint32_t kDefaultGpeRouting = 0x00000210;

  const char* Name() const override { return "gpio"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Report(const World& world, Json& report) const override;
  // The communities of the detected series (after Build).
  GpioCommunities& communities() const { return *communities_; }

 private:
  uint32_t gpe_routing_ = kDefaultGpeRouting;
  std::map<uint32_t, GpioPadSettings> pads_;
  std::unique_ptr<GpioCommunities> communities_;
};

}  // namespace sim
