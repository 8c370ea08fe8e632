// A further set of CpuSetup options copied into CpuConfig, PowerMgmtConfig and the power flag
// records. One group applies only while PowerFeatureFlags.Bit1 is set.
#include "module/core/SetupVariables.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "module/policy/cpu/OptionCopy.h"

namespace {

namespace C = CpuConfigFlagsBits;
namespace F = PowerFeatureFlagsBits;
namespace M = PowerMgmtFlagsBits;
namespace K = PowerControlFlagsBits;
namespace O = PowerOptionWordBits;

// The ungated options, by record.
constexpr OptionCopy kCpuConfigOptions[] = {
    MemberFrom(0xD1, C::Bit1),
    MemberFrom(0xD3, C::Bit0),
    MemberFrom(0xD4, C::Bit17),
    MemberFrom(0xD6, C::Bit22),
    MemberFrom(0x170, C::Bit2),
    MemberFrom(0x172, C::Bit7),
    MemberFrom(0x173, C::Bit6),
    MemberFrom(0x176, C::Bit3),
    MemberFrom(0x177, C::Bit4),
    MemberFrom(0x178, C::Bit5),
    MemberFrom(0x184, C::Bit9),
    MemberFrom(0x185, C::Bit10),
    MemberFrom(0x19F, C::Bit13),
    MemberFrom(0x1A0, C::Bit15),
    MemberFrom(0x1A1, C::Bit23),
    MemberFrom(0x1A3, C::Bit24),
    Value(0xCF, offsetof(CpuConfig, CpuOptionA), kCopyU8),
    Value(0x1A2, offsetof(CpuConfig, CpuOptionC), kCopyU8),
};
// Bit1, taken from offset 0xDA, is the gate ApplyCpuSetupOverrides tests after this table has been
// applied. Removing that entry, or moving it to the gated group, would leave the test looking at
// whatever the record held before.
constexpr OptionCopy kFeatureOptions[] = {
    MemberFrom(0xD7, F::Bit0),  MemberFrom(0xDA, F::Bit1),   MemberFrom(0xDC, F::Bit5),
    MemberFrom(0x102, F::Bit7), MemberFrom(0x103, F::Bit12), MemberFrom(0x10D, F::Bit13),
};
// The entry for 0x10F reads a single option byte and widens it to a 32-bit field, so the stored
// number lies between 0 and 255.
constexpr OptionCopy kPowerMgmtOptions[] = {
    MemberFrom(0x10E, M::Bit2),
    Value(0x10F, offsetof(PowerMgmtConfig, PmDwordOptionC), kCopyU8ToU32),
};
constexpr OptionCopy kControlOptions[] = {
    MemberFrom(0x109, K::Bit0),
    MemberFrom(0x14C, K::Bit2),
};
constexpr OptionCopy kOptionWordOptions[] = {
    MemberFrom(0x108, O::Bit6), MemberFrom(0x148, O::Bit1), MemberFrom(0x149, O::Bit0),
    MemberFrom(0x14A, O::Bit2), MemberFrom(0x14B, O::Bit3), MemberFrom(0x14D, O::Bit4),
    MemberFrom(0xD5A, O::Bit5),
};

// The gated group.
constexpr UINT32 kCsPowerFeatureBit2 = 0xDB;
constexpr UINT32 kCsPowerFeatureBit3 = 0x104;
constexpr UINT32 kCsPowerFeatureBit8 = 0x105;
constexpr UINT32 kCsPowerFeatureBit10 = 0x106;
constexpr UINT32 kCsPowerFeatureBit11 = 0x107;
constexpr UINT32 kCsPmDwordOptionB = 0x111;
constexpr UINT32 kCsPmDwordSetA = 0x112;  // u8[3]
constexpr UINT32 kCsPmDwordSetB = 0x115;  // u8[3]
constexpr UINT32 kCsPmWordTable = 0x118;  // u16[6]

}  // namespace

// Returns EFI_SUCCESS on every path, including a null policy or a missing record, so a caller
// cannot learn from the status whether anything was copied.
EFI_STATUS ApplyCpuSetupOverrides(CpuPolicyPpi* policy) {
  CpuConfig* cpu = policy == nullptr ? nullptr : policy->CpuConfigPtr;
  PowerMgmtConfig* pm = policy == nullptr ? nullptr : policy->PowerMgmtConfigPtr;
  // The check below does not test pm itself, so the later writes through pm depend on these three
  // accessors giving null when pm is null.
  PowerFeatureFlags* features = PowerFeatureFlagsOf(pm);
  PowerControlFlags* control = PowerControlFlagsOf(pm);
  PowerOptionFlags* options = PowerOptionFlagsOf(pm);
  // A policy whose construction ran out of pool lacks some of these records; it is left alone.
  if (cpu == nullptr || features == nullptr || control == nullptr || options == nullptr) {
    return EFI_SUCCESS;
  }

  // An unreadable CpuSetup leaves the image zeroed, so every option reads as 0.
  CpuSetupImage image;
  (void)ReadSetupVariable(kCpuSetupName, &CpuSetupVariableGuid, sizeof(image), &image);
  const UINT8* cs = image.Bytes;

  ApplyOptions(kCpuConfigOptions, cpu, cs);
  ApplyOptions(kPowerMgmtOptions, pm, cs);
  // This has to run before the gate test further down, because it stores the very bit that the
  // test reads.
  ApplyOptions(kFeatureOptions, features, cs);
  ApplyOptions(kControlOptions, control, cs);
  ApplyOptions(kOptionWordOptions, options, cs);

  // With the gate clear, the gated fields are not reset: they keep the values they had on entry.
  if (F::Bit1.Get(features->Flags) == 0) return EFI_SUCCESS;

  F::Bit2.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit2));
  const UINT8 bit3 = ImageU8(cs, kCsPowerFeatureBit3);
  // Too large a value saturates here, so an option of 7 is stored as 3.
  F::Bit3.Store(&features->Flags, bit3 > 3 ? 3 : bit3);
  const UINT8 bit8 = ImageU8(cs, kCsPowerFeatureBit8);
  // Unlike Bit3, an out-of-range value falls back to 0 and not to the nearest limit: 3 stays 3,
  // but 4 becomes 0.
  F::Bit8.Store(&features->Flags, bit8 >= 1 && bit8 <= 3 ? bit8 : 0);
  F::Bit10.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit10));
  F::Bit11.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit11));
  pm->PmDwordOptionB = ImageU8(cs, kCsPmDwordOptionB);
  // The two byte arrays lie back to back in the image, A at 0x112 to 0x114 and B at 0x115 to
  // 0x117, with the word table following directly at 0x118.
  for (UINT32 i = 0; i < 3; ++i) {
    pm->PmDwordSetA[i] = ImageU8(cs, kCsPmDwordSetA + i);
    pm->PmDwordSetB[i] = ImageU8(cs, kCsPmDwordSetB + i);
  }
  // Entries are two bytes apart, so the index is doubled: entry 0 comes from 0x118 and entry 5
  // from 0x122.
  for (UINT32 i = 0; i < 6; ++i) pm->PmWordTable[i] = ImageU16(cs, kCsPmWordTable + 2 * i);
  return EFI_SUCCESS;
}
