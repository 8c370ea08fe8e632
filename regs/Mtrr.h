// Memory-type range registers of the processor: the MSRs, their fields and the memory types.
#pragma once
#include "pi/BitField.h"
#include "pi/PiTypes.h"

namespace regs {

// Memory types in the MTRR encoding.
inline constexpr UINT32 kMemoryTypeUncacheable = 0;     // UC
inline constexpr UINT32 kMemoryTypeWriteCombining = 1;  // WC
inline constexpr UINT32 kMemoryTypeWriteThrough = 4;    // WT
inline constexpr UINT32 kMemoryTypeWriteProtected = 5;  // WP
inline constexpr UINT32 kMemoryTypeWriteBack = 6;       // WB

inline constexpr UINT32 IA32_MTRRCAP = 0xFE;
inline constexpr BitField kMtrrCapVariableCount{0, 8};  // VCNT
inline constexpr BitField kMtrrCapFixed{8, 1};          // FIX: fixed-range MTRRs exist

inline constexpr UINT32 IA32_MTRR_DEF_TYPE = 0x2FF;
inline constexpr BitField kMtrrDefTypeType{0, 8};          // default memory type
inline constexpr BitField kMtrrDefTypeFixedEnable{10, 1};  // FE
inline constexpr BitField kMtrrDefTypeEnable{11, 1};       // E

// Variable-range pairs: IA32_MTRR_PHYSBASEn at 0x200 + 2n, IA32_MTRR_PHYSMASKn at 0x201 + 2n.
inline constexpr UINT32 IA32_MTRR_PHYSBASE0 = 0x200;
inline constexpr UINT32 IA32_MTRR_PHYSMASK0 = 0x201;
inline constexpr BitField kMtrrPhysBaseType{0, 8};
inline constexpr BitField kMtrrPhysMaskValid{11, 1};
inline constexpr UINT64 kMtrrPhysAddressMask = 0xFFFFFFFFFFFFF000ull;  // bits 12 and up

// Fixed-range MTRRs: eleven MSRs of eight one-byte types each, covering the first megabyte.
inline constexpr UINT32 IA32_MTRR_FIX64K_00000 = 0x250;  // 8 x 64 KiB from 0
inline constexpr UINT32 IA32_MTRR_FIX16K_80000 = 0x258;  // 8 x 16 KiB from 0x80000
inline constexpr UINT32 IA32_MTRR_FIX16K_A0000 = 0x259;  // 8 x 16 KiB from 0xA0000
inline constexpr UINT32 IA32_MTRR_FIX4K_C0000 = 0x268;  // 0x268..0x26F: 8 x 4 KiB each from 0xC0000
inline constexpr UINT32 kFixedMtrrLimit = 0x100000;     // one past the last byte they cover

}  // namespace regs
