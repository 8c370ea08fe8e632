// A further set of CpuSetup options copied into CpuConfig, PowerMgmtConfig and the power flag
// records. One group applies only while PowerFeatureFlags.Bit1 is set.
#include "module/core/SetupVariables.h"
#include "module/policy/cpu/CpuPolicy.h"

namespace {

enum class Word : UINT8 {
  kCpuConfigFlags,
  kPowerMgmtFlags,
  kPowerFeatureFlags,
  kPowerControlFlags,
  kPowerOptionWord
};

// A flag member that takes the low bits of one option byte.
struct MemberOption {
  UINT32 offset;
  Word word;
  BitField member;
};

namespace C = CpuConfigFlagsBits;
namespace F = PowerFeatureFlagsBits;
namespace M = PowerMgmtFlagsBits;
namespace K = PowerControlFlagsBits;
namespace O = PowerOptionWordBits;

// The ungated flag members.
constexpr MemberOption kMemberOptions[] = {
    {0xD1, Word::kCpuConfigFlags, C::Bit1},      {0xD3, Word::kCpuConfigFlags, C::Bit0},
    {0xD4, Word::kCpuConfigFlags, C::Bit17},     {0xD6, Word::kCpuConfigFlags, C::Bit22},
    {0xD7, Word::kPowerFeatureFlags, F::Bit0},   {0xDA, Word::kPowerFeatureFlags, F::Bit1},
    {0xDC, Word::kPowerFeatureFlags, F::Bit5},   {0x102, Word::kPowerFeatureFlags, F::Bit7},
    {0x103, Word::kPowerFeatureFlags, F::Bit12}, {0x108, Word::kPowerOptionWord, O::Bit6},
    {0x109, Word::kPowerControlFlags, K::Bit0},  {0x10D, Word::kPowerFeatureFlags, F::Bit13},
    {0x10E, Word::kPowerMgmtFlags, M::Bit2},     {0x148, Word::kPowerOptionWord, O::Bit1},
    {0x149, Word::kPowerOptionWord, O::Bit0},    {0x14A, Word::kPowerOptionWord, O::Bit2},
    {0x14B, Word::kPowerOptionWord, O::Bit3},    {0x14C, Word::kPowerControlFlags, K::Bit2},
    {0x14D, Word::kPowerOptionWord, O::Bit4},    {0x170, Word::kCpuConfigFlags, C::Bit2},
    {0x172, Word::kCpuConfigFlags, C::Bit7},     {0x173, Word::kCpuConfigFlags, C::Bit6},
    {0x176, Word::kCpuConfigFlags, C::Bit3},     {0x177, Word::kCpuConfigFlags, C::Bit4},
    {0x178, Word::kCpuConfigFlags, C::Bit5},     {0x184, Word::kCpuConfigFlags, C::Bit9},
    {0x185, Word::kCpuConfigFlags, C::Bit10},    {0x19F, Word::kCpuConfigFlags, C::Bit13},
    {0x1A0, Word::kCpuConfigFlags, C::Bit15},    {0x1A1, Word::kCpuConfigFlags, C::Bit23},
    {0x1A3, Word::kCpuConfigFlags, C::Bit24},    {0xD5A, Word::kPowerOptionWord, O::Bit5},
};

// Ungated byte options.
constexpr UINT32 kCsCpuOptionA = 0xCF;
constexpr UINT32 kCsPmDwordOptionC = 0x10F;
constexpr UINT32 kCsCpuOptionC = 0x1A2;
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

EFI_STATUS ApplyCpuSetupOverrides(CpuPolicyPpi* policy) {
  CpuConfig* cpu = policy == nullptr ? nullptr : policy->CpuConfigPtr;
  PowerMgmtConfig* pm = policy == nullptr ? nullptr : policy->PowerMgmtConfigPtr;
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

  UINT32* const words[] = {&cpu->CpuConfigFlags, &pm->PowerMgmtFlags, &features->Flags,
                           &control->Flags, &options->PowerOptionWord};
  for (const MemberOption& row : kMemberOptions) {
    row.member.Store(words[static_cast<UINT8>(row.word)], ImageU8(cs, row.offset));
  }
  cpu->CpuOptionA = ImageU8(cs, kCsCpuOptionA);
  cpu->CpuOptionC = ImageU8(cs, kCsCpuOptionC);
  pm->PmDwordOptionC = ImageU8(cs, kCsPmDwordOptionC);

  if (F::Bit1.Get(features->Flags) == 0) return EFI_SUCCESS;

  F::Bit2.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit2));
  const UINT8 bit3 = ImageU8(cs, kCsPowerFeatureBit3);
  F::Bit3.Store(&features->Flags, bit3 > 3 ? 3 : bit3);
  const UINT8 bit8 = ImageU8(cs, kCsPowerFeatureBit8);
  F::Bit8.Store(&features->Flags, bit8 >= 1 && bit8 <= 3 ? bit8 : 0);
  F::Bit10.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit10));
  F::Bit11.Store(&features->Flags, ImageU8(cs, kCsPowerFeatureBit11));
  pm->PmDwordOptionB = ImageU8(cs, kCsPmDwordOptionB);
  for (UINT32 i = 0; i < 3; ++i) {
    pm->PmDwordSetA[i] = ImageU8(cs, kCsPmDwordSetA + i);
    pm->PmDwordSetB[i] = ImageU8(cs, kCsPmDwordSetB + i);
  }
  for (UINT32 i = 0; i < 6; ++i) pm->PmWordTable[i] = ImageU16(cs, kCsPmWordTable + 2 * i);
  return EFI_SUCCESS;
}
