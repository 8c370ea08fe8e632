// Fixed platform addresses and the PCH functions the module identifies the board by.
#pragma once
#include "pi/PiTypes.h"

namespace regs {

inline constexpr UINT32 kPciExpressBase = 0xE0000000;  // ECAM window
inline constexpr UINT32 kPcrBase = 0xFD000000;         // PCH private configuration window

constexpr UINT32 PciCfgAddress(UINT32 bus, UINT32 device, UINT32 function, UINT32 offset) {
  return kPciExpressBase + (bus << 20) + (device << 15) + (function << 12) + offset;
}
constexpr UINT32 PcrAddress(UINT8 port_id, UINT16 offset) {
  return kPcrBase + (static_cast<UINT32>(port_id) << 16) + offset;
}

// Common PCI configuration header.
inline constexpr UINT32 kPciVendorId = 0x00;  // 16 bits
inline constexpr UINT32 kPciDeviceId = 0x02;  // 16 bits

// LPC bridge, 0:31.0.
inline constexpr UINT32 kLpcDevice = 31, kLpcFunction = 0;
inline constexpr UINT32 kLpcDeviceIdAddress = PciCfgAddress(0, 31, 0, kPciDeviceId);  // 0xE00F8002

// PMC, 0:31.2.
inline constexpr UINT32 kPmcDevice = 31, kPmcFunction = 2;
inline constexpr UINT32 kPmcVendorIdAddress = PciCfgAddress(0, 31, 2, kPciVendorId);  // 0xE00FA000
inline constexpr UINT32 kPmcAcpiBase = 0x40;     // ACPI I/O base register
inline constexpr UINT32 kPmcPwrmBase = 0x48;     // PWRM base register, bits 31..16 the base
inline constexpr UINT32 kPmcPwrmBaseMask = 0xFFFF0000;

// ACPI PM timer: 24 bits counting at 3.579545 MHz.
inline constexpr UINT16 kAcpiPmTimerPort = 0x1808;
inline constexpr UINT32 kAcpiPmTimerMask = 0xFFFFFF;

}  // namespace regs

static_assert(regs::kLpcDeviceIdAddress == 0xE00F8002);
static_assert(regs::kPmcVendorIdAddress == 0xE00FA000);
static_assert(regs::PcrAddress(0xEF, 0x2778) == 0xFDEF2778);
