// "root_ports": the PCIe controllers' root-port function map.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

#include "regs/PcieRootPorts.h"
#include "sim/scenario/World.h"

namespace sim {

class RootPortComponent : public Component {
 public:
  static constexpr uint32_t kControllers = regs::kPcieControllerCount;
  static constexpr uint32_t kIdentityMap = 0x00003210;  // port k at function k

  const char* Name() const override { return "root_ports"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  // Device and function where PCH root port `index` answers on this board, or nothing when the
  // series has no such port.
  std::optional<std::pair<uint32_t, uint32_t>> Location(uint32_t index) const;

 private:
  uint32_t port_config_[kControllers] = {kIdentityMap, kIdentityMap, kIdentityMap, kIdentityMap,
                                         kIdentityMap};
  uint32_t controllers_present_ = 0;  // 5 on H, 3 on LP (after Build)
};

}  // namespace sim
