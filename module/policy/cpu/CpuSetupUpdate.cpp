#include "module/policy/cpu/CpuPolicy.h"

EFI_STATUS UpdateCpuPolicyFromSetup(CpuPolicyPpi* /*policy*/) { return EFI_SUCCESS; }
