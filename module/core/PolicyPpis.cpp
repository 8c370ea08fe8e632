#include "module/core/PolicyPpis.h"

#include "module/core/SetupVariables.h"

EFI_STATUS GetConfigBlock(void* table, UINT16 block_id, void** block) {
  auto* base = static_cast<UINT8*>(table);
  UINT32 count = base[kConfigBlockCountOffset];
  if (count > kConfigBlockMaxScan) count = kConfigBlockMaxScan;
  for (UINT32 i = 0; i < count; ++i) {
    const UINT8* entry = base + kConfigBlockOffsetsOffset + 4 * i;
    const UINT32 offset = ImageU32(entry, 0);
    UINT8* candidate = base + offset;
    if (ImageU16(candidate, 0) == block_id) {
      *block = candidate;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
