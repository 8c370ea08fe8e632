/*
 * Works out at which PCI device and function each PCH root port answers. Configure stores one map
 * value per row of PcieControllerTable, Build decides how many rows the board has and publishes
 * their values in PCR space, and Location decodes the same values. Until Build has run, Location
 * finds no port.
 */
#include "sim/components/RootPorts.h"

#include "regs/PcieRootPorts.h"
#include "sim/components/Pch.h"

namespace sim {

void RootPortComponent::Configure(ConfigSection& root) {
  ConfigSection ports = root.Child("root_ports");
  ConfigSection map = ports.Child("port_config");
  for (const std::string& key : map.Keys()) {
    const std::string path = map.path() + "." + key;
    const auto port_id = ParseNumber(Json(key), path, 0xFF);
    // kControllers is one past the last row and serves as the "not found" value tested below.
    uint32_t row = kControllers;
    for (uint32_t i = 0; i < kControllers; ++i) {
      if (regs::PcieControllerTable[i].PortId == port_id) row = i;
    }
    if (row == kControllers) {
      throw ScenarioError(path + ": not a PCIe controller port (0xE0 to 0xE4)");
    }
    port_config_[row] =
        static_cast<uint32_t>(map.Number(key.c_str(), port_config_[row], 0xFFFFFFFF));
  }
}

void RootPortComponent::Describe(Json& root) const {
  Json map = Json::object();
  for (uint32_t i = 0; i < kControllers; ++i) {
    map[Hex(regs::PcieControllerTable[i].PortId, 2)] = Hex(port_config_[i], 8);
  }
  root["root_ports"] = {{"port_config", map}};
}

void RootPortComponent::Build(World& world) {
  const PchSeriesKind series = BoardSeries(world);
  // Rows are used from the front of the table. An unknown series gets 0, so no register is defined
  // and Location returns nothing.
  controllers_present_ = series == PchSeriesKind::kH ? 5 : series == PchSeriesKind::kLp ? 3 : 0;
  for (uint32_t i = 0; i < controllers_present_; ++i) {
    world.pcr()
        .Port(regs::PcieControllerTable[i].PortId)
        .regs()
        .Define(0, 4, "PCD", port_config_[i], RegMode::kRO);
  }
}

std::optional<std::pair<uint32_t, uint32_t>> RootPortComponent::Location(uint32_t index) const {
  const uint32_t row = index / regs::kPcieRootPortsPerController;
  if (row >= controllers_present_) return std::nullopt;
  const uint32_t port = index - regs::PcieControllerTable[row].FirstIndex;
  // Each port has four bits in the map, of which the low three are the function. For port 2 with
  // 0x3210, shifting right by 8 gives 0x32 and the mask leaves function 2.
  return std::make_pair(uint32_t{regs::PcieControllerTable[row].Device},
                        (port_config_[row] >> (4 * port)) & 7);
}

}  // namespace sim
