#include "module/core/PolicyPpis.h"

#include "module/core/SetupVariables.h"

EFI_STATUS GetConfigBlock(void* table, UINT16 block_id, void** block) {
  auto* base = static_cast<UINT8*>(table);
  const UINT32 size = ImageU32(base, kConfigBlockTableSizeOffset);
  if (size <= kConfigBlockCountOffset) return EFI_NOT_FOUND;
  UINT32 count = base[kConfigBlockCountOffset];
  if (count > kConfigBlockMaxScan) count = kConfigBlockMaxScan;
  for (UINT32 i = 0; i < count; ++i) {
    const UINT32 entry = kConfigBlockOffsetsOffset + 4 * i;
    if (entry > size || size - entry < 4) break;  // the table holds no further entries
    const UINT32 offset = ImageU32(base, entry);
    // A block whose header does not lie inside the table is not a block of it (a stale or
    // overwritten entry): skip it rather than read where it points.
    if (offset > size || size - offset < kConfigBlockHeaderSize) continue;
    UINT8* candidate = base + offset;
    if (ImageU16(candidate, 0) == block_id) {
      *block = candidate;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
