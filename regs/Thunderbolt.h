// The Thunderbolt host controller's configuration-space mailbox, the root-port registers the
// bring-up opens its bus windows with, the PMC register it adjusts, the GPE0 status block its
// event line reports in, and the POST-code port with the codes the bring-up writes.
#pragma once
#include "pi/BitField.h"
#include "pi/PiTypes.h"
#include "regs/Pch.h"

namespace regs {

// The controller: bus 0x70, device 0, function 0, reachable only while the root port in front
// of it routes bus 0x70.
inline constexpr UINT32 kTbtBus = 0x70, kTbtDevice = 0, kTbtFunction = 0;
inline constexpr UINT32 kTbtConfigBase = PciCfgAddress(kTbtBus, kTbtDevice, kTbtFunction, 0);
inline constexpr UINT32 kTbtVendorDeviceId = 0x000;  // 32 bits; all-ones while it does not answer
inline constexpr UINT32 kTbtToHostMailbox = 0x548;   // 32 bits
inline constexpr UINT32 kHostToTbtMailbox = 0x54C;   // 32 bits
inline constexpr BitField kTbtMailboxDone{0, 1};     // TbtToHostMailbox: the command is done
inline constexpr BitField kTbtMailboxStart{0, 1};    // HostToTbtMailbox: written with the command
inline constexpr UINT32 kTbtMailboxNoAnswer = 0xFFFFFFFF;

// The board's wiring: the pad number, within its GPIO group, of the controller's force-power line
// and of its event line.
inline constexpr UINT16 kTbtForcePowerPadNumber = 0x10;
inline constexpr UINT16 kTbtEventPadNumber = 0x02;

// Command codes (even; written with bit 0 set).
inline constexpr UINT8 kTbtCommandResume = 0x08;   // sent before the wait after S3/S4 resume
inline constexpr UINT8 kTbtCommand30 = 0x30;       // the end-of-PEI command of the 0x3F window
inline constexpr UINT8 kTbtCommandPowerOn = 0x32;  // the Setup power-on command

// How long the host waits on the controller: every wait between two polls is 100 ms; a mailbox
// command is polled for its done bit at most 10 times, the readiness after a resume at most 150
// times, and a force-power cycle makes at most 51 passes (the first and 50 more).
inline constexpr UINT32 kTbtPollWaitUs = 100000;
inline constexpr UINT32 kTbtMailboxPolls = 10;
inline constexpr UINT32 kTbtResumePolls = 150;
inline constexpr UINT32 kTbtPowerCyclePasses = 51;

// PCIe root port (type 1 header) registers the bring-up uses.
inline constexpr UINT32 kPciBridgeBusNumbers = 0x18;  // 32 bits: primary, secondary, subordinate
inline constexpr UINT32 kPciBridgeControl = 0x3E;     // 16 bits
inline constexpr BitField kBridgeControlVgaEnable{3, 1};
inline constexpr BitField kBridgeControlVga16BitDecode{4, 1};
// Secondary and subordinate bus 0x70: routes the controller's bus through the port.
inline constexpr UINT32 kTbtBusWindow70 = 0x00707000;
// Secondary and subordinate bus 0x3F.
inline constexpr UINT32 kTbtBusWindow3F = 0x003F3F00;

// PMC register at PWRM base + 0x18: bits 0 and 1 are set for the Thunderbolt PWRM option.
inline constexpr UINT32 kPwrmTbtConfig = 0x18;
inline constexpr BitField kPwrmTbtConfigBits{0, 2};

// The GPE0 status block at its fixed port: one bit per GPE number, write one to clear.
inline constexpr UINT16 kGpe0StatusPort = 0x1880;
// The shared GPE 111 as the HOB addresses it: bit 15 of the 16-bit register at 0x188C.
inline constexpr UINT16 kGpe0SharedStatusPort = 0x188C;
inline constexpr UINT8 kGpe0SharedStatusBit = 15;

// POST codes, one byte to I/O port 0x80.
inline constexpr UINT16 kPostCodePort = 0x80;
inline constexpr UINT8 kPostMailboxWritten = 0x50;
inline constexpr UINT8 kPostMailboxDone = 0x51;
inline constexpr UINT8 kPostMailboxTimeout = 0x52;
inline constexpr UINT8 kPostMailboxNoAnswer = 0x5F;
inline constexpr UINT8 kPostResumeWaitBegins = 0x60;
inline constexpr UINT8 kPostResumeAnswered = 0x61;
inline constexpr UINT8 kPostResumeTimeout = 0x62;
inline constexpr UINT8 kPostResumeNoAnswer = 0x6F;
inline constexpr UINT8 kPostPowerCycleDone = 0x71;
inline constexpr UINT8 kPostPowerCyclePass = 0x74;
inline constexpr UINT8 kPostPowerCycleTimeout = 0x75;

}  // namespace regs

static_assert(regs::kTbtConfigBase == 0xE7000000);
static_assert(regs::kTbtConfigBase + regs::kTbtToHostMailbox == 0xE7000548);
static_assert(regs::kTbtConfigBase + regs::kHostToTbtMailbox == 0xE700054C);
