#include "module/cache/CacheInit.h"

EFI_STATUS EndOfPeiCacheInit() { return EFI_SUCCESS; }
