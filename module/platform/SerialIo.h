// The serial-I/O I2C controllers (DesignWare register set), a polled I2C master on them, and
// pin access to the 24-pin I/O expander at 0x22 + index.
#pragma once
#include "pi/PiTypes.h"
#include "regs/SerialIo.h"

using regs::kExpanderBaseAddress;
using regs::kExpanderPinCount;
using regs::kExpanderSerialIoController;
using regs::kI2cTransferTimeoutTicks;
using regs::kSerialIoControllerCount;
using regs::SerialIoDevFn;
using regs::SerialIoDevFnTable;
using regs::SerialIoFixedBarTable;

// Operation codes of ExpanderPinAccess.
enum ExpanderOp : UINT8 {
  ExpanderOpOutput = 0,    // set the pin's output level
  ExpanderOpConfig = 1,    // set the pin's direction bit
  ExpanderOpInput = 2,     // read the pin's level
  ExpanderOpPolarity = 3,  // set the pin's inversion bit
};

// The expander's port registers (ports 0, 1, 2) for each ExpanderOp.
inline constexpr UINT8 ExpanderRegisterBanks[4][3] = {
    {0x04, 0x05, 0x06},  // output
    {0x0C, 0x0D, 0x0E},  // configuration
    {0x00, 0x01, 0x02},  // input
    {0x08, 0x09, 0x0A},  // polarity inversion
};

// BAR0 of the controller's PCI function, or its fixed fallback base; 0 for a controller number
// above 10.
UINT32 GetSerialIoMmioBase(UINT32 controller);
// Writes write_count bytes then reads read_count bytes from the 7-bit address, with a repeated
// start between the two and a stop at the end.
EFI_STATUS I2cTransfer(UINT32 base, UINT8 address, const UINT8* write_buffer, UINT8 write_count,
                       UINT8 read_count, UINT8* read_buffer);
// Writes {reg, value} to expander `index`; failures are not reported.
void I2cWriteRegister(UINT32 base, UINT8 index, UINT8 reg, UINT8 value);
// The pin's level for ExpanderOpInput, else 0 (a set that changes nothing writes nothing). A pin
// of 24 or more, a controller above 10 or an op above 3 gives 0 with no bus traffic.
UINT8 ExpanderPinAccess(UINT8 pin, UINT8 controller, UINT8 index, UINT8 value, UINT8 op);
// ExpanderPinAccess on controller 4 with ExpanderOpOutput.
void ExpanderSetOutput(UINT8 pin, UINT8 index, UINT8 value);
