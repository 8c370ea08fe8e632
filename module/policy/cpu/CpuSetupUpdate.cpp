/*
 * Refreshes an existing CPU policy from the setup variables, provided a platform information HOB
 * is found; without one the policy stays untouched. The two setup variables are read once into
 * local images, and the helpers then pick options out of the CpuSetup image at fixed offsets. The
 * CPU, power management and tuning records are each tested for null on their own, so a partly
 * built policy still gets the updates it has room for. Flash protection and the four SINIT words
 * additionally depend on policy feature flags, and the tuning values on a PPI that can veto them.
 */
#include "module/policy/cpu/CpuSetupUpdate.h"

#include "module/core/Services.h"
#include "module/core/SetupVariables.h"
#include "module/platform/Ec.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "module/policy/cpu/FlashProtection.h"
#include "module/policy/cpu/OptionCopy.h"
#include "pi/BaseMem.h"
#include "pi/Guids.h"
#include "pi/Variable.h"

namespace {

// CpuSetup options (offsets into CpuSetupImage).
constexpr UINT32 kCsTuningEnable = 0x3D;
constexpr UINT32 kCsByteValueA = 0x3E;
constexpr UINT32 kCsModeA = 0x3F;
constexpr UINT32 kCsValueA1 = 0x40;
constexpr UINT32 kCsOffsetA = 0x42;
constexpr UINT32 kCsOffsetASign = 0x44;
constexpr UINT32 kCsValueA0 = 0x45;
constexpr UINT32 kCsByteValueB = 0x47;
constexpr UINT32 kCsModeB = 0x48;
constexpr UINT32 kCsValueB1 = 0x49;
constexpr UINT32 kCsOffsetB = 0x4B;
constexpr UINT32 kCsOffsetBSign = 0x4D;
constexpr UINT32 kCsValueB0 = 0x4E;
constexpr UINT32 kCsByteValueC = 0x92;
constexpr UINT32 kCsCpuBit28 = 0x94;
constexpr UINT32 kCsPmByteOptionA = 0x14E;
constexpr UINT32 kCsCpuBit8 = 0x171;
constexpr UINT32 kCsSinitWord0 = 0x18F;  // four u32, 4 bytes apart
constexpr UINT32 kCsCpuBit20 = 0x1A5;
constexpr UINT32 kCsCpuBit29 = 0x1A6;
constexpr UINT32 kCsPmDwordOptionD = 0x223;
constexpr UINT32 kCsPmBit17 = 0x227;
constexpr UINT32 kCsPmBit18 = 0x228;
constexpr UINT32 kCsCpuBit11 = 0x229;
constexpr UINT32 kCsTuningField = 0x1210;

// Any sign option other than this one, not just 0, leaves the offset positive.
constexpr UINT8 kNegativeSign = 1;

// Reads a variable into a buffer of exactly `size` bytes that starts zeroed, so an unreadable
// variable reads as a zeroed image. The status is the caller's to look at or not.
EFI_STATUS ReadVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables, const CHAR16* name,
                        const EFI_GUID* vendor, UINTN size, void* buffer) {
  ZeroMem(buffer, size);
  if (variables == nullptr) return EFI_NOT_FOUND;
  // GetVariable uses this as input and output: it takes the buffer's capacity and writes back the
  // variable's size. A larger variable therefore fails instead of overrunning the buffer, and a
  // shorter one leaves the tail zeroed.
  UINTN data_size = size;
  return variables->GetVariable(variables, name, vendor, nullptr, &data_size, buffer);
}

// A two's-complement 16-bit offset from its magnitude and sign option.
UINT16 SignedOffset(UINT16 magnitude, UINT8 sign) {
  // Subtracting from unsigned zero and truncating to 16 bits gives the two's complement: magnitude
  // 5 with sign 1 becomes 0xFFFB, and magnitude 0 stays 0.
  return sign == kNegativeSign ? static_cast<UINT16>(0u - magnitude) : magnitude;
}

