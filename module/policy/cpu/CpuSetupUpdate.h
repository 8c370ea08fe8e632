// The peers UpdateCpuPolicyFromSetup reads besides the setup variables: the platform
// information HOB that gates the whole update and the PPI that may veto the tuning settings.
#pragma once
#include "module/policy/cpu/TuningVetoPpi.h"
#include "pi/PiTypes.h"
#include "regs/PlatformNames.h"

using regs::PlatformInfoHobGuid;
using regs::TuningVetoPpiGuid;
