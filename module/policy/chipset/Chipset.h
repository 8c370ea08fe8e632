// Early chipset set-up and the chipset policies.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

// 7E175642-F3AD-490A-9F8A-2E9FC6933DDD
inline constexpr EFI_GUID GraphicsFile1Guid = {
    0x7E175642, 0xF3AD, 0x490A, {0x9F, 0x8A, 0x2E, 0x9F, 0xC6, 0x93, 0x3D, 0xDD}};
// 52BF7D53-79CF-4555-A517-1E8BB3042332
inline constexpr EFI_GUID GraphicsFile2Guid = {
    0x52BF7D53, 0x79CF, 0x4555, {0xA5, 0x17, 0x1E, 0x8B, 0xB3, 0x04, 0x23, 0x32}};
// AF4A1998-4949-4545-9C4C-C1E7C042E056
inline constexpr EFI_GUID PcieDeviceTablePpiGuid = {
    0xAF4A1998, 0x4949, 0x4545, {0x9C, 0x4C, 0xC1, 0xE7, 0xC0, 0x42, 0xE0, 0x56}};

// SaSetup byte whose bit 0 is PeiGraphicsEnable.
inline constexpr UINT32 kSaSetupPeiGraphicsEnableOffset = 0x39E;

// Clears the latched ACPI, TCO, LAN and GPIO SMI status; nothing on S3 resume. Always 0.
EFI_STATUS EarlyPmInit();

// Copies PeiGraphicsEnable from SaSetup into the graphics config block of SiliconPolicyPpi, sets
// the graphics base address and, with graphics enabled, the graphics files' data. EFI_SUCCESS.
EFI_STATUS UpdateSaGraphicsPolicy(void* silicon_policy_ppi);
// The data of a graphics file in the module's own volume: the contents of its first section,
// read in place. EFI_NOT_FOUND (outputs untouched) when there is none.
[[nodiscard]] EFI_STATUS GetGraphicsFileData(const EFI_GUID* file_name, void** data,
                                             UINT32* length);

#pragma pack(push, 1)
struct PcieDeviceOverride {
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT8 RevisionId;
  UINT8 BaseClassCode;
  UINT8 SubClassCode;
  UINT8 LinkSetting;
  UINT8 OverrideMask;
  UINT8 Reserved09;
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

// 37 records and the all-zero record that ends the table.
inline constexpr UINT32 kPcieDeviceOverrideCount = 37;
extern const PcieDeviceOverride PcieDeviceOverrideTable[kPcieDeviceOverrideCount + 1];

// Installs PcieDeviceOverrideTable as the interface of PcieDeviceTablePpi.
EFI_STATUS InstallPcieDeviceTablePpi();
