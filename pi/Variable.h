// The read-only variable PPI.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

// Describes the two-function interface through which PEI code reads variables and walks their
// names, passing the interface pointer back as self.
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;
#pragma pack(push, 1)
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  // data_size holds the buffer's capacity on entry and the variable's size on return.
  EFI_STATUS(EFIAPI* GetVariable)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* self,
                                  const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                                  UINTN* data_size, void* data);
  // An empty name starts the walk; each returned name and vendor pair is the input for the next
  // call.
  EFI_STATUS(EFIAPI* NextVariableName)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* self,
                                       UINTN* name_size, CHAR16* name, EFI_GUID* vendor);
};
#pragma pack(pop)
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 8);
static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable) == 0);
