// The Thunderbolt bring-up that runs at the end of PEI.
#pragma once
#include "pi/PiTypes.h"

// Always EFI_SUCCESS.
EFI_STATUS TbtEndOfPei();
