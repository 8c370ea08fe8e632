// The operations that identify the processor and fill the CPU policy records
// (CpuPolicyRecords.h), and the links between those records.
#pragma once
#include <stddef.h>

#include "module/core/SetupVariables.h"
#include "module/policy/cpu/CpuPolicyRecords.h"
#include "pi/BitField.h"
#include "pi/PiTypes.h"
#include "regs/Pch.h"
#include "regs/PlatformNames.h"

using regs::CpuPolicyPpiGuid;

// --- Processor identity.

inline constexpr UINT32 kCpuSignatureMask = 0x0FFF0FF0;  // stepping and processor type masked off
inline constexpr UINT32 kCpuSignature406E0 = 0x406E0;    // family 6, model 0x4E
inline constexpr UINT32 kCpuSignature506E0 = 0x506E0;    // family 6, model 0x5E
inline constexpr UINT32 kCpuSteppingMask = 0xF;
inline constexpr UINTN kHostBridgeDeviceIdAddress =
    regs::PciCfgAddress(0, 0, 0, regs::kPciDeviceId);
static_assert(kHostBridgeDeviceIdAddress == 0xE0000002);

// CpuSkuClass values: 0 and 2 exist only on 0x406E0, 1 and 3 only on 0x506E0.
inline constexpr UINT8 kCpuSkuClass0 = 0;
inline constexpr UINT8 kCpuSkuClass1 = 1;
inline constexpr UINT8 kCpuSkuClass2 = 2;
inline constexpr UINT8 kCpuSkuClass3 = 3;
inline constexpr UINT8 kCpuSkuClassUnknown = 4;  // nothing matched


// Executes CPUID leaf 1 and stores each register through its pointer when it is non-null.
// Returns the leaf number, 1.
UINT32 CpuidVersionInfo(UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx);
// CPUID leaf 1 EAX AND 0x0FFF0FF0.
UINT32 GetCpuSignature();
// CPUID leaf 1 EAX bits 3..0.
UINT32 GetCpuStepping();
// The SKU class from the CPU signature and the host-bridge device id (0..4).
UINT8 GetCpuSkuClass();

// --- 64-bit pointer fields: the 32-bit address in the low half, 0 in the high half.

inline UINT64 PointerField(const void* record) {
  return static_cast<UINT64>(reinterpret_cast<UINTN>(record));
}
// The record a 64-bit pointer field names; null when the field is unset or holds an address a
// 32-bit module cannot reach.
template <typename T>
T* FromPointerField(UINT64 field) {
  if (field == 0 || (field >> 32) != 0) return nullptr;
  return reinterpret_cast<T*>(static_cast<UINTN>(field));
}

// The sub-records of PowerMgmtConfig and CpuConfig; null when the parent is null or the
// sub-record was never attached (an allocation failed).
inline CpuFrequencyConfig* FrequencyConfigOf(const CpuConfig* config) {
  return config == nullptr ? nullptr
                           : FromPointerField<CpuFrequencyConfig>(config->FrequencyConfig);
}
inline PowerFeatureFlags* PowerFeatureFlagsOf(const PowerMgmtConfig* pm) {
  return pm == nullptr ? nullptr : FromPointerField<PowerFeatureFlags>(pm->FeatureFlags);
}
inline RatioListConfig* RatioListConfigOf(const PowerMgmtConfig* pm) {
  return pm == nullptr ? nullptr : FromPointerField<RatioListConfig>(pm->RatioList);
}
inline PowerLimitConfig* PowerLimitConfigOf(const PowerMgmtConfig* pm) {
  return pm == nullptr ? nullptr : FromPointerField<PowerLimitConfig>(pm->PowerLimits);
}
inline PowerControlFlags* PowerControlFlagsOf(const PowerMgmtConfig* pm) {
  return pm == nullptr ? nullptr : FromPointerField<PowerControlFlags>(pm->ControlFlags);
}
inline CustomPowerLevelConfig* CustomPowerLevelConfigOf(const PowerMgmtConfig* pm) {
  return pm == nullptr ? nullptr : FromPointerField<CustomPowerLevelConfig>(pm->CustomLevels);
}
inline PowerOptionFlags* PowerOptionFlagsOf(const PowerMgmtConfig* pm) {
  return pm == nullptr ? nullptr : FromPointerField<PowerOptionFlags>(pm->OptionFlags);
}
inline PowerAuxConfig* PowerAuxConfigOf(const PowerMgmtConfig* pm) {
  return pm == nullptr ? nullptr : FromPointerField<PowerAuxConfig>(pm->AuxConfig);
}
inline FlashProtectionConfig* FlashProtectionConfigOf(const CpuPolicyPpi* policy) {
  const SecurityConfigSet* set = policy == nullptr ? nullptr : policy->SecurityConfigSetPtr;
  return set == nullptr ? nullptr : set->FlashProtection;
}
inline SinitConfig* SinitConfigOf(const CpuPolicyPpi* policy) {
  const SecurityConfigSet* set = policy == nullptr ? nullptr : policy->SecurityConfigSetPtr;
  return set == nullptr ? nullptr : set->Sinit;
}

// --- Operations.

// The highest core frequency, MHz (a ratio times 100), from MSRs 0xCE, 0x194 and 0x1AD.
UINT16 GetMaxCoreFrequency();

// Locates CpuPolicyPpi, hangs fresh zero-filled records from it and fills their defaults by CPU
// signature, stepping, SKU class and core count. *policy receives the PPI on success only:
// EFI_UNSUPPORTED without a CpuPolicyPpi (nothing allocated), EFI_OUT_OF_RESOURCES when an
// allocation fails (the records attached by then stay attached, partly filled).
[[nodiscard]] EFI_STATUS CreateCpuPolicy(CpuPolicyPpi** policy);
// Applies the CpuSetup and Setup options to the records; needs PlatformInfoHob.
EFI_STATUS UpdateCpuPolicyFromSetup(CpuPolicyPpi* policy);
// Copies the power-management options of CpuSetup (and one Setup option) into PowerMgmtConfig
// and its sub-records. Always EFI_SUCCESS.
EFI_STATUS UpdatePowerMgmtPolicy(CpuPolicyPpi* policy, const CpuSetupImage* cpu_setup,
                                 const SetupImage* setup);
// Reads CpuSetup itself and copies a further set of options into the records. Always
// EFI_SUCCESS.
EFI_STATUS ApplyCpuSetupOverrides(CpuPolicyPpi* policy);
