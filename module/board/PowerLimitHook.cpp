#include "module/core/BoardHooks.h"

void PowerLimitHook(const EFI_PEI_SERVICES** /*services*/, const SetupImage* /*image*/,
                    CpuPolicyPpi* /*policy*/) {}
