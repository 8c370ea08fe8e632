// The symbols a freestanding compiler may emit calls to. Only in the firmware build; the host
// build takes them from its C library.
#include "pi/BaseMem.h"

extern "C" {
void* memcpy(void* destination, const void* source, UINTN length) {
  return CopyMem(destination, source, length);
}
void* memmove(void* destination, const void* source, UINTN length) {
  return CopyMem(destination, source, length);
}
void* memset(void* buffer, int value, UINTN length) {
  return SetMem(buffer, length, static_cast<UINT8>(value));
}
int memcmp(const void* a, const void* b, UINTN length) { return CompareMem(a, b, length); }
}
