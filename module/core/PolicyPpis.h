// PPIs of other modules that the policy sequence touches.
#pragma once
#include "module/core/PolicyStatusPpi.h"
#include "pi/PiTypes.h"
#include "regs/ConfigBlocks.h"
#include "regs/PlatformNames.h"

using regs::PolicyStatusPpiGuid;
using regs::SiliconPolicyPpiGuid;

// The SiliconPolicyPpi interface points at its ConfigBlockTable (regs/ConfigBlocks.h).
using regs::kConfigBlockCountOffset;
using regs::kConfigBlockHeaderSize;
using regs::kConfigBlockOffsetsOffset;
using regs::kConfigBlockTableSizeOffset;
inline constexpr UINT32 kConfigBlockMaxScan = 255;

inline constexpr UINT32 kPolicyStatusCpuPolicyDone = 0x2;  // bit 1

// The block with the wanted 16-bit id, the lowest index first; EFI_NOT_FOUND leaves *block as is.
// Only offset entries and block headers inside the table's stated size are read.
[[nodiscard]] EFI_STATUS GetConfigBlock(void* table, UINT16 block_id, void** block);
