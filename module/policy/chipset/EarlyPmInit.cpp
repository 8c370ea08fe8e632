#include "module/policy/chipset/Chipset.h"

EFI_STATUS EarlyPmInit() { return EFI_SUCCESS; }
