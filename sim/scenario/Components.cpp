/*
 * Creates one default-constructed object of each scenario component and hands them all to the
 * caller in a single vector of unique_ptr, which owns them. Nothing is configured or built here,
 * so the objects still hold their defaults on return. A new component takes effect by gaining its
 * header above and a push_back below.
 */
#include "sim/peers/BoardPeers.h"
#include "sim/peers/CpuSetupPeers.h"
#include "sim/peers/GraphicsFiles.h"
#include "sim/peers/ModuleVolume.h"
#include "sim/peers/SiliconPolicy.h"
#include "sim/scenario/AcpiComponent.h"
#include "sim/scenario/CacheComponent.h"
#include "sim/scenario/ChipsetRecords.h"
#include "sim/scenario/CoreComponents.h"
#include "sim/scenario/CpuComponent.h"
#include "sim/scenario/FlashComponents.h"
#include "sim/scenario/PlatformComponents.h"
#include "sim/scenario/ThunderboltComponent.h"
#include "sim/scenario/FlashComponent.h"

namespace sim {

// The vector keeps push order, so a caller that walks it front to back meets the components in the
// order written here. Each call makes a fresh, independent set. Add new entries above
// FlashComponent, which has to stay at the end.
std::vector<std::unique_ptr<Component>> MakeComponents() {
  std::vector<std::unique_ptr<Component>> c;
  c.push_back(std::make_unique<BootComponent>());
  c.push_back(std::make_unique<VariablesComponent>());
  c.push_back(std::make_unique<PchComponent>());
  c.push_back(std::make_unique<CpuComponent>());
  c.push_back(std::make_unique<AcpiComponent>());
  c.push_back(std::make_unique<GpioComponent>());
  c.push_back(std::make_unique<RootPortComponent>());
  c.push_back(std::make_unique<I2cComponent>());
  c.push_back(std::make_unique<PolicyPeersComponent>());
  c.push_back(std::make_unique<SiliconPolicyComponent>());
  c.push_back(std::make_unique<ModuleVolumeComponent>());
  c.push_back(std::make_unique<GraphicsFilesComponent>());
  c.push_back(std::make_unique<ChipsetRecordsComponent>());
  c.push_back(std::make_unique<ThunderboltComponent>());
  c.push_back(std::make_unique<EcComponent>());
  c.push_back(std::make_unique<SpiComponent>());
  c.push_back(std::make_unique<FlashModuleFileComponent>());
  c.push_back(std::make_unique<CpuSetupPeersComponent>());
  c.push_back(std::make_unique<BoardPeersComponent>());
  c.push_back(std::make_unique<CacheComponent>());
  c.push_back(std::make_unique<FlashComponent>());  // last: its images go below the board's volumes
  return c;
}

}  // namespace sim
