#include "module/policy/chipset/Chipset.h"

EFI_STATUS UpdateSaGraphicsPolicy(void* /*silicon_policy_ppi*/) { return EFI_SUCCESS; }
