// The embedded controller's host interface (the ACPI EC port pair) and the command bytes this
// board's EC firmware understands.
#pragma once
#include "pi/BitField.h"
#include "pi/PiTypes.h"

namespace regs {

inline constexpr UINT16 kEcDataPort = 0x62;           // data to and from the EC
inline constexpr UINT16 kEcStatusCommandPort = 0x66;  // read: status; write: command

// EC status register.
inline constexpr BitField kEcStatusObf{0, 1};  // output buffer full: a byte waits at 0x62
inline constexpr BitField kEcStatusIbf{1, 1};  // input buffer full: the last byte is not taken yet

// A host waiting for a buffer flag reads the status once and, while the flag is not yet right,
// re-reads it at most kEcPollLimit times, each re-read after a kEcPollDelayUs delay: about
// 1.97 s in all before it gives up.
inline constexpr UINT32 kEcPollLimit = 0x20000;
inline constexpr UINT32 kEcPollDelayUs = 15;

// Commands of the board's EC firmware. 0xB0 doubles as the capability probe, whose one-byte
// answer says whether the extended commands are implemented.
inline constexpr UINT8 kEcCommandProbe = 0xB0;
inline constexpr UINT8 kEcBasicCommands[3] = {0xB0, 0xB1, 0xB2};
inline constexpr UINT8 kEcExtendedCommands[4] = {0xB3, 0xB4, 0xB5, 0xB6};

}  // namespace regs

static_assert(regs::kEcStatusObf.Mask() == 0x01 && regs::kEcStatusIbf.Mask() == 0x02);
