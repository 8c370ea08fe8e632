#include "module/policy/cpu/CpuPolicy.h"

EFI_STATUS ApplyCpuSetupOverrides(CpuPolicyPpi* /*policy*/) { return EFI_SUCCESS; }
