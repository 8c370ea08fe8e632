// The peers UpdateCpuPolicyFromSetup reads besides the setup variables: the platform
// information HOB that gates the whole update and the PPI that may veto the tuning settings.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"
#include "regs/PlatformNames.h"

using regs::PlatformInfoHobGuid;
using regs::TuningVetoPpiGuid;

#pragma pack(push, 1)
struct TuningVetoPpi {
  UINT32 Reserved;  // the installer's; not read
  // TRUE forbids the tuning settings.
  BOOLEAN(EFIAPI* TuningVetoed)();
};
#pragma pack(pop)
static_assert(sizeof(TuningVetoPpi) == 8);
static_assert(offsetof(TuningVetoPpi, TuningVetoed) == 4);
