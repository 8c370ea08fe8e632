#include "module/board/BoardData.h"
#include "module/core/BoardHooks.h"
#include "module/core/Services.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "pi/BaseMem.h"
#include "pi/HardwareAccess.h"
#include "regs/Msr.h"

namespace {

// The first GUID HOB of the name, searched from the HOB after the hand-off table (which is never
// examined); null when there is none, or when its length states fewer data bytes than the field
// read from it (what follows belongs to the next HOB).
const EFI_HOB_GUID_TYPE* FindInputHob(const EFI_PEI_SERVICES** services, const EFI_GUID* name,
                                      UINT32 min_data_size) {
  void* hob_list = nullptr;
  if (EFI_ERROR((*services)->GetHobList(services, &hob_list)) || hob_list == nullptr) {
    return nullptr;
  }
  HobWalk walk(hob_list);
  walk.Next();
  for (; walk.Current() != nullptr; walk.Next()) {
    const EFI_HOB_GENERIC_HEADER* header = walk.Current();
    if (header->HobType != EFI_HOB_TYPE_GUID_EXTENSION ||
        header->HobLength < sizeof(EFI_HOB_GUID_TYPE)) {
      continue;
    }
    const auto* hob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(header);
    if (CompareGuid(&hob->Name, name)) return GuidHobDataSize(hob) >= min_data_size ? hob : nullptr;
  }
  return nullptr;
}

void FillCpuInfoHob(CpuInfoHob* hob) {
  CpuInfoHobData& data = hob->Data;
  // Every data byte is set below or stays 0, including the six bytes no field fills.
  ZeroMem(&data, sizeof(data));
  hob->Header.Name = CpuInfoHobGuid;
  data.Revision = kCpuInfoHobRevision;

  const UINT64 power_limit = AsmReadMsr64(regs::MSR_PKG_POWER_LIMIT);
  data.PackagePowerLimit2 = static_cast<UINT16>(regs::kPkgPowerLimit2.Get(power_limit));
  data.PackagePowerLimit1 = static_cast<UINT16>(regs::kPkgPowerLimit1.Get(power_limit));
  data.PackagePowerLimit1Time = static_cast<UINT8>(regs::kPkgPowerLimit1Time.Get(power_limit));

  const UINT64 units = AsmReadMsr64(regs::MSR_RAPL_POWER_UNIT);
  // Kept to 8 bits: a power-unit field of 8 or more gives 0.
  data.PowerUnitScale = static_cast<UINT8>(1u << regs::kRaplPowerUnits.Get(units));
  data.TimeUnit = static_cast<UINT8>(regs::kRaplTimeUnits.Get(units));

  const UINT64 turbo = AsmReadMsr64(regs::MSR_TURBO_RATIO_LIMIT);
  for (UINT32 i = 0; i < regs::kTurboRatioLimitCount; ++i) {
    data.TurboRatioLimit[i] = static_cast<UINT8>(turbo >> (8 * i));
  }

  data.VrCurrentLimit =
      static_cast<UINT16>(regs::kVrCurrentLimit.Get(AsmReadMsr64(regs::MSR_VR_CURRENT_CONFIG)));

  UINT32 ecx = 0;
  (void)CpuidVersionInfo(nullptr, nullptr, &ecx, nullptr);
  data.AesNiSupport = static_cast<UINT8>(kCpuidAesNi.Get(ecx));
}

}  // namespace

void CpuInfoHook(const EFI_PEI_SERVICES** services, const SetupImage* image, CpuPolicyPpi* policy) {
  void* hob = nullptr;
  if (!EFI_ERROR((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(CpuInfoHob),
                                        &hob)) &&
      hob != nullptr) {
    FillCpuInfoHob(static_cast<CpuInfoHob*>(hob));
  }

  CpuConfig* config = policy != nullptr ? policy->CpuConfigPtr : nullptr;
  PowerMgmtConfig* pm = policy != nullptr ? policy->PowerMgmtConfigPtr : nullptr;

  if (const EFI_HOB_GUID_TYPE* input =
          FindInputHob(services, &CpuConfigInputHobGuid, sizeof(UINT32))) {
    const UINT32 value = ImageU32(static_cast<const UINT8*>(GuidHobData(input)), 0);
    if (config != nullptr) {
      config->CpuOptionQword = (value == 0 || value == kCpuConfigInputInvalid) ? 0 : value;
    }
  }
  if (config != nullptr) config->CpuOptionB = kCpuOptionBBoardValue;
  if (pm != nullptr) pm->PmByteOptionB = kPmByteOptionBBoardValue;

  if (image == nullptr) return;

  UINT8 board_byte = 0;
  if (ImageU8(image->Bytes, kBoardDataQueryOffset) != 0) {
    void* ppi = nullptr;
    if (LocatePpi(&BoardDataPpiGuid, nullptr, &ppi) == EFI_SUCCESS && ppi != nullptr) {
      UINTN size = sizeof(board_byte);
      // The status is not looked at: the byte keeps whatever the call left in it.
      (void)static_cast<BoardDataPpi*>(ppi)->GetBoardData(services, kBoardDataItemCpuOption,
                                                          &BoardDataGuid, &size, &board_byte);
    }
  }
  if (config != nullptr) {
    CpuConfigFlagsBits::Bit17.Store(&config->CpuConfigFlags, board_byte & 7u);
    if (PolicyFeatureFlagsBits::CpuInfo.Get(policy->PolicyFeatureFlags) != 0) {
      CpuConfigFlagsBits::Bit2.Store(&config->CpuConfigFlags, 1);
    }
  }

  if (const EFI_HOB_GUID_TYPE* input =
          FindInputHob(services, &SinitConfigInputHobGuid, sizeof(UINT8))) {
    if (SinitConfig* sinit = SinitConfigOf(policy)) {
      sinit->SinitInputByte = *static_cast<const UINT8*>(GuidHobData(input));
    }
  }
}
