// The power-management options of CpuSetup (and one Setup option) copied into PowerMgmtConfig and
// its sub-records: power limits, custom power levels, the ratio list, turbo ratio limits and the
// per-domain voltage-regulator settings.
#include "module/policy/cpu/CpuPolicy.h"
#include "module/policy/cpu/OptionCopy.h"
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
// Level i starts at 0x127 + 11 * i, so level 1 starts at 0x132; the copy loop moves the image
// pointer by this amount instead of keeping a table per level.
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
// Forty two-byte entries from 0x121E end at 0x126E, which must be the image's size; with that, a
// ratio index below kMaxRatioCount cannot read past the image.
static_assert(kCsRatios + 2 * kMaxRatioCount == kSetupImageSize);

// Setup offsets.
constexpr UINT32 kPowerLimitBit4Veto = 0x23E;

constexpr UINT8 kPmByteOptionB = 0x48;

namespace P = PowerMgmtFlagsBits;
namespace F = PowerFeatureFlagsBits;
namespace L = PowerLimitFlagsBits;
namespace C = CustomLevelFlagsBits;
namespace V = LevelFlagsBits;

// Options that always apply, by record.
constexpr OptionCopy kPowerMgmtOptions[] = {
    MemberFrom(kCsPmBit0, P::Bit0),
    MemberFrom(kCsPmBit15, P::Bit15),
    MemberFrom(kCsPmBit19, P::Bit19),
    MemberFrom(kCsPmBit20, P::Bit20),
    MemberFrom(kCsPmBit21, P::Bit21),
    MemberFrom(kCsPmBit23, P::Bit23),
    MemberFrom(kCsPmBit25, P::Bit25),
    Value(kCsPmByteOptionC, offsetof(PowerMgmtConfig, PmByteOptionC), kCopyU8),
    Value(kCsPmByteOptionD, offsetof(PowerMgmtConfig, PmByteOptionD), kCopyU8),
    Value(kCsPmWordOption, offsetof(PowerMgmtConfig, PmWordOption), kCopyU16),
};
constexpr OptionCopy kFeatureOptions[] = {
    MemberFrom(kCsPowerFeatureBit6, F::Bit6),   MemberFrom(kCsPowerFeatureBit16, F::Bit16),
    MemberFrom(kCsPowerFeatureBit17, F::Bit17), MemberFrom(kCsPowerFeatureBit18, F::Bit18),
    MemberFrom(kCsPowerFeatureBit14, F::Bit14),
};
// Bit4 has no row here because its value depends on two other options besides its own;
// UpdatePowerMgmtPolicy stores it by hand right after this table is applied.
constexpr OptionCopy kLimitOptions[] = {
    MemberFrom(kCsPowerLimitBit5, L::Bit5),
    MemberFrom(kCsPowerLimitBit3, L::Bit3),
    Value(kCsPowerLimit2, offsetof(PowerLimitConfig, PowerLimit2), kCopyEighthW),
    MemberFrom(kCsPowerLimitBit0, L::Bit0),
    Value(kCsPowerLimit5, offsetof(PowerLimitConfig, PowerLimit5), kCopyEighthW),
    MemberFrom(kCsPowerLimitBit21, L::Bit21),
    Value(kCsPowerLimit6, offsetof(PowerLimitConfig, PowerLimit6), kCopyEighthW),
};
// Options behind an enable option each.
constexpr OptionCopy kLimit1Options[] = {
    Value(kCsPowerLimit1, offsetof(PowerLimitConfig, PowerLimit1), kCopyEighthW),
    Value(kCsPowerLimit1Param, offsetof(PowerLimitConfig, PowerLimit1Param), kCopyU8ToU32),
};
// The two flag members sit behind the same gate as the limit: with the enable option at 0 they
// keep what the record held and are not cleared.
constexpr OptionCopy kLimit3Options[] = {
    Value(kCsPowerLimit3, offsetof(PowerLimitConfig, PowerLimit3), kCopyEighthW),
    Value(kCsPowerLimit3Param, offsetof(PowerLimitConfig, PowerLimit3Param), kCopyU8ToU32),
    MemberFrom(kCsPowerLimitBit13, L::Bit13),
    MemberFrom(kCsPowerLimitBit1, L::Bit1),
};
constexpr OptionCopy kLimit4Options[] = {
    Value(kCsPowerLimit4, offsetof(PowerLimitConfig, PowerLimit4), kCopyEighthW),
    MemberFrom(kCsPowerLimitBit2, L::Bit2),
};
// A custom level's options, at the first level's offsets.
constexpr OptionCopy kLevelOptions[] = {
    Value(kCsCustomLevelBase + kCsLevelPowerA, offsetof(CustomPowerLevel, LevelPowerA),
          kCopyEighthW),
    Value(kCsCustomLevelBase + kCsLevelPowerB, offsetof(CustomPowerLevel, LevelPowerB),
          kCopyEighthW),
    MemberFrom(kCsCustomLevelBase + kCsLevelBit2, V::Bit2),
    MemberFrom(kCsCustomLevelBase + kCsLevelBit10, V::Bit10),
    MemberFrom(kCsCustomLevelBase + kCsLevelBit0, V::Bit0),
};
constexpr OptionCopy kCustomSelectorOptions[] = {
    MemberFrom(kCsCustomLevelBit1, C::Bit1),
    MemberFrom(kCsCustomLevelBit3, C::Bit3),
};
// A voltage-regulator domain's options, at domain 0's offsets: the byte arrays (element i one
// byte on) and the word arrays (two bytes on), copied while the domain's enable option is set;
// the load lines, copied when nonzero.
constexpr OptionCopy kVrByteOptions[] = {
    Value(kCsVrDomainEnable, offsetof(PowerMgmtConfig, VrDomainEnable), kCopyU8),
    Value(kCsVrDomainByteA, offsetof(PowerMgmtConfig, VrDomainByteA), kCopyU8),
    Value(kCsVrDomainByteB, offsetof(PowerMgmtConfig, VrDomainByteB), kCopyU8),
    Value(kCsVrDomainByteC, offsetof(PowerMgmtConfig, VrDomainByteC), kCopyU8),
    Value(kCsVrDomainByteD, offsetof(PowerMgmtConfig, VrDomainByteD), kCopyU8),
    Value(kCsVrDomainByteE, offsetof(PowerMgmtConfig, VrDomainByteE), kCopyU8),
    Value(kCsVrDomainByteF, offsetof(PowerMgmtConfig, VrDomainByteF), kCopyU8),
    Value(kCsVrDomainByteG, offsetof(PowerMgmtConfig, VrDomainByteG), kCopyU8),
};
// Kept apart from the byte rows because domain i lies 2 * i bytes on in these arrays, and one call
// shifts its rows by a single amount.
constexpr OptionCopy kVrWordOptions[] = {
    Value(kCsVrDomainWordA, offsetof(PowerMgmtConfig, VrDomainWordA), kCopyU16),
    Value(kCsVrDomainWordB, offsetof(PowerMgmtConfig, VrDomainWordB), kCopyU16),
    Value(kCsVrDomainWordC, offsetof(PowerMgmtConfig, VrDomainWordC), kCopyU16),
    Value(kCsVrDomainWordD, offsetof(PowerMgmtConfig, VrDomainWordD), kCopyU16),
    Value(kCsVrDomainWordE, offsetof(PowerMgmtConfig, VrDomainWordE), kCopyU16),
    Value(kCsVrDomainWordF, offsetof(PowerMgmtConfig, VrDomainWordF), kCopyU16),
};
constexpr OptionCopy kVrLoadLineOptions[] = {
    Value(kCsVrAcLoadLine, offsetof(PowerMgmtConfig, VrAcLoadLine), kCopyU16 | kUnlessZero),
    Value(kCsVrDcLoadLine, offsetof(PowerMgmtConfig, VrDcLoadLine), kCopyU16 | kUnlessZero),
};

