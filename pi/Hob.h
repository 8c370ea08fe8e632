// HOB list layouts.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

#pragma pack(push, 1)
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  // Includes this header, so adding it to the HOB's address gives the next HOB; a walk stops at
  // EFI_HOB_TYPE_END_OF_HOB_LIST.
  UINT16 HobLength;
  UINT32 Reserved;
};

struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  UINT64 EfiMemoryTop;
  UINT64 EfiMemoryBottom;
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;
};

// Name identifies the data's layout, so match both HobType and Name before casting to a specific
// record such as TbtInfoHob.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // Data follows at byte 24.
};

struct EFI_SMRAM_DESCRIPTOR {
  UINT64 PhysicalStart;
  UINT64 CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};

struct EFI_SMRAM_HOB_DESCRIPTOR_BLOCK {
  // Sets how many 32-byte descriptors follow: two make a block of 8 + 2 * 32 = 72 bytes.
  UINT32 NumberOfSmmReservedRegions;
  UINT32 Reserved;  // keeps the descriptors at data offset 8
  // EFI_SMRAM_DESCRIPTOR Descriptor[] follows.
};
#pragma pack(pop)

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
// 8 header bytes, two 32-bit fields and four 64-bit addresses come first: 8 + 8 + 32 = 48.
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8);
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(sizeof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK) == 8);
