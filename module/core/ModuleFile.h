// The FFS file name of this module in its firmware volume. Looking the name up tells the module
// which volume it runs from.
#pragma once
#include "pi/PiTypes.h"
#include "regs/PlatformNames.h"

using regs::ModuleFileGuid;
