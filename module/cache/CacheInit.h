// Memory cache attributes for the final memory map, at the end of PEI.
#pragma once
#include <stddef.h>

#include "module/cache/PeiCachePpi.h"
#include "pi/PiTypes.h"
#include "regs/PlatformNames.h"

using regs::PeiCachePpiGuid;

// The SMRAM reserve HOB, read at these offsets from the start of the HOB.
inline constexpr UINT32 kSmramHobCountOffset = 0x18;          // u32 NumberOfSmmReservedRegions
inline constexpr UINT32 kSmramHobDescriptorOffset = 0x20;     // EFI_SMRAM_DESCRIPTOR[0]
inline constexpr UINT64 kSmramDescriptorMinStart = 0x100000;  // only regions above 1 MB count

// Gives the processor its memory types for the legacy first megabyte and for everything from the
// end of SMRAM plus the reserve above it up to 4 GB, then makes write-back the default type.
// EFI_SUCCESS on S3 resume (nothing done); the LocatePpi error when PeiCachePpi is missing;
// otherwise the status of GetHobList.
EFI_STATUS EndOfPeiCacheInit();
