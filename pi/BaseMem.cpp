/*
 * Byte-at-a-time copy, fill and compare routines; Freestanding.cpp forwards memcpy, memmove,
 * memset and memcmp here.
 */
#include "pi/BaseMem.h"

void* CopyMem(void* destination, const void* source, UINTN length) {
  // Volatile keeps the compiler from replacing the loop with a memcpy call, which would recurse
  // back into CopyMem.
  auto* d = static_cast<volatile UINT8*>(destination);
  const auto* s = static_cast<const UINT8*>(source);
  if (d == s || length == 0) return destination;
  if (d < s) {
    for (UINTN i = 0; i < length; ++i) d[i] = s[i];
  } else {
    // Copying from the top down reads overlapping source bytes before they are overwritten.
    for (UINTN i = length; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return destination;
}

void* SetMem(void* buffer, UINTN length, UINT8 value) {
  auto* b = static_cast<volatile UINT8*>(buffer);
  for (UINTN i = 0; i < length; ++i) b[i] = value;
  return buffer;
}

void* ZeroMem(void* buffer, UINTN length) { return SetMem(buffer, length, 0); }

INT32 CompareMem(const void* a, const void* b, UINTN length) {
  const auto* x = static_cast<const UINT8*>(a);
  const auto* y = static_cast<const UINT8*>(b);
  for (UINTN i = 0; i < length; ++i) {
    if (x[i] != y[i]) return static_cast<INT32>(x[i]) - static_cast<INT32>(y[i]);
  }
  return 0;
}

bool CompareGuid(const EFI_GUID* a, const EFI_GUID* b) { return CompareMem(a, b, sizeof(EFI_GUID)) == 0; }
