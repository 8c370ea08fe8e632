// TuningVetoPpi: another module's answer to whether the CPU tuning settings may be applied.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

#pragma pack(push, 1)
struct TuningVetoPpi {
  UINT32 Reserved;  // the installer's; not read
  // TRUE forbids the tuning settings.
  BOOLEAN(EFIAPI* TuningVetoed)();
};
#pragma pack(pop)
static_assert(sizeof(TuningVetoPpi) == 8);
static_assert(offsetof(TuningVetoPpi, TuningVetoed) == 4);
