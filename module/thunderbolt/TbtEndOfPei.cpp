#include "module/thunderbolt/TbtEndOfPei.h"

EFI_STATUS TbtEndOfPei() { return EFI_SUCCESS; }
