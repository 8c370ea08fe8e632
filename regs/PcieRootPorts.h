// The PCH's PCIe controllers: each has four root ports, answers on bus 0 at one PCI device, and
// is configured through one PCR port whose register 0 (PCD) gives each port's PCI function.
#pragma once
#include "pi/PiTypes.h"

namespace regs {

#pragma pack(push, 1)
struct PcieControllerRecord {
  UINT8 Device;      // PCI device on bus 0
  UINT8 PortId;      // PCR port of the controller
  UINT8 FirstIndex;  // root-port index of the controller's port 0
};
#pragma pack(pop)
static_assert(sizeof(PcieControllerRecord) == 3);

inline constexpr UINT32 kPcieControllerCount = 5;
inline constexpr UINT32 kPcieRootPortsPerController = 4;
inline constexpr PcieControllerRecord PcieControllerTable[kPcieControllerCount] = {
    {0x1C, 0xE0, 0}, {0x1C, 0xE1, 4}, {0x1D, 0xE2, 8}, {0x1D, 0xE3, 12}, {0x1B, 0xE4, 16},
};

}  // namespace regs
