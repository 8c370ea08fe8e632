// Scenario keys: "peers.PlatformInfoHob" and "peers.TuningVetoPpi".
// What earlier firmware leaves for the setup-driven CPU policy update: the platform information
// HOB (its EcPresent byte) and the PPI that may veto the tuning settings.
#pragma once
#include <cstdint>

#include "sim/scenario/World.h"

namespace sim {

class CpuSetupPeersComponent : public Component {
 public:
  const char* Name() const override { return "cpu-setup-peers"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;
  // The HOB's data in the HOB list, or null.
  const uint8_t* platform_info() const { return platform_info_; }

 private:
  bool platform_info_present_ = true;
  uint8_t ec_present_ = 1;
  uint32_t platform_info_size_ = 0x10;
  bool veto_present_ = true;
  bool veto_ = false;
  const uint8_t* platform_info_ = nullptr;
};

}  // namespace sim
