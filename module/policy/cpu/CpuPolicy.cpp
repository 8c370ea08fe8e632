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
constexpr UINT32 kDefaultCpuConfigFlags = DefaultCpuConfigFlags(false);
constexpr UINT32 kDefaultCpuConfigFlags506E0 = DefaultCpuConfigFlags(true);
static_assert(kDefaultCpuConfigFlags == 0x3000A5FD);
static_assert(kDefaultCpuConfigFlags506E0 == 0x3010A5FD);

constexpr UINT32 DefaultPowerMgmtFlags(bool sku_class_2) {
  namespace B = PowerMgmtFlagsBits;
  UINT32 w = B::Bit0.Set(0u, 1);
  w = B::Bit15.Set(w, 1);
  return B::Bit17.Set(w, sku_class_2 ? 1 : 0);
}
constexpr UINT32 kDefaultPowerMgmtFlags = DefaultPowerMgmtFlags(false);
constexpr UINT32 kDefaultPowerMgmtFlagsSkuClass2 = DefaultPowerMgmtFlags(true);
static_assert(kDefaultPowerMgmtFlags == 0x00008001);
static_assert(kDefaultPowerMgmtFlagsSkuClass2 == 0x00028001);

constexpr UINT32 DefaultPowerFeatureFlags() {
  namespace B = PowerFeatureFlagsBits;
  constexpr BitField kSet[] = {B::Bit0, B::Bit1,  B::Bit2,  B::Bit5, B::Bit6,
                               B::Bit7, B::Bit12, B::Bit14, B::Bit18};
  UINT32 w = 0;
  for (const BitField& one : kSet) w = one.Set(w, 1);
  w = B::Bit3.Set(w, 3);
  return B::Bit8.Set(w, 3);
}
constexpr UINT32 kDefaultPowerFeatureFlags = DefaultPowerFeatureFlags();
static_assert(kDefaultPowerFeatureFlags == 0x000453FF);

constexpr UINT32 DefaultPowerOptionWord() {
  namespace B = PowerOptionWordBits;
  constexpr BitField kSet[] = {B::Bit0, B::Bit2, B::Bit5, B::Bit6};
  UINT32 w = 0;
  for (const BitField& one : kSet) w = one.Set(w, 1);
  return w;
}
constexpr UINT32 kDefaultPowerOptionWord = DefaultPowerOptionWord();
static_assert(kDefaultPowerOptionWord == 0x65);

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
constexpr UINT8 kAnyCoreCount = 0;

// Steppings as a mask: bit n stands for stepping n.
constexpr UINT8 kSteppings013 = (1u << 0) | (1u << 1) | (1u << 3);
constexpr UINT8 kSteppings13 = (1u << 1) | (1u << 3);
constexpr UINT8 kSteppings24 = (1u << 2) | (1u << 4);

// Load lines for domains 0, 1, 3 and 4; domain 2 never takes a default. Packed: the two
// signatures as one flag, the steppings, SKU class and core count in a byte each.
struct VrLoadLineRow {
  UINT8 signature_506e0;  // 1: signature 0x506E0; 0: 0x406E0
  UINT8 steppings;
  UINT8 sku_class;
  UINT8 core_count;
  UINT16 ac[4];
  UINT16 dc[4];
};
constexpr UINT32 kVrRowDomains[4] = {0, 1, 3, 4};

// The first matching row wins; combinations no row covers leave both arrays 0.
// clang-format off
constexpr VrLoadLineRow kVrLoadLineTable[] = {
    // 506E0 steppings      SKU class      cores          AC load lines           DC load lines
    {0,      kSteppings13,  kCpuSkuClass0, kAnyCoreCount, {1030, 240, 310, 310}, {1030, 240, 310, 310}},
    {0,      kSteppings13,  kCpuSkuClass2, kAnyCoreCount, {1790, 590, 570, 570}, {1400, 470, 420, 420}},
    {0,      kSteppings24,  kAnySkuClass,  kAnyCoreCount, {1030, 240, 600, 200}, {1030, 240, 600, 200}},
    {1,      kSteppings013, kCpuSkuClass1, 2,             {0,    230, 310, 310}, {0,    230, 310, 310}},
    {1,      kSteppings013, kCpuSkuClass1, 4,             {0,    210, 310, 310}, {0,    210, 310, 310}},
    {1,      kSteppings013, kCpuSkuClass3, kAnyCoreCount, {1000, 180, 270, 270}, {1000, 180, 270, 270}},
    {1,      kSteppings24,  kCpuSkuClass3, kAnyCoreCount, {600,  160, 600, 140}, {600,  160, 600, 140}},
};
// clang-format on
static_assert(sizeof(VrLoadLineRow) == 20);

