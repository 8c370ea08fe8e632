/*
 * Builds and publishes the CPU policy at dispatch, and leaves the cache and Thunderbolt work to a
 * callback at the end of PEI. The entry point takes a mode byte from Setup, which PeiPolicyInit
 * uses to decide how far setup values shape the policy before the board hooks run. Statuses of the
 * single policy steps are dropped, so a failed one does not stop those after it.
 */
#include "module/core/ModuleEntry.h"

#include "module/cache/CacheInit.h"
#include "module/core/PolicyPpis.h"
#include "module/core/Services.h"
#include "module/core/SetupVariables.h"
#include "module/policy/chipset/Chipset.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "module/thunderbolt/TbtEndOfPei.h"
#include "pi/Guids.h"

const EFI_PEI_NOTIFY_DESCRIPTOR EndOfPeiNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), EndOfPeiCallback};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE /*file_handle*/,
                                               const EFI_PEI_SERVICES** /*services*/) {
  SetupImage setup;
  UINT8 policy_mode = 0;
  // A failed read leaves the mode at 0, which skips both the setup-driven CPU steps and the
  // graphics update.
  if (!EFI_ERROR(ReadSetupVariable(kSetupName, &SetupVariableGuid, sizeof(setup), &setup))) {
    policy_mode = setup.Bytes[kPolicyModeOffset];
  }
  PeiPolicyInit(policy_mode);
  (void)EarlyPmInit();
  const EFI_PEI_SERVICES** services = PeiServices();
  return (*services)->NotifyPpi(services, &EndOfPeiNotifyDescriptor);
}

void PeiPolicyInit(UINT8 policy_mode) {
  CpuPolicyPpi* policy = nullptr;
  (void)CreateCpuPolicy(&policy);
  // Without a policy (no CpuPolicyPpi was installed, or pool ran out) every step that takes the
  // policy is skipped; the PCIe table, the graphics update and the status flag still happen.
  if (policy != nullptr) {
    // Mode 0 keeps the policy as created, 2 adds the overrides on top of the setup update, and any
    // other value does the setup update alone.
    if (policy_mode != 0) {
      (void)UpdateCpuPolicyFromSetup(policy);
      if (policy_mode == 2) (void)ApplyCpuSetupOverrides(policy);
    }
    // Must follow the setup steps, whose values a hook may replace, and precede the install, which
    // exposes the policy to other modules.
    RunBoardHooks(policy);
    (void)InstallCpuPolicyPpi(policy);
  }
  (void)InstallPcieDeviceTablePpi();

  void* silicon_policy = nullptr;
  if (!EFI_ERROR(LocatePpi(&SiliconPolicyPpiGuid, nullptr, &silicon_policy)) && policy_mode != 0 &&
      silicon_policy != nullptr) {
    (void)UpdateSaGraphicsPolicy(silicon_policy);
  }

  EFI_PEI_PPI_DESCRIPTOR* status_descriptor = nullptr;
  void* status_ppi = nullptr;
  if (LocatePpi(&PolicyStatusPpiGuid, &status_descriptor, &status_ppi) == EFI_SUCCESS &&
      status_descriptor != nullptr && status_ppi != nullptr) {
    // The bit is set in place in the other module's structure; reinstalling the same descriptor
    // then makes callbacks registered for this GUID run again.
    static_cast<PolicyStatusPpi*>(status_ppi)->PolicyStatusFlags |= kPolicyStatusCpuPolicyDone;
    const EFI_PEI_SERVICES** services = PeiServices();
    (void)(*services)->ReInstallPpi(services, status_descriptor, status_descriptor);
  }
}

void RunBoardHooks(CpuPolicyPpi* policy) {
  SetupImage setup;
  const SetupImage* image = nullptr;
  if (!EFI_ERROR(ReadSetupVariable(kSetupName, &SetupVariableGuid, sizeof(setup), &setup))) {
    // The image lives in this stack frame, so a hook must not keep the pointer after returning.
    image = &setup;
  }
  const EFI_PEI_SERVICES** services = PeiServices();
  for (const BoardHook* hook = kBoardHookList; *hook != nullptr; ++hook) {
    (*hook)(services, image, policy);
  }
}

EFI_STATUS InstallCpuPolicyPpi(CpuPolicyPpi* policy) {
  // The PPI database keeps a pointer to the descriptor, so it comes from pool and not from the
  // stack.
  auto* descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR*>(AllocateZeroPool(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  if (descriptor == nullptr) return EFI_OUT_OF_RESOURCES;
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = const_cast<EFI_GUID*>(&CpuPolicyPpiGuid);
  descriptor->Ppi = policy;

  const EFI_PEI_SERVICES** services = PeiServices();
  EFI_PEI_PPI_DESCRIPTOR* old_descriptor = nullptr;
  void* old_ppi = nullptr;
  // ReInstallPpi needs the descriptor it replaces, so an earlier one is looked up first.
  if (EFI_ERROR(LocatePpi(&CpuPolicyPpiGuid, &old_descriptor, &old_ppi))) {
    return (*services)->InstallPpi(services, descriptor);
  }
  return (*services)->ReInstallPpi(services, old_descriptor, descriptor);
}

EFI_STATUS EFIAPI EndOfPeiCallback(const EFI_PEI_SERVICES** /*services*/,
                                   EFI_PEI_NOTIFY_DESCRIPTOR* /*descriptor*/, void* /*ppi*/) {
  (void)EndOfPeiCacheInit();
  return TbtEndOfPei();
}
