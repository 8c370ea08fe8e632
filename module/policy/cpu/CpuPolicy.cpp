// Construction of the CPU policy: fresh records hung from the located CpuPolicyPpi, filled with
// the defaults of the processor found (signature, stepping, SKU class, core count).
#include "module/policy/cpu/CpuPolicy.h"

#include "module/core/Services.h"
#include "pi/BaseMem.h"
#include "pi/HardwareAccess.h"
#include "regs/Msr.h"

namespace {

// --- Default flag words, built from their members.

constexpr UINT32 DefaultCpuConfigFlags(bool signature_506e0) {
  namespace B = CpuConfigFlagsBits;
  constexpr BitField kSet[] = {B::Bit0, B::Bit2,  B::Bit3,  B::Bit4,  B::Bit5,  B::Bit6, B::Bit7,
                               B::Bit8, B::Bit10, B::Bit13, B::Bit15, B::Bit28, B::Bit29};
  UINT32 w = 0;
  for (const BitField& one : kSet) w = one.Set(w, 1);
  return B::Bit20.Set(w, signature_506e0 ? 1 : 0);
}
static_assert(DefaultCpuConfigFlags(false) == 0x3000A5FD);
static_assert(DefaultCpuConfigFlags(true) == 0x3010A5FD);

constexpr UINT32 DefaultPowerMgmtFlags(bool sku_class_2) {
  namespace B = PowerMgmtFlagsBits;
  UINT32 w = B::Bit0.Set(0u, 1);
  w = B::Bit15.Set(w, 1);
  return B::Bit17.Set(w, sku_class_2 ? 1 : 0);
}
static_assert(DefaultPowerMgmtFlags(false) == 0x00008001);
static_assert(DefaultPowerMgmtFlags(true) == 0x00028001);

constexpr UINT32 DefaultPowerFeatureFlags() {
  namespace B = PowerFeatureFlagsBits;
  constexpr BitField kSet[] = {B::Bit0, B::Bit1,  B::Bit2,  B::Bit5, B::Bit6,
                               B::Bit7, B::Bit12, B::Bit14, B::Bit18};
  UINT32 w = 0;
  for (const BitField& one : kSet) w = one.Set(w, 1);
  w = B::Bit3.Set(w, 3);
  return B::Bit8.Set(w, 3);
}
static_assert(DefaultPowerFeatureFlags() == 0x000453FF);

constexpr UINT32 DefaultPowerOptionWord() {
  namespace B = PowerOptionWordBits;
  constexpr BitField kSet[] = {B::Bit0, B::Bit2, B::Bit5, B::Bit6};
  UINT32 w = 0;
  for (const BitField& one : kSet) w = one.Set(w, 1);
  return w;
}
static_assert(DefaultPowerOptionWord() == 0x65);

constexpr UINT32 kDefaultPowerLimitFlags = PowerLimitFlagsBits::Bit1.Set(0u, 1);
static_assert(kDefaultPowerLimitFlags == 0x2);
constexpr UINT32 kDefaultPowerControlFlags = PowerControlFlagsBits::Bit0.Set(0u, 1);

// --- Other defaults.

constexpr UINT8 kCpuOptionADefault = 0x3F;
constexpr UINT8 kCpuOptionBDefault = 0x55;
constexpr UINT8 kCpuOptionCDefault = 0x10;
constexpr UINT8 kPmByteOptionBDefault = 0x48;
constexpr UINT16 kPmWordTableDefault[6] = {78, 118, 148, 250, 332, 1010};
constexpr UINT32 kPmDwordSetDefault = 2;
constexpr UINT8 kSkuClass2PmByteOptionA = 10;
constexpr UINT32 kSkuClass2PmDwordOptionD = 5000;

// Protected-flash table.
constexpr char kPlatformId[] = "SKYLAKE";
constexpr UINT32 kFlashTableValueA = 0x00850000;
constexpr UINT32 kFlashHeaderSignature = 0x808655AA;
constexpr FlashRange kDefaultFlashRange = {0x00580000, 0x0058FFFF};
// The default table's digest: SHA-256 of the 0xB0-byte descriptor table at offset 0x30 of the
// default record (TableSize 0xB0, version 2, "SKYLAKE", zero expected digests, TableDwordA 2,
// TableValueA 0x00850000, no attributes or EC fields, one range {0x00580000, 0x0058FFFF}). A
// table that is never completed thus still carries a digest that matches its contents.
constexpr UINT8 kDefaultTableDigest[kDigestSize] = {
    0xA8, 0x71, 0x00, 0x68, 0xDF, 0x94, 0x65, 0x62, 0x62, 0x25, 0x9A, 0x83, 0x1C, 0x99, 0xAC, 0xF9,
    0xCD, 0x59, 0x78, 0xF3, 0xA4, 0xB6, 0x07, 0xFC, 0x23, 0xCA, 0x33, 0x30, 0x6F, 0x4A, 0x55, 0x0E};

// --- Voltage-regulator load-line defaults.

constexpr UINT8 kAnySkuClass = 0xFF;
constexpr UINT16 kAnyCoreCount = 0;

// Steppings as a mask: bit n stands for stepping n.
constexpr UINT16 kSteppings013 = (1u << 0) | (1u << 1) | (1u << 3);
constexpr UINT16 kSteppings13 = (1u << 1) | (1u << 3);
constexpr UINT16 kSteppings24 = (1u << 2) | (1u << 4);

// Load lines for domains 0, 1, 3 and 4; domain 2 never takes a default.
struct VrLoadLineRow {
  UINT32 signature;
  UINT16 steppings;
  UINT8 sku_class;
  UINT16 core_count;
  UINT16 ac[4];
  UINT16 dc[4];
};
constexpr UINT32 kVrRowDomains[4] = {0, 1, 3, 4};

// The first matching row wins; combinations no row covers leave both arrays 0.
// clang-format off
constexpr VrLoadLineRow kVrLoadLineTable[] = {
    // signature         steppings      SKU class      cores          AC load lines           DC load lines
    {kCpuSignature406E0, kSteppings13,  kCpuSkuClass0, kAnyCoreCount, {1030, 240, 310, 310}, {1030, 240, 310, 310}},
    {kCpuSignature406E0, kSteppings13,  kCpuSkuClass2, kAnyCoreCount, {1790, 590, 570, 570}, {1400, 470, 420, 420}},
    {kCpuSignature406E0, kSteppings24,  kAnySkuClass,  kAnyCoreCount, {1030, 240, 600, 200}, {1030, 240, 600, 200}},
    {kCpuSignature506E0, kSteppings013, kCpuSkuClass1, 2,             {0,    230, 310, 310}, {0,    230, 310, 310}},
    {kCpuSignature506E0, kSteppings013, kCpuSkuClass1, 4,             {0,    210, 310, 310}, {0,    210, 310, 310}},
    {kCpuSignature506E0, kSteppings013, kCpuSkuClass3, kAnyCoreCount, {1000, 180, 270, 270}, {1000, 180, 270, 270}},
    {kCpuSignature506E0, kSteppings24,  kCpuSkuClass3, kAnyCoreCount, {600,  160, 600, 140}, {600,  160, 600, 140}},
};
// clang-format on

const VrLoadLineRow* FindVrLoadLines(UINT32 signature, UINT32 stepping, UINT8 sku_class,
                                     UINT16 core_count) {
  for (const VrLoadLineRow& row : kVrLoadLineTable) {
    if (row.signature != signature) continue;
    if (stepping >= 16 || ((row.steppings >> stepping) & 1u) == 0) continue;
    if (row.sku_class != kAnySkuClass && row.sku_class != sku_class) continue;
    if (row.core_count != kAnyCoreCount && row.core_count != core_count) continue;
    return &row;
  }
  return nullptr;
}

void FillFlashProtectionDefaults(FlashProtectionConfig* flash) {
  flash->HeaderVersion = 2;
  CopyMem(flash->HeaderPlatformId, kPlatformId, sizeof(kPlatformId));
  flash->HeaderWordB = 2;
  flash->HeaderSignature = kFlashHeaderSignature;
  flash->TableSize = kFlashTableBaseSize;
  flash->TableVersion = 2;
  CopyMem(flash->TablePlatformId, kPlatformId, sizeof(kPlatformId));
  flash->TableDwordA = 2;
  flash->TableValueA = kFlashTableValueA;
  flash->HeaderTableValue = flash->TableValueA;
  flash->FlashRanges[0] = kDefaultFlashRange;
  CopyMem(flash->TableDigest, kDefaultTableDigest, kDigestSize);
  flash->TrailerWordA = 1;
}

template <typename T>
T* AllocateRecord() {
  return static_cast<T*>(AllocateZeroPool(sizeof(T)));
}

}  // namespace

