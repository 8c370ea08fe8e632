// Which PCH the board carries, PCR reads, the PWRM base and the PM-timer delay.
#pragma once
#include "pi/PiTypes.h"

enum PchSeries : UINT32 { PchSeriesH = 1, PchSeriesLp = 2, PchSeriesUnknown = 3 };
enum PchGeneration : UINT32 { PchGeneration100 = 1, PchGenerationOther = 2 };

PchSeries GetPchSeries();
PchGeneration GetPchGeneration();
UINT8 GetPchRootPortCount();
UINT32 GetTbtGpioGroupId();

// width is 1, 2 or 4; exactly width bytes of *output are written.
EFI_STATUS ReadPcr(UINT32 width, UINT8 port_id, UINT16 offset, void* output);
[[nodiscard]] EFI_STATUS GetPwrmBase(UINT32* output);

// Busy-waits on the ACPI PM timer; returns its argument.
UINT32 MicroSecondDelay(UINT32 microseconds);
// The largest argument whose tick count is computed without wrapping in 32 bits.
inline constexpr UINT32 kMaxSingleDelayUs = 11997115;
