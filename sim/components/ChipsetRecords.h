// Scenario keys: no keys.
// Decodes what the chipset policy publishes for later firmware: the PCIe device override table
// behind PcieDeviceTablePpi. No scenario keys.
#pragma once
#include "sim/scenario/World.h"

namespace sim {

class ChipsetRecordsComponent : public Component {
 public:
  const char* Name() const override { return "chipset-records"; }
  void Configure(ConfigSection& /*root*/) override {}
  void Describe(Json& /*root*/) const override {}
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;
};

}  // namespace sim
