// PCH GPIO pads: the per-series group tables and the pad operations the module needs (drive an
// output, sample an input, ownership, GPE routing and status, SMI status clearing).
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

// A pad: bits 31..24 the series it was written for (1 = H, 2 = LP), bits 23..16 the group
// index, bits 15..0 the pad number within the group.
using GpioPad = UINT32;
// (series << 8) + group index, i.e. bits 31..16 of a GpioPad; carried in 32 bits.
using GpioGroupId = UINT32;

constexpr GpioPad MakeGpioPad(UINT32 series, UINT32 group, UINT32 pad) {
  return (series << 24) | ((group & 0xFF) << 16) | (pad & 0xFFFF);
}

// Offsets are PCR offsets within the group's port; kGpioNoRegister marks a missing register.
#pragma pack(push, 1)
struct GpioGroupRecord {
  UINT32 PortId;
  UINT32 OwnerRegOffset;
  UINT32 HostSwOwnerRegOffset;
  UINT32 IntStatusRegOffset;
  UINT32 IntEnableRegOffset;
  UINT32 GpeStatusRegOffset;
  UINT32 GpeEnableRegOffset;
  UINT32 SmiStatusRegOffset;
  UINT32 SmiEnableRegOffset;
  UINT32 NmiStatusRegOffset;
  UINT32 NmiEnableRegOffset;
  UINT32 LockRegOffset;
  UINT32 TxLockRegOffset;
  UINT32 PadConfigBase;
  UINT32 PadCount;
};
#pragma pack(pop)
static_assert(sizeof(GpioGroupRecord) == 60);
static_assert(offsetof(GpioGroupRecord, OwnerRegOffset) == 4);
static_assert(offsetof(GpioGroupRecord, GpeStatusRegOffset) == 20);
static_assert(offsetof(GpioGroupRecord, SmiStatusRegOffset) == 28);
static_assert(offsetof(GpioGroupRecord, PadConfigBase) == 52);
static_assert(offsetof(GpioGroupRecord, PadCount) == 56);

inline constexpr UINT32 kGpioNoRegister = 0xFFFFFFFF;
// Reported for a pad whose group is not routed to one of the three GPE0 dwords.
inline constexpr UINT32 SharedGpeNumber = 111;

inline constexpr UINT32 kGpioNone = kGpioNoRegister;  // shorthand for the tables
inline constexpr UINT32 kGpioGroupCountLp = 8;
inline constexpr UINT32 kGpioGroupCountH = 10;
// clang-format off
// Fields: PortId, Owner, HostSwOwner, IntStatus, IntEnable, GpeStatus, GpeEnable, SmiStatus,
// SmiEnable, NmiStatus, NmiEnable, Lock, TxLock, PadConfigBase, PadCount.
inline constexpr GpioGroupRecord GpioGroupTableLp[kGpioGroupCountLp] = {
    {0xAF, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0xA0, 0xA4, 0x400, 0x18},  // 0
    {0xAF, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0xA8, 0xAC, 0x4C0, 0x18},  // 1
    {0xAE, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0xA0, 0xA4, 0x400, 0x18},  // 2
    {0xAE, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0xA8, 0xAC, 0x4C0, 0x18},  // 3
    {0xAE, 0x40, 0xD8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0xB0, 0xB4, 0x580, 0x18},  // 4
    {0xAC, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, kGpioNone, kGpioNone, kGpioNone, kGpioNone, 0xA0, 0xA4, 0x400, 0x18},  // 5
    {0xAC, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, kGpioNone, kGpioNone, kGpioNone, kGpioNone, 0xA8, 0xAC, 0x4C0, 0x8},  // 6
    {0xAD, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, kGpioNone, kGpioNone, kGpioNone, kGpioNone, 0xA0, 0xA4, 0x400, 0xC},  // 7
};
inline constexpr GpioGroupRecord GpioGroupTableH[kGpioGroupCountH] = {
    {0xAF, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 0x18},  // 0
    {0xAF, 0x2C, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x98, 0x9C, 0x4C0, 0x18},  // 1
    {0xAE, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 0x18},  // 2
    {0xAE, 0x2C, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x98, 0x9C, 0x4C0, 0x18},  // 3
    {0xAE, 0x38, 0xD8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0xA0, 0xA4, 0x580, 0xD},  // 4
    {0xAE, 0x40, 0xDC, 0x10C, 0x12C, 0x14C, 0x16C, 0x18C, 0x1AC, 0x1CC, 0x1EC, 0xA8, 0xAC, 0x5E8, 0x18},  // 5
    {0xAE, 0x4C, 0xE0, 0x110, 0x130, 0x150, 0x170, 0x190, 0x1B0, 0x1D0, 0x1F0, 0xB0, 0xB4, 0x6A8, 0x18},  // 6
    {0xAE, 0x58, 0xE4, 0x114, 0x134, 0x154, 0x174, 0x194, 0x1B4, 0x1D4, 0x1F4, 0xB8, 0xBC, 0x768, 0x18},  // 7
    {0xAC, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 0xB},  // 8
    {0xAD, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, kGpioNone, kGpioNone, kGpioNone, kGpioNone, 0x90, 0x94, 0x400, 0xC},  // 9
};
// clang-format on

// The table of the detected series, or null with *count 0 on a PCH of another generation.
const GpioGroupRecord* GetGpioGroupTable(UINT32* count);
bool GpioPadMatchesPch(GpioPad pad);
GpioGroupId GetFirstGpioGroupId();
GpioGroupId GetLastGpioGroupId();

// Read (datum = word AND mask) or read-modify-write (bits under mask from *datum) of the pad's
// first configuration word; refused for a pad of the other series or owned by another agent.
EFI_STATUS GpioAccessPadCfg(UINT32 mask, GpioPad pad, bool write, UINT32* datum);
// Bit 0 of value drives the pad's output.
EFI_STATUS GpioSetPadOutput(GpioPad pad, UINT32 value);
// *output = the sampled input level, 0 or 1 (the caller presets 0 so a failed read gives 0).
EFI_STATUS GpioGetPadInput(GpioPad pad, UINT32* output);
// *output = the pad's owner, 0 = host.
EFI_STATUS GpioGetPadOwner(GpioPad pad, UINT32* output);
// The group ids routed to GPE0 dwords 0, 1 and 2.
EFI_STATUS GpioGetGpeGroups(GpioGroupId* group_dw0, GpioGroupId* group_dw1, GpioGroupId* group_dw2);
// *gpe = pad number + 0, 32 or 64 for a routed group, SharedGpeNumber otherwise.
EFI_STATUS GpioGetPadGpe(GpioPad pad, UINT32* gpe);
bool GpioIsSharedGpe(GpioPad pad);
// For a pad on the shared GPE only: clears (write-one-to-clear) or reads its GPE status bit.
EFI_STATUS GpioClearPadGpeStatus(GpioPad pad);
// *status = the bit, or 0xFFFFFFFF when the pad has no group GPE status to read.
EFI_STATUS GpioGetPadGpeStatus(GpioPad pad, UINT32* status);
// Writes all-ones to the SMI status register of every group that has one.
EFI_STATUS GpioClearAllSmiStatus();
