/*
 * Creates the simulated parts of the board as one ordered list, which the World then owns and
 * drives through the common Component interface. Components find one another by type through the
 * World rather than by their place in this list.
 */
#include "sim/components/Components.h"

#include "sim/components/Acpi.h"
#include "sim/components/BoardDataPpi.h"
#include "sim/components/ChipsetRecords.h"
#include "sim/components/Cpu.h"
#include "sim/components/CpuPolicyPpi.h"
#include "sim/components/Ec.h"
#include "sim/components/Flash.h"
#include "sim/components/FlashModuleFile.h"
#include "sim/components/General.h"
#include "sim/components/Gpio.h"
#include "sim/components/GraphicsFiles.h"
#include "sim/components/I2c.h"
#include "sim/components/ModuleVolume.h"
#include "sim/components/Pch.h"
#include "sim/components/PeiCachePpi.h"
#include "sim/components/PlatformInfoHob.h"
#include "sim/components/RootPorts.h"
#include "sim/components/SiliconPolicyPpi.h"
#include "sim/components/Spi.h"
#include "sim/components/Thunderbolt.h"
#include "sim/components/Variables.h"

namespace sim {

// Each call makes new objects, owned by the returned vector. A component class that is not added
// here is not part of the standard board.
std::vector<std::unique_ptr<Component>> MakeComponents() {
  std::vector<std::unique_ptr<Component>> c;
  c.push_back(std::make_unique<BootComponent>());
  c.push_back(std::make_unique<VariablesComponent>());
  // Placed ahead of AcpiComponent, whose Build asks this one whether the PMC is present and where
  // the ACPI base is.
  c.push_back(std::make_unique<PchComponent>());
  c.push_back(std::make_unique<CpuComponent>());
  c.push_back(std::make_unique<AcpiComponent>());
  c.push_back(std::make_unique<GpioComponent>());
  c.push_back(std::make_unique<RootPortComponent>());
  c.push_back(std::make_unique<I2cComponent>());
  // CpuComponent fetches the CPU policy from this one, but only while reporting, so it can stand
  // earlier in the list.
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