constexpr OptionCopy kCpuConfigOptions[] = {
    MemberFrom(kCsCpuBit8, CpuConfigFlagsBits::Bit8),
    MemberFrom(kCsCpuBit11, CpuConfigFlagsBits::Bit11),
    MemberFrom(kCsCpuBit20, CpuConfigFlagsBits::Bit20),
    MemberFrom(kCsCpuBit28, CpuConfigFlagsBits::Bit28),
    MemberFrom(kCsCpuBit29, CpuConfigFlagsBits::Bit29),
};
constexpr OptionCopy kPowerMgmtOptions[] = {
    Value(kCsPmByteOptionA, offsetof(PowerMgmtConfig, PmByteOptionA), kCopyU8),
    MemberFrom(kCsPmBit17, PowerMgmtFlagsBits::Bit17),
    MemberFrom(kCsPmBit18, PowerMgmtFlagsBits::Bit18),
};

void UpdateCpuConfig(CpuConfig* config, const UINT8* cs) {
  config->CpuOptionQword = 0;
  ApplyOptions(kCpuConfigOptions, config, cs);
  // This must follow ApplyOptions, which has just stored Bit29 from its setup option. On this CPU
  // signature the bit ends up 0 whatever the option says.
  if (GetCpuSignature() == kCpuSignature506E0) {
    CpuConfigFlagsBits::Bit29.Store(&config->CpuConfigFlags, 0);
  }
  // The function's address is stored as a plain 64-bit number, so it refers to EcAccess at its
  // current location and is only usable while this code stays there.
  config->EcAccessFunction = static_cast<UINT64>(reinterpret_cast<UINTN>(&EcAccess));
}

void UpdatePowerMgmtOptions(PowerMgmtConfig* pm, const UINT8* cs) {
  ApplyOptions(kPowerMgmtOptions, pm, cs);
  // This option fills four bytes, 0x223 to 0x226, right up to the Bit17 option at 0x227, and is
  // copied at full width.
  pm->PmDwordOptionD = ImageU32(cs, kCsPmDwordOptionD);
}

// The veto is asked whatever the option says; a missing veto PPI forbids nothing.
void UpdateTuning(CpuTuningConfig* tuning, const UINT8* cs, const TuningVetoPpi* veto_ppi) {
  namespace B = TuningFlagsBits;
  const UINT8 enable = ImageU8(cs, kCsTuningEnable);
  // Flag changes gather in a local copy and reach the record in one write at the end. Bits not
  // handled here keep their previous values.
  UINT32 flags = B::TuningEnable.Set(tuning->TuningFlags, enable);
  const bool veto = veto_ppi != nullptr && veto_ppi->TuningVetoed() != 0;
  // A veto takes back the enable bit set just above. The block below is then skipped too, so the
  // values, offsets and modes already in the record remain as they were.
  if (enable != 0 && veto) flags = B::TuningEnable.Set(flags, 0);
  if (enable != 0 && !veto) {
    // Flag members take the option's low bits.
    flags = B::ModeA.Set(flags, ImageU8(cs, kCsModeA));
    // The mode is read back from the flags and not from the option byte, so the choice below uses
    // the value that fitted the field and always agrees with the stored mode.
    const UINT32 mode_a = B::ModeA.Get(flags);
    // At most one of the two values is taken from setup: mode 1 uses the word at 0x40, mode 0 the
    // word at 0x45. The other is cleared, and any other mode clears both.
    tuning->ValueA1 = mode_a == 1 ? ImageU16(cs, kCsValueA1) : 0;
    tuning->ValueA0 = mode_a == 0 ? ImageU16(cs, kCsValueA0) : 0;
    tuning->OffsetA = SignedOffset(ImageU16(cs, kCsOffsetA), ImageU8(cs, kCsOffsetASign));
    tuning->ByteValueA = ImageU8(cs, kCsByteValueA);
    flags = B::TuningField.Set(flags, ImageU16(cs, kCsTuningField));
    flags = B::ModeB.Set(flags, ImageU8(cs, kCsModeB));
    // Same scheme as for mode A: 1 selects the word at 0x49, 0 selects the word at 0x4E, and the
    // value not selected becomes 0.
    const UINT32 mode_b = B::ModeB.Get(flags);
    tuning->ValueB1 = mode_b == 1 ? ImageU16(cs, kCsValueB1) : 0;
    tuning->ValueB0 = mode_b == 0 ? ImageU16(cs, kCsValueB0) : 0;
    tuning->OffsetB = SignedOffset(ImageU16(cs, kCsOffsetB), ImageU8(cs, kCsOffsetBSign));
    tuning->ByteValueB = ImageU8(cs, kCsByteValueB);
    tuning->ByteValueC = ImageU8(cs, kCsByteValueC);
  }
  tuning->TuningFlags = flags;
}

}  // namespace

