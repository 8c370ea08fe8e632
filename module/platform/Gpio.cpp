#include "module/platform/Gpio.h"

#include "pi/BitField.h"
#include "module/platform/PchInfo.h"
#include "pi/HardwareAccess.h"
#include "regs/Gpio.h"
#include "regs/Pch.h"

namespace {

constexpr BitField kPadSeries{24, 8};
constexpr BitField kPadGroupId{16, 16};  // series and group index together
constexpr BitField kPadGroup{16, 8};
constexpr BitField kPadNumber{0, 16};
constexpr BitField kGroupIdIndex{0, 8};

constexpr UINT32 kGroupIdH = 0x0100;
constexpr UINT32 kGroupIdLp = 0x0200;
constexpr UINT32 kLastGroupH = 9;
constexpr UINT32 kLastGroupLp = 7;

// A pad's row in the table of the detected series, or null when its group index or pad number
// lies outside the table.
const GpioGroupRecord* FindPadGroup(GpioPad pad) {
  UINT32 count = 0;
  const GpioGroupRecord* table = GetGpioGroupTable(&count);
  const UINT32 group = kPadGroup.Get(pad);
  if (table == nullptr || group >= count) return nullptr;
  if (kPadNumber.Get(pad) >= table[group].PadCount) return nullptr;
  return &table[group];
}

UINT32 GroupRegisterAddress(const GpioGroupRecord& row, UINT32 offset) {
  return regs::PcrAddress(static_cast<UINT8>(row.PortId), static_cast<UINT16>(offset));
}

// The group's GPE status register applies only to pads on the shared GPE.
const GpioGroupRecord* FindSharedGpeGroup(GpioPad pad) {
  const GpioGroupRecord* row = FindPadGroup(pad);
  if (row == nullptr || row->GpeStatusRegOffset == kGpioNoRegister) return nullptr;
  if (!GpioIsSharedGpe(pad)) return nullptr;
  return row;
}

}  // namespace

const GpioGroupRecord* GetGpioGroupTable(UINT32* count) {
  if (GetPchGeneration() != PchGeneration100) {
    *count = 0;
    return nullptr;
  }
  if (GetPchSeries() == PchSeriesLp) {
    *count = kGpioGroupCountLp;
    return GpioGroupTableLp;
  }
  *count = kGpioGroupCountH;
  return GpioGroupTableH;
}

bool GpioPadMatchesPch(GpioPad pad) {
  const PchSeries series = GetPchSeries();
  if (series != PchSeriesH && series != PchSeriesLp) return false;
  return kPadSeries.Get(pad) == series;
}

GpioGroupId GetFirstGpioGroupId() { return GetPchSeries() == PchSeriesLp ? kGroupIdLp : kGroupIdH; }

GpioGroupId GetLastGpioGroupId() {
  return GetPchSeries() == PchSeriesLp ? kGroupIdLp + kLastGroupLp : kGroupIdH + kLastGroupH;
}

