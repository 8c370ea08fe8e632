// Where the PCH's serial-I/O controllers answer: the bus-0 device and function of each
// controller's PCI function, and the fixed MMIO base a controller decodes when that function is
// hidden. The I/O expander hangs on controller 4 at 7-bit address 0x22 + index.
#pragma once
#include "pi/PiTypes.h"

namespace regs {

#pragma pack(push, 1)
struct SerialIoDevFn {
  UINT8 Device;
  UINT8 Function;
};
struct SerialIoFixedBar {
  UINT32 Bar0;  // MMIO base when the PCI function does not answer
  UINT32 Bar1;
};
#pragma pack(pop)
static_assert(sizeof(SerialIoDevFn) == 2);
static_assert(sizeof(SerialIoFixedBar) == 8);

inline constexpr UINT32 kSerialIoControllerCount = 11;
// Indexed by controller number.
inline constexpr SerialIoDevFn SerialIoDevFnTable[kSerialIoControllerCount] = {
    {21, 0}, {21, 1}, {21, 2}, {21, 3}, {25, 2}, {25, 1},
    {30, 2}, {30, 3}, {30, 0}, {30, 1}, {25, 0},
};
inline constexpr SerialIoFixedBar SerialIoFixedBarTable[kSerialIoControllerCount] = {
    {0xFE020000, 0xFE021000}, {0xFE022000, 0xFE023000}, {0xFE024000, 0xFE025000},
    {0xFE026000, 0xFE027000}, {0xFE028000, 0xFE029000}, {0xFE02A000, 0xFE02B000},
    {0xFE02C000, 0xFE02D000}, {0xFE02E000, 0xFE02F000}, {0xFE030000, 0xFE031000},
    {0xFE032000, 0xFE033000}, {0xFE034000, 0xFE035000},
};

// The controller the board's expander hangs on (device 25, function 2), and its addresses.
inline constexpr UINT8 kExpanderSerialIoController = 4;
inline constexpr UINT8 kExpanderBaseAddress = 0x22;
inline constexpr UINT8 kExpanderPinCount = 24;

// TSC ticks one transfer may take, counted from the controller being enabled.
inline constexpr UINT64 kI2cTransferTimeoutTicks = 1600000000ull;

}  // namespace regs

static_assert(regs::SerialIoFixedBarTable[regs::kExpanderSerialIoController].Bar0 == 0xFE028000);
static_assert(regs::SerialIoDevFnTable[regs::kExpanderSerialIoController].Device == 25 &&
              regs::SerialIoDevFnTable[regs::kExpanderSerialIoController].Function == 2);
