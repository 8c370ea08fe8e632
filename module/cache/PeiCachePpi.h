// PeiCachePpi: the cache PPI of another module, which collects memory ranges and programs the
// MTRRs from them.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

struct PeiCachePpi;
using PeiCacheSetRangeAttribute = EFI_STATUS(EFIAPI*)(PeiCachePpi* self, UINT64 base, UINT64 length,
                                                      UINT32 type);
using PeiCacheResetAttributes = EFI_STATUS(EFIAPI*)(PeiCachePpi* self);
using PeiCacheActivateAttributes = EFI_STATUS(EFIAPI*)(PeiCachePpi* self);

#pragma pack(push, 1)
struct PeiCachePpi {
  PeiCacheSetRangeAttribute SetRangeAttribute;
  PeiCacheResetAttributes ResetAttributes;
  PeiCacheActivateAttributes ActivateAttributes;
};
#pragma pack(pop)
static_assert(sizeof(PeiCachePpi) == 12);
static_assert(offsetof(PeiCachePpi, ResetAttributes) == 4);
static_assert(offsetof(PeiCachePpi, ActivateAttributes) == 8);
