// The module's entry point, policy sequence and end-of-PEI callback.
#pragma once
#include "module/core/BoardHooks.h"
#include "pi/PeiServices.h"
#include "regs/SetupImages.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE file_handle,
                                               const EFI_PEI_SERVICES** services);

void PeiPolicyInit(UINT8 policy_mode);
void RunBoardHooks(CpuPolicyPpi* policy);
// Replaces an installed CpuPolicyPpi or installs the first one; EFI_OUT_OF_RESOURCES when no
// descriptor can be allocated, with the PPI database unchanged.
[[nodiscard]] EFI_STATUS InstallCpuPolicyPpi(CpuPolicyPpi* policy);
// Reached through EndOfPeiNotifyDescriptor; it uses none of its arguments.
EFI_STATUS EFIAPI EndOfPeiCallback(const EFI_PEI_SERVICES** services,
                                   EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi);

using regs::kPolicyModeOffset;

extern const EFI_PEI_NOTIFY_DESCRIPTOR EndOfPeiNotifyDescriptor;
