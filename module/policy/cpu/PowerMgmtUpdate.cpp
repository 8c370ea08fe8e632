// The power-management options of CpuSetup (and one Setup option) copied into PowerMgmtConfig and
// its sub-records: power limits, custom power levels, the ratio list, turbo ratio limits and the
// per-domain voltage-regulator settings.
#include "module/policy/cpu/CpuPolicy.h"
#include "pi/HardwareAccess.h"
#include "regs/Msr.h"

namespace {

// CpuSetup offsets.
constexpr UINT32 kCsPowerFeatureBit14 = 0xD8;
constexpr UINT32 kCsPmBit0 = 0xD9;
constexpr UINT32 kCsPowerLimit1 = 0xDD;
constexpr UINT32 kCsPowerLimit1Enable = 0xE1;
constexpr UINT32 kCsPowerLimit1Param = 0xE2;
constexpr UINT32 kCsPowerFeatureBit6 = 0xE3;
constexpr UINT32 kCsPowerLimit2 = 0xE4;
constexpr UINT32 kCsPowerLimit3Enable = 0xE8;
constexpr UINT32 kCsPowerLimit3 = 0xE9;
constexpr UINT32 kCsPowerLimit3Param = 0xED;
constexpr UINT32 kCsPowerLimitBit13 = 0xEE;
constexpr UINT32 kCsPowerLimitBit1 = 0xEF;
constexpr UINT32 kCsPowerLimit4Enable = 0xF0;
constexpr UINT32 kCsPowerLimit4 = 0xF1;
constexpr UINT32 kCsPowerLimitBit2 = 0xF5;
constexpr UINT32 kCsPowerLimitBit0 = 0xF6;
constexpr UINT32 kCsPowerFeatureBit16 = 0xF7;
constexpr UINT32 kCsPowerLimit5 = 0xF8;
constexpr UINT32 kCsPowerLimitBit21 = 0xFC;
constexpr UINT32 kCsPowerFeatureBit17 = 0xFD;
constexpr UINT32 kCsPowerLimit6 = 0xFE;
constexpr UINT32 kCsPowerLimitBit5 = 0x10A;
constexpr UINT32 kCsPowerLimitBit3 = 0x10B;
constexpr UINT32 kCsPowerLimitBit4 = 0x10C;
constexpr UINT32 kCsPmBit15 = 0x110;
constexpr UINT32 kCsCustomLevelsEnable = 0x124;
constexpr UINT32 kCsCustomLevelBit3 = 0x125;
constexpr UINT32 kCsCustomLevelBit1 = 0x126;
constexpr UINT32 kCsCustomLevelBase = 0x127;  // 11 bytes per level
constexpr UINT32 kCsCustomLevelStride = 11;
constexpr UINT32 kCsLevelPowerA = 0;  // within a level
constexpr UINT32 kCsLevelPowerB = 4;
constexpr UINT32 kCsLevelBit2 = 8;
constexpr UINT32 kCsLevelBit10 = 9;
constexpr UINT32 kCsLevelBit0 = 10;
constexpr UINT32 kCsRatioCount = 0x14F;
constexpr UINT32 kCsPmTurboRatio = 0x17F;  // u8[4]
constexpr UINT32 kCsControlBit1 = 0x183;
constexpr UINT32 kCsPmByteOptionC = 0x1A7;
constexpr UINT32 kCsPmByteOptionD = 0x1A8;
constexpr UINT32 kCsPmWordOption = 0x1A9;
constexpr UINT32 kCsVrDomainEnable = 0x1AB;  // per-domain arrays: u8[5] or u16[5]
constexpr UINT32 kCsVrAcLoadLine = 0x1B0;
constexpr UINT32 kCsVrDcLoadLine = 0x1BA;
constexpr UINT32 kCsVrDomainWordB = 0x1C4;
constexpr UINT32 kCsVrDomainWordC = 0x1CE;
constexpr UINT32 kCsVrDomainWordD = 0x1D8;
constexpr UINT32 kCsVrDomainByteA = 0x1E2;
constexpr UINT32 kCsVrDomainByteB = 0x1E7;
constexpr UINT32 kCsVrDomainByteC = 0x1EC;
constexpr UINT32 kCsVrDomainByteD = 0x1F1;
constexpr UINT32 kCsVrDomainWordE = 0x1F6;
constexpr UINT32 kCsVrDomainWordF = 0x200;
constexpr UINT32 kCsVrDomainWordA = 0x20A;
constexpr UINT32 kCsVrDomainByteE = 0x214;
constexpr UINT32 kCsVrDomainByteF = 0x219;
constexpr UINT32 kCsVrDomainByteG = 0x21E;
constexpr UINT32 kCsPowerFeatureBit18 = 0x22E;
constexpr UINT32 kCsPmBit19 = 0x1212;
constexpr UINT32 kCsPmBit20 = 0x1213;
constexpr UINT32 kCsPmBit21 = 0x1214;
constexpr UINT32 kCsPmBit23 = 0x1215;
constexpr UINT32 kCsPmBit25 = 0x1216;
constexpr UINT32 kCsRatios = 0x121E;  // u16[40], the last bytes of the image
static_assert(kCsRatios + 2 * kMaxRatioCount == kSetupImageSize);

// Setup offsets.
constexpr UINT32 kPowerLimitBit4Veto = 0x23E;

constexpr UINT8 kPmByteOptionB = 0x48;

// Milliwatt options into the records' 1/8 W units: the low 16 bits of the quotient.
UINT16 EighthWatts(const UINT8* image, UINT32 offset) {
  return static_cast<UINT16>(ImageU32(image, offset) / 125);
}

UINT16 RaisedTo(UINT16 ratio, UINT8 floor) { return ratio < floor ? floor : ratio; }

}  // namespace

