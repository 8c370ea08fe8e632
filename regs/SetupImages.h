// The setup variables as every reader sees them: Setup, CpuSetup and SaSetup are packed
// little-endian byte images of one size; the policy mode is a Setup byte the report reads too.
#pragma once
#include "pi/PiTypes.h"

namespace regs {

inline constexpr UINTN kSetupImageSize = 0x126E;  // 4718 bytes, for Setup, CpuSetup and SaSetup

inline constexpr UINT32 kPolicyModeOffset = 0x358;  // Setup byte: PolicyMode (0, 1 or 2)

}  // namespace regs
