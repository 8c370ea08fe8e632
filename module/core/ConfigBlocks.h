// The config blocks of SiliconPolicyPpi's ConfigBlockTable that this module reads or updates.
// Offsets count from the start of each block, where its 16-bit id sits.
#pragma once
#include <stddef.h>

#include "pi/BitField.h"
#include "pi/PiTypes.h"

// Config block 0: the size reserved above SMRAM, which stays uncached with SMRAM at end of PEI.
inline constexpr UINT16 kAboveSmramConfigBlockId = 0;
inline constexpr UINT32 kAboveSmramSizeOffset = 0x2C;  // u32

// Config block 2: system-agent graphics.
inline constexpr UINT16 kGraphicsConfigBlockId = 2;

#pragma pack(push, 1)
struct GraphicsConfig {
  UINT16 BlockId;
  UINT8 Header[6];
  UINT32 GraphicsConfigFlags;  // bit 27: PeiGraphicsEnable
  UINT8 Reserved0C[8];
  UINT32 GraphicsFile2Data;  // address of the second graphics file's data
  UINT32 GraphicsFile2Size;  // its length in bytes
  UINT32 GraphicsFile1Data;  // address of the first graphics file's data (no length kept)
  UINT32 GraphicsBaseAddress;
};
#pragma pack(pop)
static_assert(offsetof(GraphicsConfig, GraphicsConfigFlags) == 0x08);
static_assert(offsetof(GraphicsConfig, GraphicsFile2Data) == 0x14);
static_assert(offsetof(GraphicsConfig, GraphicsFile2Size) == 0x18);
static_assert(offsetof(GraphicsConfig, GraphicsFile1Data) == 0x1C);
static_assert(offsetof(GraphicsConfig, GraphicsBaseAddress) == 0x20);
static_assert(sizeof(GraphicsConfig) == 0x24);

inline constexpr BitField kPeiGraphicsEnable = {27, 1};
inline constexpr UINT32 kGraphicsBaseAddressValue = 0xC0000000;
