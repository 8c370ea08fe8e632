// The config blocks of SiliconPolicyPpi's ConfigBlockTable that this module reads or updates.
// Offsets count from the start of each block, where its 16-bit id sits.
#pragma once
#include "module/core/GraphicsConfig.h"
#include "pi/PiTypes.h"
#include "regs/ConfigBlocks.h"

using regs::kAboveSmramConfigBlockId;
using regs::kAboveSmramSizeOffset;
using regs::kGraphicsConfigBlockId;

// The graphics base address the module puts in GraphicsConfig.
inline constexpr UINT32 kGraphicsBaseAddressValue = 0xC0000000;
