#include "module/core/BoardHooks.h"

void CpuInfoHook(const EFI_PEI_SERVICES** /*services*/, const SetupImage* /*image*/,
                 CpuPolicyPpi* /*policy*/) {}
