// PCH GPIO communities: the pad configuration word, the ownership nibbles and the PMC's
// GPIO-to-GPE routing register. Group register offsets live in the group tables.
#pragma once
#include "pi/PiTypes.h"

namespace regs {

// GPIO community PCR port ids.
inline constexpr UINT8 kGpioCommunity0Port = 0xAF;
inline constexpr UINT8 kGpioCommunity1Port = 0xAE;
inline constexpr UINT8 kGpioCommunity2Port = 0xAC;
inline constexpr UINT8 kGpioCommunity3Port = 0xAD;

// First pad configuration word (DW0); each pad has two words, 8 bytes apart.
inline constexpr UINT32 kPadCfgStride = 8;
inline constexpr UINT32 kPadCfgTxState = 1u << 0;  // drives the output level
inline constexpr UINT32 kPadCfgRxState = 1u << 1;  // the sampled input level

// Ownership: a nibble per pad, eight pads per register, the owner in its low two bits.
inline constexpr UINT32 kPadOwnPadsPerReg = 8;
inline constexpr UINT32 kPadOwnBitsPerPad = 4;
inline constexpr UINT32 kPadOwnMask = 0x3;
inline constexpr UINT32 kPadOwnHost = 0;

// PWRM + 0x120: bits 3..0, 7..4, 11..8 are the group indexes routed to GPE0 dwords 0, 1, 2.
inline constexpr UINT32 kPwrmGpioCfg = 0x120;
inline constexpr UINT32 kGpioCfgGroupBits = 4;

}  // namespace regs
