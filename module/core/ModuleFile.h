// The FFS file name of this module in its firmware volume. Looking the name up tells the module
// which volume it runs from.
#pragma once
#include "pi/PiTypes.h"

// 3754C43F-BB92-468F-8572-01B406A2B5AC
inline constexpr EFI_GUID ModuleFileGuid = {
    0x3754C43F, 0xBB92, 0x468F, {0x85, 0x72, 0x01, 0xB4, 0x06, 0xA2, 0xB5, 0xAC}};