EFI_STATUS UpdatePowerMgmtPolicy(CpuPolicyPpi* policy, const CpuSetupImage* cpu_setup,
                                 const SetupImage* setup) {
  PowerMgmtConfig* pm = policy == nullptr ? nullptr : policy->PowerMgmtConfigPtr;
  PowerFeatureFlags* features = PowerFeatureFlagsOf(pm);
  RatioListConfig* ratios = RatioListConfigOf(pm);
  PowerLimitConfig* limits = PowerLimitConfigOf(pm);
  PowerControlFlags* control = PowerControlFlagsOf(pm);
  CustomPowerLevelConfig* levels = CustomPowerLevelConfigOf(pm);
  // A policy whose construction ran out of pool lacks some of these records; it is left alone.
  if (features == nullptr || ratios == nullptr || limits == nullptr || control == nullptr ||
      levels == nullptr || cpu_setup == nullptr || setup == nullptr) {
    return EFI_SUCCESS;
  }
  const UINT8* cs = cpu_setup->Bytes;

  const auto min_ratio =
      static_cast<UINT8>(regs::kPlatformInfoMinRatio.Get(AsmReadMsr64(regs::MSR_PLATFORM_INFO)));

  PowerMgmtFlagsBits::Bit0.Store(&pm->PowerMgmtFlags, ImageU8(cs, kCsPmBit0));
  PowerFeatureFlagsBits::Bit6.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit6));

  const UINT8 limit_bit3 = ImageU8(cs, kCsPowerLimitBit3);
  PowerLimitFlagsBits::Bit5.Store(&limits->PowerLimitFlags, ImageU8(cs, kCsPowerLimitBit5));
  PowerLimitFlagsBits::Bit3.Store(&limits->PowerLimitFlags, limit_bit3);
  if (limit_bit3 == 1 || ImageU8(setup->Bytes, kPowerLimitBit4Veto) == 1) {
    PowerLimitFlagsBits::Bit4.Store(&limits->PowerLimitFlags, 0);
  } else {
    PowerLimitFlagsBits::Bit4.Store(&limits->PowerLimitFlags, ImageU8(cs, kCsPowerLimitBit4));
  }

  CustomLevelFlagsBits::Bit0.Store(&levels->CustomLevelFlags, ImageU8(cs, kCsCustomLevelsEnable));
  if (CustomLevelFlagsBits::Bit0.Get(levels->CustomLevelFlags) == 1) {
    if (limit_bit3 == 1) {
      CustomLevelFlagsBits::Bit1.Store(&levels->CustomLevelFlags, 1);
      CustomLevelFlagsBits::Bit3.Store(&levels->CustomLevelFlags, 0);
    } else {
      CustomLevelFlagsBits::Bit1.Store(&levels->CustomLevelFlags, ImageU8(cs, kCsCustomLevelBit1));
      CustomLevelFlagsBits::Bit3.Store(&levels->CustomLevelFlags, ImageU8(cs, kCsCustomLevelBit3));
    }
    for (UINT32 i = 0; i < kCustomPowerLevelCount; ++i) {
      const UINT32 base = kCsCustomLevelBase + kCsCustomLevelStride * i;
      CustomPowerLevel& level = levels->Levels[i];
      level.LevelPowerA = EighthWatts(cs, base + kCsLevelPowerA);
      level.LevelPowerB = EighthWatts(cs, base + kCsLevelPowerB);
      LevelFlagsBits::Bit2.Store(&level.LevelFlags, ImageU8(cs, base + kCsLevelBit2));
      LevelFlagsBits::Bit10.Store(&level.LevelFlags, ImageU8(cs, base + kCsLevelBit10));
      LevelFlagsBits::Bit0.Store(&level.LevelFlags, ImageU8(cs, base + kCsLevelBit0));
    }
  }

  if (ImageU8(cs, kCsPowerLimit1Enable) != 0) {
    limits->PowerLimit1 = EighthWatts(cs, kCsPowerLimit1);
    limits->PowerLimit1Param = ImageU8(cs, kCsPowerLimit1Param);
  }
  limits->PowerLimit2 = EighthWatts(cs, kCsPowerLimit2);
  PowerLimitFlagsBits::Bit0.Store(&limits->PowerLimitFlags, ImageU8(cs, kCsPowerLimitBit0));
  if (ImageU8(cs, kCsPowerLimit3Enable) != 0) {
    limits->PowerLimit3 = EighthWatts(cs, kCsPowerLimit3);
    limits->PowerLimit3Param = ImageU8(cs, kCsPowerLimit3Param);
    PowerLimitFlagsBits::Bit13.Store(&limits->PowerLimitFlags, ImageU8(cs, kCsPowerLimitBit13));
    PowerLimitFlagsBits::Bit1.Store(&limits->PowerLimitFlags, ImageU8(cs, kCsPowerLimitBit1));
  }
  if (ImageU8(cs, kCsPowerLimit4Enable) != 0) {
    limits->PowerLimit4 = EighthWatts(cs, kCsPowerLimit4);
    PowerLimitFlagsBits::Bit2.Store(&limits->PowerLimitFlags, ImageU8(cs, kCsPowerLimitBit2));
  }

  PowerFeatureFlagsBits::Bit16.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit16));
  PowerFeatureFlagsBits::Bit17.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit17));
  PowerFeatureFlagsBits::Bit18.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit18));

  limits->PowerLimit5 = EighthWatts(cs, kCsPowerLimit5);
  PowerLimitFlagsBits::Bit21.Store(&limits->PowerLimitFlags, ImageU8(cs, kCsPowerLimitBit21));
  limits->PowerLimit6 = EighthWatts(cs, kCsPowerLimit6);

  PowerMgmtFlagsBits::Bit15.Store(&pm->PowerMgmtFlags, ImageU8(cs, kCsPmBit15));
  PowerFeatureFlagsBits::Bit14.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit14));

  // Ratio list. The option array and Ratios hold 40 entries; a larger count is clamped to 40 so
  // that neither the image nor the record is overrun, and the clamped count is stored.
  const UINT32 signature = GetCpuSignature();
  const UINT32 stepping = GetCpuStepping();
  ratios->CpuIdValue = ((signature & 0xFFFF) | stepping) & 0xFFF;
  ratios->FirstRatio = RaisedTo(ImageU16(cs, kCsRatios), min_ratio);
  UINT8 count = ImageU8(cs, kCsRatioCount);
  if (count > kMaxRatioCount) count = kMaxRatioCount;
  ratios->RatioCount = count;
  for (UINT32 k = 0; k < count; ++k) {
    ratios->Ratios[k] = RaisedTo(ImageU16(cs, kCsRatios + 2 * k), min_ratio);
  }

  // Turbo ratio limits: the MSR's, unless an option is at least the maximum non-turbo ratio.
  const UINT64 turbo = AsmReadMsr64(regs::MSR_TURBO_RATIO_LIMIT);
  for (UINT32 k = 0; k < 4; ++k) pm->PmTurboRatio[k] = static_cast<UINT8>(turbo >> (8 * k));
  const auto max_non_turbo =
      static_cast<UINT8>(regs::kPlatformInfoMaxNonTurbo.Get(AsmReadMsr64(regs::MSR_PLATFORM_INFO)));
  for (UINT32 k = 0; k < 4; ++k) {
    const UINT8 option = ImageU8(cs, kCsPmTurboRatio + k);
    if (option >= max_non_turbo) pm->PmTurboRatio[k] = option;
  }

  PowerControlFlagsBits::Bit1.Store(&control->Flags, ImageU8(cs, kCsControlBit1));

  pm->PmByteOptionB = kPmByteOptionB;
  pm->PmByteOptionC = ImageU8(cs, kCsPmByteOptionC);
  pm->PmByteOptionD = ImageU8(cs, kCsPmByteOptionD);
  pm->PmWordOption = ImageU16(cs, kCsPmWordOption);

  for (UINT32 i = 0; i < kVrDomainCount; ++i) {
    const UINT8 enable = ImageU8(cs, kCsVrDomainEnable + i);
    if (enable != 0) {
      pm->VrDomainEnable[i] = enable;
      pm->VrDomainWordA[i] = ImageU16(cs, kCsVrDomainWordA + 2 * i);
      pm->VrDomainWordB[i] = ImageU16(cs, kCsVrDomainWordB + 2 * i);
      pm->VrDomainWordC[i] = ImageU16(cs, kCsVrDomainWordC + 2 * i);
      pm->VrDomainWordD[i] = ImageU16(cs, kCsVrDomainWordD + 2 * i);
      pm->VrDomainWordE[i] = ImageU16(cs, kCsVrDomainWordE + 2 * i);
      pm->VrDomainWordF[i] = ImageU16(cs, kCsVrDomainWordF + 2 * i);
      pm->VrDomainByteA[i] = ImageU8(cs, kCsVrDomainByteA + i);
      pm->VrDomainByteB[i] = ImageU8(cs, kCsVrDomainByteB + i);
      pm->VrDomainByteC[i] = ImageU8(cs, kCsVrDomainByteC + i);
      pm->VrDomainByteD[i] = ImageU8(cs, kCsVrDomainByteD + i);
      pm->VrDomainByteE[i] = ImageU8(cs, kCsVrDomainByteE + i);
      pm->VrDomainByteF[i] = ImageU8(cs, kCsVrDomainByteF + i);
      pm->VrDomainByteG[i] = ImageU8(cs, kCsVrDomainByteG + i);
    }
    // A zero load-line option keeps the SKU default, whatever the domain's enable says.
    const UINT16 ac = ImageU16(cs, kCsVrAcLoadLine + 2 * i);
    if (ac != 0) pm->VrAcLoadLine[i] = ac;
    const UINT16 dc = ImageU16(cs, kCsVrDcLoadLine + 2 * i);
    if (dc != 0) pm->VrDcLoadLine[i] = dc;
  }

  PowerMgmtFlagsBits::Bit19.Store(&pm->PowerMgmtFlags, ImageU8(cs, kCsPmBit19));
  PowerMgmtFlagsBits::Bit20.Store(&pm->PowerMgmtFlags, ImageU8(cs, kCsPmBit20));
  PowerMgmtFlagsBits::Bit21.Store(&pm->PowerMgmtFlags, ImageU8(cs, kCsPmBit21));
  PowerMgmtFlagsBits::Bit23.Store(&pm->PowerMgmtFlags, ImageU8(cs, kCsPmBit23));
  PowerMgmtFlagsBits::Bit25.Store(&pm->PowerMgmtFlags, ImageU8(cs, kCsPmBit25));
  return EFI_SUCCESS;
}
