// Memory helpers the module uses in place of a C library.
#pragma once
#include "pi/PiTypes.h"

void* CopyMem(void* destination, const void* source, UINTN length);
void* SetMem(void* buffer, UINTN length, UINT8 value);
void* ZeroMem(void* buffer, UINTN length);
// 0 when equal, else the difference of the first differing bytes.
INT32 CompareMem(const void* a, const void* b, UINTN length);