UINT16 GetMaxCoreFrequency() {
  const UINT64 platform_info = AsmReadMsr64(regs::MSR_PLATFORM_INFO);
  if (regs::kPlatformInfoBit28.Get(platform_info) != 0) {
    const UINT32 bins = static_cast<UINT32>(regs::kFlexRatioBins.Get(AsmReadMsr64(regs::MSR_FLEX_RATIO)));
    if (bins == 7) return 8300;
    const UINT32 ratio =
        static_cast<UINT32>(regs::kTurboRatioLimit1Core.Get(AsmReadMsr64(regs::MSR_TURBO_RATIO_LIMIT)));
    return static_cast<UINT16>((ratio + bins) * 100);
  }
  return static_cast<UINT16>(regs::kPlatformInfoMaxNonTurbo.Get(platform_info) * 100);
}

EFI_STATUS CreateCpuPolicy(CpuPolicyPpi** policy) {
  const UINT32 signature = GetCpuSignature();
  const UINT32 stepping = GetCpuStepping();
  const UINT8 sku_class = GetCpuSkuClass();
  const auto core_count =
      static_cast<UINT16>(regs::kCoreThreadCountCores.Get(AsmReadMsr64(regs::MSR_CORE_THREAD_COUNT)));

  void* located = nullptr;
  if (EFI_ERROR(LocatePpi(&CpuPolicyPpiGuid, nullptr, &located)) || located == nullptr) {
    return EFI_UNSUPPORTED;
  }
  auto* ppi = static_cast<CpuPolicyPpi*>(located);

  // The six top-level records; nothing is attached until all six exist.
  auto* cpu_config = AllocateRecord<CpuConfig>();
  if (cpu_config == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* security = AllocateRecord<SecurityConfigSet>();
  if (security == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* flash = AllocateRecord<FlashProtectionConfig>();
  if (flash == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* pm = AllocateRecord<PowerMgmtConfig>();
  if (pm == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* tuning = AllocateRecord<CpuTuningConfig>();
  if (tuning == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* sinit = AllocateRecord<SinitConfig>();
  if (sinit == nullptr) return EFI_OUT_OF_RESOURCES;

  ppi->CpuConfigPtr = cpu_config;
  ppi->PowerMgmtConfigPtr = pm;
  ppi->SecurityConfigSetPtr = security;
  ppi->CpuTuningConfigPtr = tuning;
  security->FlashProtection = flash;
  security->Sinit = sinit;

  cpu_config->CpuConfigFlags = DefaultCpuConfigFlags(signature == kCpuSignature506E0);
  cpu_config->CpuOptionA = kCpuOptionADefault;
  cpu_config->CpuOptionB = kCpuOptionBDefault;
  cpu_config->CpuOptionC = kCpuOptionCDefault;
  auto* frequency = AllocateRecord<CpuFrequencyConfig>();
  if (frequency == nullptr) return EFI_OUT_OF_RESOURCES;
  cpu_config->FrequencyConfig = PointerField(frequency);
  frequency->MaxCoreFrequency = GetMaxCoreFrequency();
  frequency->FrequencyOption = 1;

  FillFlashProtectionDefaults(flash);

  const bool sku_class_2 = sku_class == kCpuSkuClass2;
  pm->PowerMgmtFlags = DefaultPowerMgmtFlags(sku_class_2);
  if (sku_class_2) {
    pm->PmByteOptionA = kSkuClass2PmByteOptionA;
    pm->PmDwordOptionD = kSkuClass2PmDwordOptionD;
  }

  // All seven are asked for and stored before any failure counts; a failed one leaves its
  // pointer field 0, which every reader treats as absent.
  auto* features = AllocateRecord<PowerFeatureFlags>();
  auto* ratios = AllocateRecord<RatioListConfig>();
  auto* limits = AllocateRecord<PowerLimitConfig>();
  auto* control = AllocateRecord<PowerControlFlags>();
  auto* levels = AllocateRecord<CustomPowerLevelConfig>();
  auto* options = AllocateRecord<PowerOptionFlags>();
  auto* aux = AllocateRecord<PowerAuxConfig>();
  pm->FeatureFlags = PointerField(features);
  pm->RatioList = PointerField(ratios);
  pm->PowerLimits = PointerField(limits);
  pm->ControlFlags = PointerField(control);
  pm->CustomLevels = PointerField(levels);
  pm->OptionFlags = PointerField(options);
  pm->AuxConfig = PointerField(aux);
  if (features == nullptr || ratios == nullptr || limits == nullptr || control == nullptr ||
      levels == nullptr || options == nullptr || aux == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  features->Flags = DefaultPowerFeatureFlags();
  options->PowerOptionWord = DefaultPowerOptionWord();
  limits->PowerLimitFlags = kDefaultPowerLimitFlags;
  control->Flags = kDefaultPowerControlFlags;
  pm->PmByteOptionB = kPmByteOptionBDefault;
  CopyMem(pm->PmWordTable, kPmWordTableDefault, sizeof(pm->PmWordTable));
  pm->PmDwordOptionA = 1;
  pm->PmDwordOptionB = 0xFF;
  for (UINT32 i = 0; i < 3; ++i) {
    pm->PmDwordSetA[i] = kPmDwordSetDefault;
    pm->PmDwordSetB[i] = kPmDwordSetDefault;
  }
  pm->PmDwordOptionC = 4;

  const VrLoadLineRow* row = FindVrLoadLines(signature, stepping, sku_class, core_count);
  for (UINT32 domain = 0; domain < kVrDomainCount; ++domain) {
    pm->VrDomainEnable[domain] = 1;
    pm->VrDomainByteF[domain] = 1;
  }
  if (row != nullptr) {
    for (UINT32 k = 0; k < 4; ++k) {
      pm->VrAcLoadLine[kVrRowDomains[k]] = row->ac[k];
      pm->VrDcLoadLine[kVrRowDomains[k]] = row->dc[k];
    }
  }

  *policy = ppi;
  return EFI_SUCCESS;
}
