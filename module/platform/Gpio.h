// PCH GPIO pads: the pad operations the module needs (drive an
// output, sample an input, ownership, GPE routing and status, SMI status clearing).
#pragma once
#include "pi/PiTypes.h"
#include "regs/GpioGroups.h"

// Reported for a pad whose group is not routed to one of the three GPE0 dwords.
inline constexpr UINT32 SharedGpeNumber = 111;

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
