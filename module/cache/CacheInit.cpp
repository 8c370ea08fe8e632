#include "module/cache/CacheInit.h"

#include "module/core/ConfigBlocks.h"
#include "module/core/PolicyPpis.h"
#include "module/core/Services.h"
#include "module/core/SetupVariables.h"
#include "pi/Guids.h"
#include "pi/HardwareAccess.h"
#include "pi/Hob.h"
#include "regs/Mtrr.h"

namespace {

constexpr UINT64 k4G = 0x100000000ull;
// Stands for any sum past 4 GB, so a 64-bit carry out can never wrap into a low address.
constexpr UINT64 kSaturated = ~0ull;

// Below 1 MB: base and length fit 32 bits, the memory type a byte.
#pragma pack(push, 1)
struct LegacyRange {
  UINT32 Base;
  UINT32 Length;
  UINT8 Type;
};
#pragma pack(pop)
// The first megabyte: DOS memory, the legacy video window, the option-ROM and BIOS area.
constexpr LegacyRange kLegacyRanges[] = {
    {0x0, 0xA0000, regs::kMemoryTypeWriteBack},
    {0xA0000, 0x20000, regs::kMemoryTypeUncacheable},
    {0xC0000, 0x40000, regs::kMemoryTypeWriteProtected},
};

UINT64 AddSaturating(UINT64 a, UINT64 b) { return a > kSaturated - b ? kSaturated : a + b; }

UINT64 ReadU64(const UINT8* p) {
  return static_cast<UINT64>(ImageU32(p, 0)) | (static_cast<UINT64>(ImageU32(p, 4)) << 32);
}

UINT32 HighestSetBit(UINT64 value) {  // value is not 0
  UINT32 n = 63;
  while ((value >> n) == 0) --n;
  return n;
}

UINT32 ReadAboveSmramSize() {
  void* silicon_policy = nullptr;
  if (EFI_ERROR(LocatePpi(&SiliconPolicyPpiGuid, nullptr, &silicon_policy)) ||
      silicon_policy == nullptr) {
    return 0;
  }
  void* block = nullptr;
  if (GetConfigBlock(silicon_policy, kAboveSmramConfigBlockId, &block) != EFI_SUCCESS ||
      block == nullptr) {
    return 0;
  }
  return ImageU32(static_cast<const UINT8*>(block), kAboveSmramSizeOffset);
}

// SMRAM above 1 MB: the sum of the region sizes and the lowest CPU start (0 when none counts).
// Only descriptors that lie wholly inside the HOB are read, whatever its count claims.
void SumSmram(const EFI_HOB_GUID_TYPE* hob, UINT64* smram_base, UINT64* smram_size) {
  const auto* bytes = reinterpret_cast<const UINT8*>(hob);
  const UINT32 length = hob->Header.HobLength;
  if (length < kSmramHobCountOffset + sizeof(UINT32)) return;
  UINT32 count = ImageU32(bytes, kSmramHobCountOffset);
  const UINT32 room = length < kSmramHobDescriptorOffset
                          ? 0
                          : (length - kSmramHobDescriptorOffset) / sizeof(EFI_SMRAM_DESCRIPTOR);
  if (count > room) count = room;
  for (UINT32 i = 0; i < count; ++i) {
    const UINT8* d = bytes + kSmramHobDescriptorOffset + i * sizeof(EFI_SMRAM_DESCRIPTOR);
    const UINT64 physical_start = ReadU64(d + offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalStart));
    if (physical_start <= kSmramDescriptorMinStart) continue;
    const UINT64 cpu_start = ReadU64(d + offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart));
    *smram_size =
        AddSaturating(*smram_size, ReadU64(d + offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize)));
    if (*smram_base == 0 || *smram_base > cpu_start) *smram_base = cpu_start;
  }
}

}  // namespace

EFI_STATUS EndOfPeiCacheInit() {
  const EFI_PEI_SERVICES** services = PeiServices();
  UINT32 boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  (void)(*services)->GetBootMode(services, &boot_mode);
  if (boot_mode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;

  const UINT32 above_smram_size = ReadAboveSmramSize();

  void* interface = nullptr;
  const EFI_STATUS located = LocatePpi(&PeiCachePpiGuid, nullptr, &interface);
  if (EFI_ERROR(located)) return located;
  // A PPI entry without an interface cannot be called: the cache PPI is as good as missing.
  if (interface == nullptr) return EFI_NOT_FOUND;
  auto* cache = static_cast<PeiCachePpi*>(interface);

  (void)cache->ResetAttributes(cache);
  for (const LegacyRange& range : kLegacyRanges) {
    (void)cache->SetRangeAttribute(cache, range.Base, range.Length, range.Type);
  }

  void* hob_list = nullptr;
  const EFI_STATUS status = (*services)->GetHobList(services, &hob_list);
  UINT64 smram_base = 0;
  UINT64 smram_size = 0;
  if (!EFI_ERROR(status) && hob_list != nullptr) {
    if (const EFI_HOB_GUID_TYPE* hob = FindGuidHobFrom(hob_list, &gEfiSmmSmramMemoryGuid)) {
      SumSmram(hob, &smram_base, &smram_size);
    }
  }

  // Everything from UncachedBase to 4 GB is uncached, as naturally aligned power-of-two ranges
  // from the top down. A base past 4 GB leaves nothing below 4 GB to uncache.
  const UINT64 uncached_base =
      AddSaturating(AddSaturating(smram_base, smram_size), above_smram_size);
  if (uncached_base <= k4G) {
    UINT64 remaining = k4G - uncached_base;
    UINT64 cursor = k4G;
    while (remaining != 0) {
      const UINT64 piece = 1ull << HighestSetBit(remaining);
      cursor -= piece;
      (void)cache->SetRangeAttribute(cache, cursor, piece, regs::kMemoryTypeUncacheable);
      remaining -= piece;
    }
  }
  (void)cache->ActivateAttributes(cache);

  // Write-back becomes the default type; the enable bits stay as ActivateAttributes left them.
  const UINT64 def_type = AsmReadMsr64(regs::IA32_MTRR_DEF_TYPE);
  AsmWriteMsr64(regs::IA32_MTRR_DEF_TYPE,
                regs::kMtrrDefTypeType.Set(def_type, regs::kMemoryTypeWriteBack));
  return status;
}
