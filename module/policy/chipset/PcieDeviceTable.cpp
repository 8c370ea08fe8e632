#include "module/policy/chipset/Chipset.h"

EFI_STATUS InstallPcieDeviceTablePpi() { return EFI_SUCCESS; }
