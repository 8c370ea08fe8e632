// PolicyStatusPpi: another module's status word, in which this module reports its CPU policy
// done.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

#pragma pack(push, 1)
struct PolicyStatusPpi {
  UINT8 Reserved[0x10];
  UINT32 PolicyStatusFlags;
};
#pragma pack(pop)
static_assert(offsetof(PolicyStatusPpi, PolicyStatusFlags) == 0x10);
