// Config block 2 of SiliconPolicyPpi's ConfigBlockTable: system-agent graphics.
#pragma once
#include <stddef.h>

#include "pi/BitField.h"
#include "pi/PiTypes.h"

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
