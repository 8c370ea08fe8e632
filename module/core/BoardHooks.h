// Board hooks: board values that stand over the setup-driven policy.
#pragma once
#include "module/core/SetupVariables.h"
#include "pi/PeiServices.h"

struct CpuPolicyPpi;

// image is the hooks' Setup image, or null when Setup could not be read.
using BoardHook = void (*)(const EFI_PEI_SERVICES** services, const SetupImage* image,
                           CpuPolicyPpi* policy);

// The constant, null-terminated hook list, in the order the hooks run.
extern const BoardHook kBoardHookList[];

void CpuInfoHook(const EFI_PEI_SERVICES** services, const SetupImage* image, CpuPolicyPpi* policy);
void PowerLimitHook(const EFI_PEI_SERVICES** services, const SetupImage* image,
                    CpuPolicyPpi* policy);
