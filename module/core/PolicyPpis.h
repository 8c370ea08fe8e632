// PPIs of other modules that the policy sequence touches.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"
#include "regs/PlatformNames.h"

using regs::SiliconPolicyPpiGuid;
using regs::PolicyStatusPpiGuid;

// The SiliconPolicyPpi interface points at its ConfigBlockTable.
inline constexpr UINT32 kConfigBlockTableSizeOffset = 0x00;  // u32 bytes of the whole table
inline constexpr UINT32 kConfigBlockCountOffset = 0x11;      // u8 number of blocks
inline constexpr UINT32 kConfigBlockOffsetsOffset = 0x18;    // u32 offset per block, from the table
inline constexpr UINT32 kConfigBlockMaxScan = 255;
// Each block starts with a header: u16 id, u16 revision, u32 block size.
inline constexpr UINT32 kConfigBlockHeaderSize = 8;

#pragma pack(push, 1)
struct PolicyStatusPpi {
  UINT8 Reserved[0x10];
  UINT32 PolicyStatusFlags;
};
#pragma pack(pop)
static_assert(offsetof(PolicyStatusPpi, PolicyStatusFlags) == 0x10);
inline constexpr UINT32 kPolicyStatusCpuPolicyDone = 0x2;  // bit 1

// The block with the wanted 16-bit id, the lowest index first; EFI_NOT_FOUND leaves *block as is.
// Only offset entries and block headers inside the table's stated size are read.
[[nodiscard]] EFI_STATUS GetConfigBlock(void* table, UINT16 block_id, void** block);
