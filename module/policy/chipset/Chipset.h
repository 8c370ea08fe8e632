// Early chipset set-up and the chipset policies.
#pragma once
#include "pi/PiTypes.h"

EFI_STATUS EarlyPmInit();
EFI_STATUS UpdateSaGraphicsPolicy(void* silicon_policy_ppi);
EFI_STATUS InstallPcieDeviceTablePpi();
