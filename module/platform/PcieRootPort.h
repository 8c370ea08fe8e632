// PCH PCIe root ports: root-port index to the PCI device and function it answers at on bus 0,
// and back. The function of each port is assigned by the PCH and read from its controller.
#pragma once
#include "pi/PiTypes.h"
#include "regs/PcieRootPorts.h"

using regs::PcieControllerRecord;
using regs::PcieControllerTable;

// Indexes from this one up are the processor's root ports on device 1.
inline constexpr UINT32 kCpuRootPortFirstIndex = 20;
// What GetRootPortDevFn reports for an index the PCH mapping rejects: no PCI device or function
// has these numbers, so no configuration address may be formed from them.
inline constexpr UINT32 kInvalidRootPortDevice = 0xFF;
inline constexpr UINT32 kInvalidRootPortFunction = 0xFF;

// True when device and function can form a bus-0 configuration address.
constexpr bool IsPciDevFnValid(UINT32 device, UINT32 function) {
  return device < 32 && function < 8;
}

EFI_STATUS GetPchRootPortDevFn(UINT32 index, UINT32* device, UINT32* function);
EFI_STATUS GetPchRootPortIndex(UINT32 device, UINT32 function, UINT32* index);
// Always EFI_SUCCESS. For an index the PCH mapping rejects the outputs are
// kInvalidRootPortDevice / kInvalidRootPortFunction; for a processor port (index 20 and up) they
// are device 1 and function index - 20, which callers must check with IsPciDevFnValid.
EFI_STATUS GetRootPortDevFn(UINT32 index, UINT32* device, UINT32* function);
