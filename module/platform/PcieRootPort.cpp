/*
 * Maps PCH root-port numbers to PCI locations and back. Both directions read the controller's port
 * configuration register on every call, so the answer follows the current function assignment
 * rather than a cached one. The forward lookup goes straight to one controller's row and extracts
 * one field, while the reverse lookup scans the rows of the given device for a matching field.
 */
#include "module/platform/PcieRootPort.h"

#include "pi/BitField.h"
#include "module/platform/PchInfo.h"

namespace {

constexpr UINT32 kPortsPerController = regs::kPcieRootPortsPerController;
constexpr UINT16 kPortConfigOffset = 0x0000;  // port k's function in bits 4k+2..4k

// Port 2 starts at bit 8, so a register value of 0x0123 gives function 1.
BitField PortFunctionField(UINT32 port) { return BitField{static_cast<UINT8>(4 * port), 3}; }

UINT32 ReadPortConfig(const PcieControllerRecord& row) {
  UINT32 value = 0;
  (void)ReadPcr(4, row.PortId, kPortConfigOffset, &value);  // width 4 at offset 0 cannot fail
  return value;
}

// Functions a PCH root port may answer at, per device, on each series.
struct RootPortLocations {
  // Exclusive upper bounds: 8 admits functions 0 to 7, and 0 rejects the whole device.
  UINT32 functions_1c;
  UINT32 functions_1d;
  UINT32 functions_1b;
};
constexpr RootPortLocations kLocationsH{8, 8, 4};
constexpr RootPortLocations kLocationsLp{8, 4, 0};

bool IsPchRootPortLocation(const RootPortLocations& valid, UINT32 device, UINT32 function) {
  switch (device) {
    case 0x1C:
      return function < valid.functions_1c;
    case 0x1D:
      return function < valid.functions_1d;
    case 0x1B:
      return function < valid.functions_1b;
    default:
      return false;
  }
}

}  // namespace

EFI_STATUS GetPchRootPortDevFn(UINT32 index, UINT32* device, UINT32* function) {
  // An undetected series has a count of 0, so every index is refused. Refusal leaves both outputs
  // untouched, which GetRootPortDevFn relies on.
  if (index >= GetPchRootPortCount()) return EFI_INVALID_PARAMETER;
  const PcieControllerRecord& row = PcieControllerTable[index / kPortsPerController];
  *device = row.Device;
  *function = PortFunctionField(index - row.FirstIndex).Get(ReadPortConfig(row));
  return EFI_SUCCESS;
}

EFI_STATUS GetPchRootPortIndex(UINT32 device, UINT32 function, UINT32* index) {
  // An unknown series skips both location checks, leaving the table search to decide.
  const PchSeries series = GetPchSeries();
  if (series == PchSeriesH && !IsPchRootPortLocation(kLocationsH, device, function)) {
    return EFI_INVALID_PARAMETER;
  }
  if (series == PchSeriesLp && !IsPchRootPortLocation(kLocationsLp, device, function)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const PcieControllerRecord& row : PcieControllerTable) {
    if (row.Device != device) continue;
    const UINT32 config = ReadPortConfig(row);
    // If two fields hold the same function, the lower port wins.
    for (UINT32 port = 0; port < kPortsPerController; ++port) {
      if (PortFunctionField(port).Get(config) == function) {
        *index = row.FirstIndex + port;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS GetRootPortDevFn(UINT32 index, UINT32* device, UINT32* function) {
  if (index >= kCpuRootPortFirstIndex) {
    *device = 1;
    *function = index - kCpuRootPortFirstIndex;
    return EFI_SUCCESS;
  }
  UINT32 pch_device = kInvalidRootPortDevice;
  UINT32 pch_function = kInvalidRootPortFunction;
  // A rejected index leaves the invalid numbers, which no caller can form an address from.
  (void)GetPchRootPortDevFn(index, &pch_device, &pch_function);
  *device = pch_device;
  *function = pch_function;
  return EFI_SUCCESS;
}
