// Early chipset set-up and the chipset policies.
#pragma once
#include <stddef.h>

#include "module/policy/chipset/PcieDeviceOverride.h"
#include "pi/PiTypes.h"
#include "regs/PlatformNames.h"

using regs::GraphicsFile1Guid;
using regs::GraphicsFile2Guid;
using regs::PcieDeviceTablePpiGuid;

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

// 37 records and the all-zero record that ends the table.
inline constexpr UINT32 kPcieDeviceOverrideCount = 37;
extern const PcieDeviceOverride PcieDeviceOverrideTable[kPcieDeviceOverrideCount + 1];

// Installs PcieDeviceOverrideTable as the interface of PcieDeviceTablePpi.
EFI_STATUS InstallPcieDeviceTablePpi();
