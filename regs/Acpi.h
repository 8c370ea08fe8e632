// ACPI power-management and TCO I/O registers of the PCH, the PCR register that holds the TCO
// base, and the LAN function's power-management control/status.
#pragma once
#include "pi/PiTypes.h"
#include "regs/Pch.h"

namespace regs {

// PMC ACPI base register (0:31.2 offset 0x40): bits 15..2 of the I/O base.
inline constexpr UINT32 kPmcAcpiBaseAddress =
    PciCfgAddress(0, kPmcDevice, kPmcFunction, kPmcAcpiBase);
inline constexpr UINT16 kAcpiBaseMask = 0xFFFC;
inline constexpr UINT32 kAcpiIoSize = 0x100;

// ACPI power-management I/O registers, offsets from the ACPI base.
inline constexpr UINT16 kPm1Sts = 0x00;       // 16, write-one-to-clear
inline constexpr UINT16 kPm1En = 0x02;        // 16
inline constexpr UINT16 kPm1Cnt = 0x04;       // 32
inline constexpr UINT16 kPm1Tmr = 0x08;       // 32, the PM timer
inline constexpr UINT16 kSmiEn = 0x30;        // 32
inline constexpr UINT16 kSmiSts = 0x34;       // 32, write-one-to-clear
inline constexpr UINT16 kDevActSts = 0x44;    // 16, write-one-to-clear
inline constexpr UINT16 kGpe0Sts31_0 = 0x80;  // 32, write-one-to-clear (GPE0 status block)
inline constexpr UINT16 kGpe0Sts63_32 = 0x84;
inline constexpr UINT16 kGpe0Sts95_64 = 0x88;
inline constexpr UINT16 kGpe0Sts127_96 = 0x8C;
inline constexpr UINT16 kGpe0En31_0 = 0x90;  // 32
inline constexpr UINT16 kGpe0En63_32 = 0x94;
inline constexpr UINT16 kGpe0En95_64 = 0x98;
inline constexpr UINT16 kGpe0En127_96 = 0x9C;

// Status bits the early power-management set-up clears on every boot but S3 resume.
// PM1: TMR_STS, GBL_STS, PWRBTN_STS, RTC_STS, PWRBTNOR_STS, WAK_STS.
inline constexpr UINT16 kPm1StsClearMask = 0x8D21;
// GPE0 127..96: bits 1, 6, 7, 8, 9, 11, 13, 16; bit 10 in addition on some PCH ids.
inline constexpr UINT32 kGpe0Sts127_96ClearMask = 0x12BC2;
inline constexpr UINT32 kGpe0Sts127_96Bit10 = 0x400;
inline constexpr UINT32 kGpe0Sts127_96LanWake = 0x2000;  // bit 13: the LAN function's PME
inline constexpr UINT32 kSmiStsClearMask = 0x16874;
inline constexpr UINT16 kDevActStsClearMask = 0x13C0;

// TCO base: PCR port 0xEF (DMI) offset 0x2778, bits 15..5 the I/O base.
inline constexpr UINT8 kTcoBasePcrPort = 0xEF;
inline constexpr UINT16 kTcoBasePcrOffset = 0x2778;
inline constexpr UINT16 kTcoBaseMask = 0xFFE0;
inline constexpr UINT16 kTcoBaseEnable = 0x0002;  // TCO base decode enable
inline constexpr UINT32 kTcoIoSize = 0x20;

// TCO I/O registers, offsets from the TCO base.
inline constexpr UINT16 kTcoRld = 0x00;      // 16
inline constexpr UINT16 kTcoDatIn = 0x02;    // 8
inline constexpr UINT16 kTcoDatOut = 0x03;   // 8
inline constexpr UINT16 kTco1Sts = 0x04;     // 16, write-one-to-clear
inline constexpr UINT16 kTco2Sts = 0x06;     // 16, write-one-to-clear
inline constexpr UINT16 kTco1Cnt = 0x08;     // 16
inline constexpr UINT16 kTco2Cnt = 0x0A;     // 16
inline constexpr UINT16 kTcoMessage = 0x0C;  // 16
inline constexpr UINT16 kTcoTmr = 0x12;      // 16
inline constexpr UINT16 kTco1StsClearMask = 0x178E;
inline constexpr UINT16 kTco2StsClearValue = 0xFFFE;  // written outright, not read first

// LAN function 0:31.6: PCI power-management control/status.
inline constexpr UINT32 kLanDevice = 31, kLanFunction = 6;
inline constexpr UINT32 kLanPmcsr = 0xCC;  // 16
inline constexpr UINT32 kLanPmcsrAddress = PciCfgAddress(0, kLanDevice, kLanFunction, kLanPmcsr);
inline constexpr UINT16 kLanPmcsrPmeStatus = 0x8000;  // bit 15, write-one-to-clear

}  // namespace regs

static_assert(regs::kPmcAcpiBaseAddress == 0xE00FA040);
static_assert(regs::kLanPmcsrAddress == 0xE00FE0CC);
