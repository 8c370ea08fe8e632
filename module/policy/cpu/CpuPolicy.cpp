#include "module/policy/cpu/CpuPolicy.h"

#include "module/core/Services.h"

EFI_STATUS CreateCpuPolicy(CpuPolicyPpi** policy) {
  void* ppi = nullptr;
  EFI_STATUS status = LocatePpi(&CpuPolicyPpiGuid, nullptr, &ppi);
  if (EFI_ERROR(status) || ppi == nullptr) {
    *policy = nullptr;
    return EFI_UNSUPPORTED;
  }
  *policy = static_cast<CpuPolicyPpi*>(ppi);
  return EFI_SUCCESS;
}
