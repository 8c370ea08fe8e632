// Which processor the board carries: CPUID leaf 1 and the host bridge's device id. No state is
// kept; every caller asks afresh.
#include "module/policy/cpu/CpuPolicy.h"
#include "pi/HardwareAccess.h"

namespace {

constexpr UINT32 kCpuidVersionInfoLeaf = 1;

// Packed: the two signatures as one flag, so a row is four bytes.
struct SkuClassRow {
  UINT16 host_bridge_device_id;
  UINT8 sku_class;
  UINT8 signature_506e0;  // 1: signature 0x506E0; 0: 0x406E0
};

// Host-bridge ids count only together with their signature; the first matching row wins.
constexpr SkuClassRow kSkuClassTable[] = {
    {0x1904, kCpuSkuClass0, 0}, {0x190C, kCpuSkuClass2, 0}, {0x1924, kCpuSkuClass2, 0},
    {0x190F, kCpuSkuClass1, 1}, {0x191F, kCpuSkuClass1, 1}, {0x1900, kCpuSkuClass3, 1},
    {0x1908, kCpuSkuClass3, 1}, {0x1910, kCpuSkuClass3, 1}, {0x1918, kCpuSkuClass3, 1},
};
static_assert(sizeof(kSkuClassTable) == 9 * 4);

}  // namespace

UINT32 CpuidVersionInfo(UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  AsmCpuid(kCpuidVersionInfoLeaf, eax, ebx, ecx, edx);
  return kCpuidVersionInfoLeaf;
}

UINT32 GetCpuSignature() {
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  (void)CpuidVersionInfo(&eax, &ebx, &ecx, &edx);
  return eax & kCpuSignatureMask;
}

UINT32 GetCpuStepping() {
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  (void)CpuidVersionInfo(&eax, &ebx, &ecx, &edx);
  return eax & kCpuSteppingMask;
}

UINT8 GetCpuSkuClass() {
  const UINT32 signature = GetCpuSignature();
  const UINT16 device_id = MmioRead16(kHostBridgeDeviceIdAddress);
  if (signature != kCpuSignature406E0 && signature != kCpuSignature506E0) {
    return kCpuSkuClassUnknown;
  }
  const UINT8 signature_506e0 = signature == kCpuSignature506E0 ? 1 : 0;
  for (const SkuClassRow& row : kSkuClassTable) {
    if (row.signature_506e0 == signature_506e0 && row.host_bridge_device_id == device_id) {
      return row.sku_class;
    }
  }
  return kCpuSkuClassUnknown;
}
