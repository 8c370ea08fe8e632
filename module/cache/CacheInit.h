// Memory cache attributes for the final memory map, at the end of PEI.
#pragma once
#include "pi/PiTypes.h"

EFI_STATUS EndOfPeiCacheInit();
