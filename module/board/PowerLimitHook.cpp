#include "module/board/BoardData.h"
#include "module/core/BoardHooks.h"
#include "module/policy/cpu/CpuPolicy.h"

namespace {

constexpr UINT32 kPowerLimitTypeBoard = 1;
constexpr UINT8 kPowerLimitSelectorBoard = 0;

constexpr UINT16 ToPowerUnits(UINT32 milliwatts) {
  return static_cast<UINT16>(milliwatts / kMilliwattsPerPowerUnit);
}

}  // namespace

// Type, Selector, then the milliwatt values and parameters of each row; the end row is all zero
// after its Type.
const PowerLimitRow PowerLimitTable[kPowerLimitRowCount] = {
    {1, 1, 35000, 43750, 174000, 90000, 0, 174000, 180, 28, 64, 2, 0},
    {2, 1, 15000, 25000, 152000, 46000, 0, 152000, 160, 28, 64, 2, 0},
    {1, 0, 45000, 56000, 77000, 90000, 0, 130000, 170, 28, 64, 2, 0},
    {2, 0, 15000, 25000, 192000, 46000, 0, 192000, 200, 28, 64, 2, 0},
    {kPowerLimitTableEnd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Level flags: bits 1..0 = 0, bits 9..2 = 28, bits 17..10 = 50.
const CustomPowerLevelValues CustomPowerLevelDefaults = {0x0000C870, 45000, 56000};
static_assert(LevelFlagsBits::Bit2.Get(0x0000C870u) == 28u);
static_assert(LevelFlagsBits::Bit10.Get(0x0000C870u) == 50u);

EFI_STATUS ApplyPowerLimitRow(CpuPolicyPpi* policy) {
  PowerMgmtConfig* pm = policy != nullptr ? policy->PowerMgmtConfigPtr : nullptr;
  PowerLimitConfig* limits = PowerLimitConfigOf(pm);
  PowerFeatureFlags* features = PowerFeatureFlagsOf(pm);
  if (limits == nullptr || features == nullptr) return EFI_INVALID_PARAMETER;

  const PowerLimitRow* row = nullptr;
  for (UINT32 i = 0; i < kPowerLimitRowCount && PowerLimitTable[i].Type != kPowerLimitTableEnd;
       ++i) {
    if (PowerLimitTable[i].Type == kPowerLimitTypeBoard &&
        PowerLimitTable[i].Selector == kPowerLimitSelectorBoard) {
      row = &PowerLimitTable[i];
      break;
    }
  }
  if (row == nullptr) return EFI_LOAD_ERROR;

  // Flag bits are only ever set here; a zero value leaves its field and flag as they were.
  limits->PowerLimit1 = ToPowerUnits(row->Value05);
  limits->PowerLimit1Param = row->Value1F;
  if (row->Value09 != 0) {
    PowerFeatureFlagsBits::Bit6.Store(&features->Flags, 1);
    limits->PowerLimit2 = ToPowerUnits(row->Value09);
  }
  limits->PowerLimit3 = ToPowerUnits(row->Value0D);
  limits->PowerLimit3Param = row->Value23;
  PowerLimitFlagsBits::Bit13.Store(&limits->PowerLimitFlags, row->Field27);
  limits->PowerLimit4 = ToPowerUnits(row->Value11);
  if (row->Value15 != 0) {
    PowerFeatureFlagsBits::Bit16.Store(&features->Flags, 1);
    limits->PowerLimit5 = ToPowerUnits(row->Value15);
    PowerLimitFlagsBits::Bit21.Store(&limits->PowerLimitFlags, row->Field28);
  }
  if (row->Value19 != 0) {
    PowerFeatureFlagsBits::Bit17.Store(&features->Flags, 1);
    limits->PowerLimit6 = ToPowerUnits(row->Value19);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ApplyCustomPowerLevelDefaults(CpuPolicyPpi* policy) {
  PowerMgmtConfig* pm = policy != nullptr ? policy->PowerMgmtConfigPtr : nullptr;
  CustomPowerLevelConfig* custom = CustomPowerLevelConfigOf(pm);
  if (custom == nullptr) return EFI_INVALID_PARAMETER;

  CustomPowerLevel& level = custom->Levels[0];
  const UINT32 flags = CustomPowerLevelDefaults.LevelFlags;
  LevelFlagsBits::Bit0.Store(&level.LevelFlags, LevelFlagsBits::Bit0.Get(flags));
  LevelFlagsBits::Bit2.Store(&level.LevelFlags, LevelFlagsBits::Bit2.Get(flags));
  LevelFlagsBits::Bit10.Store(&level.LevelFlags, LevelFlagsBits::Bit10.Get(flags));
  level.LevelPowerA = ToPowerUnits(CustomPowerLevelDefaults.LevelPowerA);
  level.LevelPowerB = ToPowerUnits(CustomPowerLevelDefaults.LevelPowerB);
  // Bit 0 set; the two-bit member at bit 1 becomes 1: bit 1 set, bit 2 clear.
  CustomLevelFlagsBits::Bit0.Store(&custom->CustomLevelFlags, 1);
  CustomLevelFlagsBits::Bit1.Store(&custom->CustomLevelFlags, 1);
  return EFI_SUCCESS;
}

void PowerLimitHook(const EFI_PEI_SERVICES** /*services*/, const SetupImage* image,
                    CpuPolicyPpi* policy) {
  // The hook acts only when Setup could be read, though it reads no field of it.
  if (image == nullptr) return;
  (void)ApplyPowerLimitRow(policy);
  (void)ApplyCustomPowerLevelDefaults(policy);
}
