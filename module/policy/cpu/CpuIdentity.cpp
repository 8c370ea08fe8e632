// Which processor the board carries: CPUID leaf 1 and the host bridge's device id. No state is
// kept; every caller asks afresh.
#include "module/policy/cpu/CpuPolicy.h"
#include "pi/HardwareAccess.h"

namespace {

constexpr UINT32 kCpuidVersionInfoLeaf = 1;

struct SkuClassRow {
  UINT32 signature;
  UINT16 host_bridge_device_id;
  UINT8 sku_class;
};

// Host-bridge ids count only together with their signature; the first matching row wins.
constexpr SkuClassRow kSkuClassTable[] = {
    {kCpuSignature406E0, 0x1904, kCpuSkuClass0}, {kCpuSignature406E0, 0x190C, kCpuSkuClass2},
    {kCpuSignature406E0, 0x1924, kCpuSkuClass2}, {kCpuSignature506E0, 0x190F, kCpuSkuClass1},
    {kCpuSignature506E0, 0x191F, kCpuSkuClass1}, {kCpuSignature506E0, 0x1900, kCpuSkuClass3},
    {kCpuSignature506E0, 0x1908, kCpuSkuClass3}, {kCpuSignature506E0, 0x1910, kCpuSkuClass3},
    {kCpuSignature506E0, 0x1918, kCpuSkuClass3},
};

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
  for (const SkuClassRow& row : kSkuClassTable) {
    if (row.signature == signature && row.host_bridge_device_id == device_id) return row.sku_class;
  }
  return kCpuSkuClassUnknown;
}
