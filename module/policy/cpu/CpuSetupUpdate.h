// The peers UpdateCpuPolicyFromSetup reads besides the setup variables: the platform
// information HOB that gates the whole update and the PPI that may veto the tuning settings.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

// 54C61C94-287D-4DC5-99D5-D38D1A53AE6B
inline constexpr EFI_GUID PlatformInfoHobGuid = {
    0x54C61C94, 0x287D, 0x4DC5, {0x99, 0xD5, 0xD3, 0x8D, 0x1A, 0x53, 0xAE, 0x6B}};
// F38D1338-AF7A-4FB6-91DB-1A9C2183570D
inline constexpr EFI_GUID TuningVetoPpiGuid = {
    0xF38D1338, 0xAF7A, 0x4FB6, {0x91, 0xDB, 0x1A, 0x9C, 0x21, 0x83, 0x57, 0x0D}};

#pragma pack(push, 1)
struct TuningVetoPpi {
  UINT32 Reserved;  // the installer's; not read
  // TRUE forbids the tuning settings.
  BOOLEAN(EFIAPI* TuningVetoed)();
};
#pragma pack(pop)
static_assert(sizeof(TuningVetoPpi) == 8);
static_assert(offsetof(TuningVetoPpi, TuningVetoed) == 4);
