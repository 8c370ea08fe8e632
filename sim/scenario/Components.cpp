#include "sim/scenario/CoreComponents.h"
#include "sim/scenario/FlashComponent.h"

namespace sim {

std::vector<std::unique_ptr<Component>> MakeComponents() {
  std::vector<std::unique_ptr<Component>> c;
  c.push_back(std::make_unique<BootComponent>());
  c.push_back(std::make_unique<VariablesComponent>());
  c.push_back(std::make_unique<PchComponent>());
  c.push_back(std::make_unique<PolicyPeersComponent>());
  c.push_back(std::make_unique<FlashComponent>());  // last: its images go below the board's volumes
  return c;
}

}  // namespace sim
