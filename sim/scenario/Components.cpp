#include "sim/peers/CpuSetupPeers.h"
#include "sim/scenario/CoreComponents.h"
#include "sim/scenario/CpuComponent.h"
#include "sim/scenario/FlashComponents.h"

namespace sim {

std::vector<std::unique_ptr<Component>> MakeComponents() {
  std::vector<std::unique_ptr<Component>> c;
  c.push_back(std::make_unique<BootComponent>());
  c.push_back(std::make_unique<VariablesComponent>());
  c.push_back(std::make_unique<PchComponent>());
  c.push_back(std::make_unique<CpuComponent>());
  c.push_back(std::make_unique<PolicyPeersComponent>());
  c.push_back(std::make_unique<EcComponent>());
  c.push_back(std::make_unique<SpiComponent>());
  c.push_back(std::make_unique<FlashModuleFileComponent>());
  c.push_back(std::make_unique<CpuSetupPeersComponent>());
  return c;
}

}  // namespace sim