// The policy pointer must not be null, since its members are read without a check once the HOB is
// found. After that point failures of single steps are dropped and the result is EFI_SUCCESS.
EFI_STATUS UpdateCpuPolicyFromSetup(CpuPolicyPpi* policy) {
  void* platform_info = nullptr;
  // The HOB must hold EcPresent (data byte 9) to count: a shorter one is treated as absent.
  const EFI_STATUS hob_status =
      FindGuidHob(&PlatformInfoHobGuid, kPlatformInfoEcPresentOffset + 1, &platform_info);
  if (platform_info == nullptr) return hob_status;

  // Either PPI may be missing: the options then read as a zeroed image, and nothing is vetoed.
  void* variable_ppi = nullptr;
  if (EFI_ERROR(LocatePpi(&gEfiPeiReadOnlyVariable2PpiGuid, nullptr, &variable_ppi))) {
    variable_ppi = nullptr;
  }
  void* veto_ppi = nullptr;
  if (EFI_ERROR(LocatePpi(&TuningVetoPpiGuid, nullptr, &veto_ppi))) veto_ppi = nullptr;
  const auto* variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(variable_ppi);
  SetupImage setup;
  CpuSetupImage cpu_setup;
  (void)ReadVariable(variables, kSetupName, &SetupVariableGuid, sizeof(setup), &setup);
  (void)ReadVariable(variables, kCpuSetupName, &CpuSetupVariableGuid, sizeof(cpu_setup),
                     &cpu_setup);
  const UINT8* cs = cpu_setup.Bytes;

  if (policy->CpuConfigPtr != nullptr) UpdateCpuConfig(policy->CpuConfigPtr, cs);
  // platform_info is known to be non-null here because of the early return above, so the EC
  // presence byte can be evaluated.
  if (PolicyFeatureFlagsBits::FlashProtection.Get(policy->PolicyFeatureFlags) != 0) {
    CompleteFlashProtectionTable(policy, platform_info, &cpu_setup);
  }
  if (policy->PowerMgmtConfigPtr != nullptr) UpdatePowerMgmtOptions(policy->PowerMgmtConfigPtr, cs);
  if (policy->CpuTuningConfigPtr != nullptr) {
    UpdateTuning(policy->CpuTuningConfigPtr, cs, static_cast<const TuningVetoPpi*>(veto_ppi));
  }
  (void)UpdatePowerMgmtPolicy(policy, &cpu_setup, &setup);

  SinitConfig* sinit = SinitConfigOf(policy);
  if (sinit != nullptr && PolicyFeatureFlagsBits::SinitCopy.Get(policy->PolicyFeatureFlags) != 0) {
    // The words are read from 0x18F, 0x193, 0x197 and 0x19B.
    for (UINT32 i = 0; i < 4; ++i) sinit->SinitWords[i] = ImageU32(cs, kCsSinitWord0 + 4 * i);
  }
  // Any failure (absent, too large, unreadable) leaves SinitSvn 0: the buffer is not filled then.
  UINT8 svn = 0;
  const EFI_STATUS svn_status =
      ReadVariable(variables, kSinitSvnSetupName, &SinitSvnVariableGuid, sizeof(svn), &svn);
  // SinitSvn is written whenever the record exists, even with SinitCopy clear; that flag governs
  // only the four words above.
  if (sinit != nullptr) sinit->SinitSvn = EFI_ERROR(svn_status) ? 0 : svn;
  return EFI_SUCCESS;
}
