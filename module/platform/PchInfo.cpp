#include "module/platform/PchInfo.h"

#include "module/core/ModuleState.h"
#include "pi/HardwareAccess.h"
#include "regs/Pch.h"

namespace {

constexpr UINT16 kPchHDeviceIds[] = {0xA142, 0xA143, 0xA144, 0xA145, 0xA146, 0xA147,
                                     0xA148, 0xA140, 0xA141, 0xA14D, 0xA14E, 0xA14F,
                                     0xA149, 0xA14A, 0xA150, 0xA14B};
constexpr UINT16 kPchLpDeviceIds[] = {0x9D40, 0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48};

template <UINTN N>
bool IdInList(UINT16 id, const UINT16 (&list)[N]) {
  for (UINT16 entry : list) {
    if (entry == id) return true;
  }
  return false;
}

UINT16 ReadLpcDeviceId() { return MmioRead16(regs::kLpcDeviceIdAddress); }

UINT32 ReadPmTimer() { return IoRead32(regs::kAcpiPmTimerPort) & regs::kAcpiPmTimerMask; }

// One wait of at most kMaxSingleDelayUs, counted on the 24-bit timer: until the timer has
// wrapped `wraps` times and then reached `low`. A wrap seen when none is left to wait for ends
// the wait at once (the target has passed).
void DelayOnce(UINT32 microseconds) {
  const UINT32 start = ReadPmTimer();
  const UINT32 ticks = (microseconds * 358u) / 100u;
  const UINT32 target = ticks + start + 1;
  UINT32 wraps = target >> 24;
  const UINT32 low = target & regs::kAcpiPmTimerMask;
  UINT32 previous = start;
  // Each read lower than the one before is a wrap.
  while (wraps != 0) {
    const UINT32 current = ReadPmTimer();
    if (current < previous) --wraps;
    previous = current;
  }
  for (UINT32 current = previous; current < low;) {
    current = ReadPmTimer();
    if (current < previous) break;
    previous = current;
  }
}

}  // namespace

PchSeries GetPchSeries() {
  if (PchIdCache != PchSeriesUnknown) return static_cast<PchSeries>(PchIdCache);
  const UINT16 id = ReadLpcDeviceId();
  PchSeries series = PchSeriesUnknown;
  if (IdInList(id, kPchHDeviceIds)) {
    series = PchSeriesH;
  } else if (IdInList(id, kPchLpDeviceIds)) {
    series = PchSeriesLp;
  }
  PchIdCache = series;
  return series;
}

PchGeneration GetPchGeneration() {
  if (PchGenerationCache != PchGenerationOther) {
    return static_cast<PchGeneration>(PchGenerationCache);
  }
  const UINT16 id = ReadLpcDeviceId();
  const PchGeneration generation = (IdInList(id, kPchHDeviceIds) || IdInList(id, kPchLpDeviceIds))
                                       ? PchGeneration100
                                       : PchGenerationOther;
  PchGenerationCache = generation;
  return generation;
}

UINT8 GetPchRootPortCount() {
  switch (GetPchSeries()) {
    case PchSeriesH:
      return 20;
    case PchSeriesLp:
      return 12;
    default:
      return 0;
  }
}

UINT32 GetTbtGpioGroupId() { return GetPchSeries() == PchSeriesLp ? 0x0206 : 0x0106; }

EFI_STATUS ReadPcr(UINT32 width, UINT8 port_id, UINT16 offset, void* output) {
  if ((offset & (width - 1)) != 0) return EFI_INVALID_PARAMETER;
  const UINT32 address = regs::PcrAddress(port_id, offset);
  switch (width) {
    case 1:
      *static_cast<UINT8*>(output) = MmioRead8(address);
      break;
    case 2:
      *static_cast<UINT16*>(output) = MmioRead16(address);
      break;
    case 4:
      *static_cast<UINT32*>(output) = MmioRead32(address);
      break;
    default:
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetPwrmBase(UINT32* output) {
  if (output == nullptr) return EFI_INVALID_PARAMETER;
  if (MmioRead16(regs::kPmcVendorIdAddress) == 0xFFFF) return EFI_UNSUPPORTED;
  *output = MmioRead32(regs::PciCfgAddress(0, regs::kPmcDevice, regs::kPmcFunction,
                                           regs::kPmcPwrmBase)) &
            regs::kPmcPwrmBaseMask;
  return EFI_SUCCESS;
}

UINT32 MicroSecondDelay(UINT32 microseconds) {
  // Longer requests than one timer computation can hold are waited in whole chunks, so a large
  // argument never turns into a wrapped, shorter wait.
  UINT32 remaining = microseconds;
  while (remaining > kMaxSingleDelayUs) {
    DelayOnce(kMaxSingleDelayUs);
    remaining -= kMaxSingleDelayUs;
  }
  DelayOnce(remaining);
  return microseconds;
}