EFI_STATUS GpioGetPadOwner(GpioPad pad, UINT32* output) {
  const GpioGroupRecord* row = FindPadGroup(pad);
  if (row == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 n = kPadNumber.Get(pad);
  const UINT32 reg = row->OwnerRegOffset + (n / regs::kPadOwnPadsPerReg) * 4;
  const UINT32 value = MmioRead32(GroupRegisterAddress(*row, reg));
  const BitField owner{static_cast<UINT8>((n % regs::kPadOwnPadsPerReg) * regs::kPadOwnBitsPerPad),
                       2};
  *output = owner.Get(value);
  return EFI_SUCCESS;
}

EFI_STATUS GpioAccessPadCfg(UINT32 mask, GpioPad pad, bool write, UINT32* datum) {
  if (!GpioPadMatchesPch(pad)) return EFI_UNSUPPORTED;
  const GpioGroupRecord* row = FindPadGroup(pad);
  if (row == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 owner = 0;
  (void)GpioGetPadOwner(pad, &owner);  // cannot fail: the pad was just found in the table
  if (owner != regs::kPadOwnHost) return EFI_UNSUPPORTED;
  const UINT32 address =
      GroupRegisterAddress(*row, row->PadConfigBase + regs::kPadCfgStride * kPadNumber.Get(pad));
  if (write) {
    const UINT32 old = MmioRead32(address);
    MmioWrite32(address, (old & ~mask) | (*datum & mask));
  } else {
    *datum = MmioRead32(address) & mask;
  }
  return EFI_SUCCESS;
}

EFI_STATUS GpioSetPadOutput(GpioPad pad, UINT32 value) {
  return GpioAccessPadCfg(regs::kPadCfgTxState, pad, true, &value);
}

EFI_STATUS GpioGetPadInput(GpioPad pad, UINT32* output) {
  const EFI_STATUS status = GpioAccessPadCfg(regs::kPadCfgRxState, pad, false, output);
  *output >>= 1;  // the level sits in bit 1; shifted on failure too (the caller presets 0)
  return status;
}

EFI_STATUS GpioGetGpeGroups(GpioGroupId* group_dw0, GpioGroupId* group_dw1,
                            GpioGroupId* group_dw2) {
  UINT32 pwrm = 0;
  const EFI_STATUS status = GetPwrmBase(&pwrm);
  if (status != EFI_SUCCESS) {
    // Without the PMC the routing cannot be read: report groups no pad belongs to, so that
    // every pad counts as being on the shared GPE.
    *group_dw0 = kGpioNoRegister;
    *group_dw1 = kGpioNoRegister;
    *group_dw2 = kGpioNoRegister;
    return status;
  }
  const UINT32 base = GetFirstGpioGroupId();
  const UINT32 routing = MmioRead32(pwrm + regs::kPwrmGpioCfg);
  *group_dw0 = BitField{0, 4}.Get(routing) + base;
  *group_dw1 = BitField{4, 4}.Get(routing) + base;
  *group_dw2 = BitField{8, 4}.Get(routing) + base;
  return EFI_SUCCESS;
}

EFI_STATUS GpioGetPadGpe(GpioPad pad, UINT32* gpe) {
  if (!GpioPadMatchesPch(pad)) return EFI_UNSUPPORTED;
  if (kPadGroup.Get(pad) > kGroupIdIndex.Get(GetLastGpioGroupId())) return EFI_INVALID_PARAMETER;
  if (FindPadGroup(pad) == nullptr) return EFI_INVALID_PARAMETER;
  GpioGroupId routed[3] = {0, 0, 0};
  // A routing that cannot be read matches no group, so the pad gets the shared GPE.
  (void)GpioGetGpeGroups(&routed[0], &routed[1], &routed[2]);
  const UINT32 group_id = kPadGroupId.Get(pad);
  const UINT32 n = kPadNumber.Get(pad);
  for (UINT32 dw = 0; dw < 3; ++dw) {
    if (group_id == routed[dw]) {
      *gpe = n + 32 * dw;
      return EFI_SUCCESS;
    }
  }
  *gpe = SharedGpeNumber;
  return EFI_SUCCESS;
}

bool GpioIsSharedGpe(GpioPad pad) {
  UINT32 gpe = 0;
  return GpioGetPadGpe(pad, &gpe) == EFI_SUCCESS && gpe == SharedGpeNumber;
}

EFI_STATUS GpioClearPadGpeStatus(GpioPad pad) {
  const GpioGroupRecord* row = FindSharedGpeGroup(pad);
  if (row == nullptr) return EFI_INVALID_PARAMETER;
  // Write-one-to-clear: a plain write of this pad's bit leaves the other pads' status alone.
  MmioWrite32(GroupRegisterAddress(*row, row->GpeStatusRegOffset), 1u << kPadNumber.Get(pad));
  return EFI_SUCCESS;
}

EFI_STATUS GpioGetPadGpeStatus(GpioPad pad, UINT32* status) {
  *status = 0xFFFFFFFF;
  const GpioGroupRecord* row = FindSharedGpeGroup(pad);
  if (row == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 value = MmioRead32(GroupRegisterAddress(*row, row->GpeStatusRegOffset));
  *status = (value >> kPadNumber.Get(pad)) & 1;
  return EFI_SUCCESS;
}

EFI_STATUS GpioClearAllSmiStatus() {
  UINT32 count = 0;
  const GpioGroupRecord* table = GetGpioGroupTable(&count);
  for (UINT32 i = 0; i < count; ++i) {
    if (table[i].SmiStatusRegOffset == kGpioNoRegister) continue;
    MmioWrite32(GroupRegisterAddress(table[i], table[i].SmiStatusRegOffset), 0xFFFFFFFF);
  }
  return EFI_SUCCESS;
}
