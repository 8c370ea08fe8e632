#include "pi/BitField.h"
#include "module/core/Services.h"
#include "module/platform/Gpio.h"
#include "module/platform/PchInfo.h"
#include "module/policy/chipset/Chipset.h"
#include "pi/HardwareAccess.h"
#include "regs/Acpi.h"
#include "regs/Pch.h"

namespace {

constexpr UINT16 kAbsentVendorId = 0xFFFF;
constexpr BitField kGpe0LanPme{13, 1};      // GPE0 127..96: the LAN function signalled PME
constexpr BitField kPmcsrPmeStatus{15, 1};  // LAN PMCSR: PME status

// PCH ids on which bit 10 of GPE0 127..96 is also cleared, in the order compared.
constexpr UINT16 kGpe0Bit10PchIds[] = {0xA14D, 0xA14E, 0xA14F, 0xA141, 0x9D40,
                                       0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48};

bool IsGpe0Bit10PchId(UINT16 lpc_device_id) {
  for (UINT16 id : kGpe0Bit10PchIds) {
    if (id == lpc_device_id) return true;
  }
  return false;
}

}  // namespace

// Clears the wake, SMI and event status the PCH latched. The status registers are
// write-one-to-clear: writing back what was read, with a fixed mask ORed in, clears every bit
// that was set plus every bit of the mask.
//
// With the PMC absent (vendor id all-ones) there is no ACPI base to address: every access to the
// ACPI block is skipped, and with it the LAN PME check (its trigger is a GPE0 bit) and the PCH id
// read (it only selects the GPE0 mask). The TCO status and the GPIO SMI status, which do not live
// behind the ACPI base, are still cleared.
EFI_STATUS EarlyPmInit() {
  const EFI_PEI_SERVICES** services = PeiServices();
  UINT32 boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  (void)(*services)->GetBootMode(services, &boot_mode);
  if (boot_mode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;

  const bool acpi_present = MmioRead16(regs::kPmcVendorIdAddress) != kAbsentVendorId;
  UINT16 acpi_base = 0;
  if (acpi_present) acpi_base = MmioRead16(regs::kPmcAcpiBaseAddress) & regs::kAcpiBaseMask;

  UINT16 tco_base = 0;
  (void)ReadPcr(2, regs::kTcoBasePcrPort, regs::kTcoBasePcrOffset, &tco_base);
  tco_base &= regs::kTcoBaseMask;

  UINT16 pm1 = 0;
  UINT32 gpe = 0;
  UINT32 smi = 0;
  if (acpi_present) {
    pm1 = IoRead16(acpi_base + regs::kPm1Sts);
    gpe = IoRead32(acpi_base + regs::kGpe0Sts127_96);
    smi = IoRead32(acpi_base + regs::kSmiSts);
    if (kGpe0LanPme.Get(gpe) != 0 && kPmcsrPmeStatus.Get(MmioRead16(regs::kLanPmcsrAddress)) != 0) {
      const UINT16 pmcsr = MmioRead16(regs::kLanPmcsrAddress);
      MmioWrite16(regs::kLanPmcsrAddress, pmcsr | regs::kLanPmcsrPmeStatus);
    }

    UINT32 gpe_mask = regs::kGpe0Sts127_96ClearMask;
    if (IsGpe0Bit10PchId(MmioRead16(regs::kLpcDeviceIdAddress)))
      gpe_mask |= regs::kGpe0Sts127_96Bit10;
    IoWrite16(acpi_base + regs::kPm1Sts, pm1 | regs::kPm1StsClearMask);
    IoWrite32(acpi_base + regs::kGpe0Sts127_96, gpe | gpe_mask);
    IoWrite32(acpi_base + regs::kSmiSts, smi | regs::kSmiStsClearMask);
  }

  UINT16 devact = 0;
  if (acpi_present) devact = IoRead16(acpi_base + regs::kDevActSts);
  const UINT16 tco1 = IoRead16(tco_base + regs::kTco1Sts);
  (void)GpioClearAllSmiStatus();
  IoWrite16(tco_base + regs::kTco1Sts, tco1 | regs::kTco1StsClearMask);
  IoWrite16(tco_base + regs::kTco2Sts, regs::kTco2StsClearValue);
  if (acpi_present) IoWrite16(acpi_base + regs::kDevActSts, devact | regs::kDevActStsClearMask);
  return EFI_SUCCESS;
}