// A ratio of 5 with a floor of 8 gives 8, while 20 stays 20; an option left at 0 therefore ends up
// as the floor.
UINT16 RaisedTo(UINT16 ratio, UINT8 floor) { return ratio < floor ? floor : ratio; }

}  // namespace

// Writes straight into the records hanging off the policy and returns EFI_SUCCESS on both paths,
// so a caller cannot tell a skipped update from a finished one. Fields behind an enable option
// that is 0 keep the values they had on entry, so the result depends on the policy's earlier
// contents.
EFI_STATUS UpdatePowerMgmtPolicy(CpuPolicyPpi* policy, const CpuSetupImage* cpu_setup,
                                 const SetupImage* setup) {
  // A null policy becomes a null pm. The test below does not look at pm itself, so it relies on
  // the accessors giving null for a null pm.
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

  // Member rows change the flag word at offset 0 of whatever record is passed, so a table must go
  // with the record type its rows were built from; nothing in the call checks the pairing.
  ApplyOptions(kPowerMgmtOptions, pm, cs);
  ApplyOptions(kFeatureOptions, features, cs);
  ApplyOptions(kLimitOptions, limits, cs);
  // Kept as the whole option byte and compared with 1 here and again for the custom levels, while
  // the table row applied above stores just the member's low bits.
  const UINT8 limit_bit3 = ImageU8(cs, kCsPowerLimitBit3);
  // Bit4 follows its own option unless limit_bit3 or the veto option in Setup is exactly 1; either
  // of them forces it to 0.
  if (limit_bit3 == 1 || ImageU8(setup->Bytes, kPowerLimitBit4Veto) == 1) {
    L::Bit4.Store(&limits->PowerLimitFlags, 0);
  } else {
    L::Bit4.Store(&limits->PowerLimitFlags, ImageU8(cs, kCsPowerLimitBit4));
  }
  // A gate passes on a nonzero byte, not just on 1; at 0 the limit and what goes with it keep the
  // record's earlier values.
  if (ImageU8(cs, kCsPowerLimit1Enable) != 0) ApplyOptions(kLimit1Options, limits, cs);
  if (ImageU8(cs, kCsPowerLimit3Enable) != 0) ApplyOptions(kLimit3Options, limits, cs);
  if (ImageU8(cs, kCsPowerLimit4Enable) != 0) ApplyOptions(kLimit4Options, limits, cs);

  C::Bit0.Store(&levels->CustomLevelFlags, ImageU8(cs, kCsCustomLevelsEnable));
  // The test reads the member back, so the branch agrees with what the record now says. When it is
  // off, the selectors and the levels stay untouched.
  if (C::Bit0.Get(levels->CustomLevelFlags) == 1) {
    // limit_bit3 overrides both selector options: Bit1 is set and Bit3 cleared whatever Setup asks
    // for.
    if (limit_bit3 == 1) {
      C::Bit1.Store(&levels->CustomLevelFlags, 1);
      C::Bit3.Store(&levels->CustomLevelFlags, 0);
    } else {
      ApplyOptions(kCustomSelectorOptions, levels, cs);
    }
    for (UINT32 i = 0; i < kCustomPowerLevelCount; ++i) {
      // Both sides move together, the record to level i and the image by 11 * i, so the row for
      // LevelPowerB reads 0x12B for level 0 and 0x136 for level 1.
      ApplyOptions(kLevelOptions, &levels->Levels[i], cs + kCsCustomLevelStride * i);
    }
  }

  // Ratio list. The option array and Ratios hold 40 entries; a larger count is clamped to 40 so
  // that neither the image nor the record is overrun, and the clamped count is stored.
  const UINT32 signature = GetCpuSignature();
  const UINT32 stepping = GetCpuStepping();
  // Keeps the low 12 bits of the signature with the stepping merged in: signature 0x906E0 and
  // stepping 0xA give 0x06EA, then 0x6EA.
  ratios->CpuIdValue = ((signature & 0xFFFF) | stepping) & 0xFFF;
  // Stored even when the count is 0; with a larger count it equals Ratios[0].
  ratios->FirstRatio = RaisedTo(ImageU16(cs, kCsRatios), min_ratio);
  UINT8 count = ImageU8(cs, kCsRatioCount);
  if (count > kMaxRatioCount) count = kMaxRatioCount;
  ratios->RatioCount = count;
  // Entries from count upward are not written and keep their earlier contents, so a reader must
  // stop at RatioCount.
  for (UINT32 k = 0; k < count; ++k) {
    ratios->Ratios[k] = RaisedTo(ImageU16(cs, kCsRatios + 2 * k), min_ratio);
  }

  // Turbo ratio limits: the MSR's, unless an option is at least the maximum non-turbo ratio.
  const UINT64 turbo = AsmReadMsr64(regs::MSR_TURBO_RATIO_LIMIT);
  // Byte k of the MSR becomes entry k: a low half of 0x2A2B2C2D gives 0x2D, 0x2C, 0x2B, 0x2A. The
  // upper four bytes are not used.
  for (UINT32 k = 0; k < 4; ++k) pm->PmTurboRatio[k] = static_cast<UINT8>(turbo >> (8 * k));
  const auto max_non_turbo =
      static_cast<UINT8>(regs::kPlatformInfoMaxNonTurbo.Get(AsmReadMsr64(regs::MSR_PLATFORM_INFO)));
  for (UINT32 k = 0; k < 4; ++k) {
    const UINT8 option = ImageU8(cs, kCsPmTurboRatio + k);
    // With a maximum non-turbo ratio of 36, an option of 40 or 36 replaces the MSR's value, while
    // 30 or 0 leaves it in place.
    if (option >= max_non_turbo) pm->PmTurboRatio[k] = option;
  }

  PowerControlFlagsBits::Bit1.Store(&control->Flags, ImageU8(cs, kCsControlBit1));
  pm->PmByteOptionB = kPmByteOptionB;

  auto* record = reinterpret_cast<UINT8*>(pm);
  for (UINT32 i = 0; i < kVrDomainCount; ++i) {
    if (ImageU8(cs, kCsVrDomainEnable + i) != 0) {
      // Domain 2 shifts the byte rows by 2 and the word rows by 4 on both sides, so VrDomainWordA
      // goes from 0x20E to element 2. A member row would not work in these tables: its flag word
      // would move with the record.
      ApplyOptions(kVrByteOptions, record + i, cs + i);
      ApplyOptions(kVrWordOptions, record + 2 * i, cs + 2 * i);
    }
    // A zero load-line option keeps the SKU default, whatever the domain's enable says.
    ApplyOptions(kVrLoadLineOptions, record + 2 * i, cs + 2 * i);
  }
  return EFI_SUCCESS;
}
