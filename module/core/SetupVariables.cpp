/*
 * Reads one variable into a cleared buffer through the read-only variable PPI, which is looked up
 * anew on each call.
 */
#include "module/core/SetupVariables.h"

#include "module/core/Services.h"
#include "pi/BaseMem.h"
#include "pi/Guids.h"
#include "pi/Variable.h"

EFI_STATUS ReadSetupVariable(const CHAR16* name, const EFI_GUID* vendor, UINTN size, void* buffer) {
  ZeroMem(buffer, size);
  void* ppi = nullptr;
  EFI_STATUS status = LocatePpi(&gEfiPeiReadOnlyVariable2PpiGuid, nullptr, &ppi);
  if (EFI_ERROR(status)) return status;
  if (ppi == nullptr) return EFI_NOT_FOUND;
  const auto* variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
  // GetVariable takes the capacity from this variable and writes the actual size back, hence the
  // local copy.
  UINTN data_size = size;
  return variables->GetVariable(variables, name, vendor, nullptr, &data_size, buffer);
}
