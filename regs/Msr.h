// Model-specific registers the module reads, and their fields (the MTRRs are in Mtrr.h).
#pragma once
#include "pi/BitField.h"
#include "pi/PiTypes.h"

namespace regs {

inline constexpr UINT32 MSR_CORE_THREAD_COUNT = 0x35;
inline constexpr BitField kCoreThreadCountCores{16, 16};  // bits 31..16

inline constexpr UINT32 MSR_PLATFORM_INFO = 0xCE;
inline constexpr BitField kPlatformInfoMaxNonTurbo{8, 8};  // bits 15..8
inline constexpr BitField kPlatformInfoBit28{28, 1};       // bit 28
inline constexpr BitField kPlatformInfoMinRatio{40, 8};    // bits 47..40

inline constexpr UINT32 MSR_FLEX_RATIO = 0x194;
inline constexpr BitField kFlexRatioBins{17, 3};  // bits 19..17

inline constexpr UINT32 MSR_TURBO_RATIO_LIMIT = 0x1AD;
inline constexpr BitField kTurboRatioLimit1Core{0, 8};  // bits 7..0
inline constexpr UINT32 kTurboRatioLimitCount = 6;      // one ratio a byte, bytes 0..5

inline constexpr UINT32 MSR_VR_CURRENT_CONFIG = 0x601;
inline constexpr BitField kVrCurrentLimit{0, 12};  // bits 11..0

inline constexpr UINT32 MSR_RAPL_POWER_UNIT = 0x606;
inline constexpr BitField kRaplPowerUnits{0, 4};  // bits 3..0
inline constexpr BitField kRaplTimeUnits{16, 4};  // bits 19..16

inline constexpr UINT32 MSR_PKG_POWER_LIMIT = 0x610;
inline constexpr BitField kPkgPowerLimit1{0, 15};      // bits 14..0
inline constexpr BitField kPkgPowerLimit1Time{17, 7};  // bits 23..17
inline constexpr BitField kPkgPowerLimit2{32, 15};     // bits 46..32

}  // namespace regs