const VrLoadLineRow* FindVrLoadLines(UINT32 signature, UINT32 stepping, UINT8 sku_class,
                                     UINT16 core_count) {
  if (signature != kCpuSignature406E0 && signature != kCpuSignature506E0) return nullptr;
  const UINT8 signature_506e0 = signature == kCpuSignature506E0 ? 1 : 0;
  for (const VrLoadLineRow& row : kVrLoadLineTable) {
    if (row.signature_506e0 != signature_506e0) continue;
    if (stepping >= 8 || ((row.steppings >> stepping) & 1u) == 0) continue;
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

// The records hung from the PPI, in the order they are allocated.
constexpr UINT32 kTopRecordCount = 6;
constexpr UINT16 kTopRecordSizes[kTopRecordCount] = {
    sizeof(CpuConfig),       sizeof(SecurityConfigSet), sizeof(FlashProtectionConfig),
    sizeof(PowerMgmtConfig), sizeof(CpuTuningConfig),   sizeof(SinitConfig)};
// The records hung from PowerMgmtConfig: size and the offset of the 64-bit pointer field.
struct SubRecord {
  UINT8 size;
  UINT8 field;
};
constexpr UINT32 kSubRecordCount = 7;
constexpr SubRecord kPowerMgmtSubRecords[kSubRecordCount] = {
    {sizeof(PowerFeatureFlags), offsetof(PowerMgmtConfig, FeatureFlags)},
    {sizeof(RatioListConfig), offsetof(PowerMgmtConfig, RatioList)},
    {sizeof(PowerLimitConfig), offsetof(PowerMgmtConfig, PowerLimits)},
    {sizeof(PowerControlFlags), offsetof(PowerMgmtConfig, ControlFlags)},
    {sizeof(CustomPowerLevelConfig), offsetof(PowerMgmtConfig, CustomLevels)},
    {sizeof(PowerOptionFlags), offsetof(PowerMgmtConfig, OptionFlags)},
    {sizeof(PowerAuxConfig), offsetof(PowerMgmtConfig, AuxConfig)},
};

}  // namespace

UINT16 GetMaxCoreFrequency() {
  const UINT64 platform_info = AsmReadMsr64(regs::MSR_PLATFORM_INFO);
  if (regs::kPlatformInfoBit28.Get(platform_info) != 0) {
    const UINT32 bins =
        static_cast<UINT32>(regs::kFlexRatioBins.Get(AsmReadMsr64(regs::MSR_FLEX_RATIO)));
    if (bins == 7) return 8300;
    const UINT32 ratio = static_cast<UINT32>(
        regs::kTurboRatioLimit1Core.Get(AsmReadMsr64(regs::MSR_TURBO_RATIO_LIMIT)));
    return static_cast<UINT16>((ratio + bins) * 100);
  }
  return static_cast<UINT16>(regs::kPlatformInfoMaxNonTurbo.Get(platform_info) * 100);
}

EFI_STATUS CreateCpuPolicy(CpuPolicyPpi** policy) {
  const UINT32 signature = GetCpuSignature();
  const UINT32 stepping = GetCpuStepping();
  const UINT8 sku_class = GetCpuSkuClass();
  const auto core_count = static_cast<UINT16>(
      regs::kCoreThreadCountCores.Get(AsmReadMsr64(regs::MSR_CORE_THREAD_COUNT)));

  void* located = nullptr;
  if (EFI_ERROR(LocatePpi(&CpuPolicyPpiGuid, nullptr, &located)) || located == nullptr) {
    return EFI_UNSUPPORTED;
  }
  auto* ppi = static_cast<CpuPolicyPpi*>(located);

  // The six top-level records, in this order; nothing is attached until all six exist.
  void* top[kTopRecordCount];
  for (UINT32 i = 0; i < kTopRecordCount; ++i) {
    top[i] = AllocateZeroPool(kTopRecordSizes[i]);
    if (top[i] == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  auto* cpu_config = static_cast<CpuConfig*>(top[0]);
  auto* security = static_cast<SecurityConfigSet*>(top[1]);
  auto* flash = static_cast<FlashProtectionConfig*>(top[2]);
  auto* pm = static_cast<PowerMgmtConfig*>(top[3]);
  auto* tuning = static_cast<CpuTuningConfig*>(top[4]);
  auto* sinit = static_cast<SinitConfig*>(top[5]);

  ppi->CpuConfigPtr = cpu_config;
  ppi->PowerMgmtConfigPtr = pm;
  ppi->SecurityConfigSetPtr = security;
  ppi->CpuTuningConfigPtr = tuning;
  security->FlashProtection = flash;
  security->Sinit = sinit;

  cpu_config->CpuConfigFlags =
      signature == kCpuSignature506E0 ? kDefaultCpuConfigFlags506E0 : kDefaultCpuConfigFlags;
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
  pm->PowerMgmtFlags = sku_class_2 ? kDefaultPowerMgmtFlagsSkuClass2 : kDefaultPowerMgmtFlags;
  if (sku_class_2) {
    pm->PmByteOptionA = kSkuClass2PmByteOptionA;
    pm->PmDwordOptionD = kSkuClass2PmDwordOptionD;
  }

  // All seven are asked for and stored before any failure counts; a failed one leaves its
  // pointer field 0, which every reader treats as absent.
  void* sub[kSubRecordCount];
  bool missing = false;
  for (UINT32 i = 0; i < kSubRecordCount; ++i) {
    sub[i] = AllocateZeroPool(kPowerMgmtSubRecords[i].size);
    const UINT64 field = PointerField(sub[i]);
    CopyMem(reinterpret_cast<UINT8*>(pm) + kPowerMgmtSubRecords[i].field, &field, sizeof(field));
    missing = missing || sub[i] == nullptr;
  }
  if (missing) return EFI_OUT_OF_RESOURCES;
  auto* features = static_cast<PowerFeatureFlags*>(sub[0]);
  auto* limits = static_cast<PowerLimitConfig*>(sub[2]);
  auto* control = static_cast<PowerControlFlags*>(sub[3]);
  auto* options = static_cast<PowerOptionFlags*>(sub[5]);

  features->Flags = kDefaultPowerFeatureFlags;
  options->PowerOptionWord = kDefaultPowerOptionWord;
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
