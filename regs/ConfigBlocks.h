// The ConfigBlockTable that SiliconPolicyPpi's interface points at: a table header with the
// table's size, the block count and an offset per block, then blocks that each start with a
// header of u16 id, u16 revision and u32 block size. Offsets count from the start of the table,
// and within a block from its id.
#pragma once
#include "pi/PiTypes.h"

namespace regs {

inline constexpr UINT32 kConfigBlockTableSizeOffset = 0x00;  // u32 bytes of the whole table
inline constexpr UINT32 kConfigBlockCountOffset = 0x11;      // u8 number of blocks
inline constexpr UINT32 kConfigBlockOffsetsOffset = 0x18;    // u32 offset per block, from the table
inline constexpr UINT32 kConfigBlockHeaderSize = 8;

// Config block 0: the size reserved above SMRAM, which stays uncached with SMRAM at end of PEI.
inline constexpr UINT16 kAboveSmramConfigBlockId = 0;
inline constexpr UINT32 kAboveSmramSizeOffset = 0x2C;  // u32

// Config block 2: system-agent graphics (GraphicsConfig).
inline constexpr UINT16 kGraphicsConfigBlockId = 2;

}  // namespace regs
