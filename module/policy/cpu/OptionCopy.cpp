/*
 * Walks a table of rows in order; a row either merges option bits into the record's leading flag
 * word or writes one whole field, so a later row wins where two touch the same bytes.
 */
#include "module/policy/cpu/OptionCopy.h"

#include "pi/BaseMem.h"

void ApplyOptions(const OptionCopy* rows, UINT32 count, void* record, const UINT8* image) {
  auto* bytes = static_cast<UINT8*>(record);
  for (UINT32 i = 0; i < count; ++i) {
    const OptionCopy& row = rows[i];
    const UINT8* option = image + row.Offset;
    // Words and fields may lie at any byte of a packed record: copied, little-endian.
    UINT32 value = 0;
    if ((row.How & kMember) != 0) {
      // For width 1 at bit 5 the mask is (2 - 1) << 5 = 0x20.
      const UINT32 mask = ((1u << (row.How & ~kMember)) - 1) << row.To;
      CopyMem(&value, bytes, sizeof(value));
      value = (value & ~mask) | ((static_cast<UINT32>(*option) << row.To) & mask);
      CopyMem(bytes, &value, sizeof(value));
      continue;
    }
    const UINT32 size = row.How & 7;
    CopyMem(&value, option, size == 3 ? 4 : size);
    if (size == 3) value /= 125;
    if ((row.How & kUnlessZero) != 0 && value == 0) continue;
    CopyMem(bytes + row.To, &value, (row.How >> 3) & 7);
  }
}
