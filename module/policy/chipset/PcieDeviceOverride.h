// One record of the PCIe device override table the module publishes as PcieDeviceTablePpi.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

#pragma pack(push, 1)
// Consumers step from row to row by this 24-byte size, so the asserts below fix the place of each
// field. A row with VendorId 0 ends the table, so a real row must carry a nonzero one.
struct PcieDeviceOverride {
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT8 RevisionId;
  UINT8 BaseClassCode;
  UINT8 SubClassCode;
  UINT8 LinkSetting;
  UINT8 OverrideMask;
  UINT8 Reserved09;
  // Filled together with ExtCapMask only in rows whose OverrideMask is 0x03; other rows leave both
  // 0.
  UINT16 ExtCapOffset;
  UINT8 ExtCapMask;
  UINT8 Reserved0D[11];
};
#pragma pack(pop)
static_assert(sizeof(PcieDeviceOverride) == 24);
static_assert(offsetof(PcieDeviceOverride, DeviceId) == 0x02);
static_assert(offsetof(PcieDeviceOverride, RevisionId) == 0x04);
static_assert(offsetof(PcieDeviceOverride, BaseClassCode) == 0x05);
static_assert(offsetof(PcieDeviceOverride, SubClassCode) == 0x06);
static_assert(offsetof(PcieDeviceOverride, LinkSetting) == 0x07);
static_assert(offsetof(PcieDeviceOverride, OverrideMask) == 0x08);
static_assert(offsetof(PcieDeviceOverride, ExtCapOffset) == 0x0A);
static_assert(offsetof(PcieDeviceOverride, ExtCapMask) == 0x0C);
