// The CPU policy PPI that an earlier module installs, and the operations that fill it.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

// F8D5438E-26E1-481D-B63C-30D6EFF4A420
inline constexpr EFI_GUID CpuPolicyPpiGuid = {
    0xF8D5438E, 0x26E1, 0x481D, {0xB6, 0x3C, 0x30, 0xD6, 0xEF, 0xF4, 0xA4, 0x20}};

struct CpuConfig;
struct PowerMgmtConfig;
struct SecurityConfigSet;
struct CpuTuningConfig;

#pragma pack(push, 1)
// Only these fields are touched; the rest belongs to the PPI's installer.
struct CpuPolicyPpi {
  UINT8 Reserved0[4];
  UINT8 PolicyFeatureFlags;
  UINT8 Reserved5[0x0F];
  CpuConfig* CpuConfigPtr;
  PowerMgmtConfig* PowerMgmtConfigPtr;
  SecurityConfigSet* SecurityConfigSetPtr;
  CpuTuningConfig* CpuTuningConfigPtr;
};
#pragma pack(pop)
static_assert(offsetof(CpuPolicyPpi, PolicyFeatureFlags) == 0x04);
static_assert(offsetof(CpuPolicyPpi, CpuConfigPtr) == 0x14);
static_assert(offsetof(CpuPolicyPpi, PowerMgmtConfigPtr) == 0x18);
static_assert(offsetof(CpuPolicyPpi, SecurityConfigSetPtr) == 0x1C);
static_assert(offsetof(CpuPolicyPpi, CpuTuningConfigPtr) == 0x20);
static_assert(sizeof(CpuPolicyPpi) == 0x24);

// Locates CpuPolicyPpi, hangs fresh records from it and fills their defaults. *policy is the
// located PPI, or null when there is none.
EFI_STATUS CreateCpuPolicy(CpuPolicyPpi** policy);
EFI_STATUS UpdateCpuPolicyFromSetup(CpuPolicyPpi* policy);
EFI_STATUS ApplyCpuSetupOverrides(CpuPolicyPpi* policy);
