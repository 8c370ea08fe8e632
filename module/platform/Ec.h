// The EC host interface: send a command, send a data byte, read a data byte, each after a
// bounded wait for the EC's buffer flags; and EcAccess, the dispatcher that the CPU policy hands
// to the firmware consuming it (CpuConfig.EcAccessFunction).
#pragma once
#include "pi/PiTypes.h"

// Each wait reads the status once and, while the flag is not yet right, re-reads it at most
// regs::kEcPollLimit times, each re-read after a regs::kEcPollDelayUs delay.

// EcAccess operations.
inline constexpr UINT32 kEcAccessSendCommand = 1;
inline constexpr UINT32 kEcAccessSendData = 2;
inline constexpr UINT32 kEcAccessReadData = 3;

// Writes the command to port 0x66 once IBF is clear; EFI_TIMEOUT when it never clears.
[[nodiscard]] EFI_STATUS EcSendCommand(UINT8 command);
// Writes the byte to port 0x62 once IBF is clear; EFI_DEVICE_ERROR when it never clears.
[[nodiscard]] EFI_STATUS EcSendData(UINT8 data);
// Reads port 0x62 into *data once OBF is set; EFI_TIMEOUT when it never sets, *data untouched.
// A null data is EFI_INVALID_PARAMETER, with no port access.
[[nodiscard]] EFI_STATUS EcReadData(UINT8* data);

// Operation 1 sends `command`, 2 sends `data`, 3 reads into *data_out; the primitive's status
// is returned unchanged. A null context is EFI_OUT_OF_RESOURCES and any other operation
// EFI_DEVICE_ERROR, both without a port access. The context is only tested for null.
EFI_STATUS EFIAPI EcAccess(void* context, UINT32 operation, UINT8 command, UINT8 data,
                           UINT8* data_out);
using EC_ACCESS_FUNCTION = EFI_STATUS(EFIAPI*)(void* context, UINT32 operation, UINT8 command,
                                               UINT8 data, UINT8* data_out);
