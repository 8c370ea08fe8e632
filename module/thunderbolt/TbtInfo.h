// The Thunderbolt options of Setup that steer the end-of-PEI bring-up, and the information HOB
// that publishes the board's Thunderbolt wiring, ACPI event naming, root port and options to the
// phases after PEI (and to the bring-up itself, through mTbtInfoHob).
#pragma once
#include <stddef.h>

#include "module/thunderbolt/TbtInfoHob.h"
#include "pi/Hob.h"
#include "pi/PiTypes.h"
#include "regs/PlatformNames.h"
#include "regs/Thunderbolt.h"

using regs::TbtInfoHobGuid;

// Byte offsets of the Thunderbolt options in SetupImage (16-bit values little-endian, unaligned).
inline constexpr UINT32 kSetupTbtOptionFE4 = 0xFE4;
inline constexpr UINT32 kSetupTbtPowerOnCommandGate = 0xFEA;
inline constexpr UINT32 kSetupTbtMode = 0xFEC;
inline constexpr UINT32 kSetupTbtPowerOnCommand = 0xFEE;
inline constexpr UINT32 kSetupTbtPwrmConfig = 0xFEF;
inline constexpr UINT32 kSetupTbtOptionFF0 = 0xFF0;
inline constexpr UINT32 kSetupTbtOptionFF1 = 0xFF1;
inline constexpr UINT32 kSetupTbtForcePower = 0xFF2;
inline constexpr UINT32 kSetupTbtForcePowerDelay = 0xFF3;  // 16 bits, milliseconds
inline constexpr UINT32 kSetupTbtOptionFF5 = 0xFF5;
inline constexpr UINT32 kSetupTbtOptionFF7 = 0xFF7;
inline constexpr UINT32 kSetupTbtPowerCycle = 0xFF9;
inline constexpr UINT32 kSetupTbtOptionFFA = 0xFFA;
inline constexpr UINT32 kSetupTbtOptionFFB = 0xFFB;
inline constexpr UINT32 kSetupTbtRootPort = 0xFFD;  // 1-based root-port number
inline constexpr UINT32 kSetupTbtOptionFFF = 0xFFF;
inline constexpr UINT32 kSetupTbtOption1000 = 0x1000;
inline constexpr UINT32 kSetupTbtOption1002 = 0x1002;
inline constexpr UINT32 kSetupTbtOption1005 = 0x1005;
inline constexpr UINT32 kSetupTbtOption100E = 0x100E;
inline constexpr UINT32 kSetupTbtOption1011 = 0x1011;  // 16 bits
inline constexpr UINT32 kSetupTbtOption1013 = 0x1013;  // 16 bits
inline constexpr UINT32 kSetupTbtOption1015 = 0x1015;
inline constexpr UINT32 kSetupTbtOption120F = 0x120F;
inline constexpr UINT32 kSetupTbtOption1218 = 0x1218;

inline constexpr UINT8 kTbtModeSkipped = 2;  // the whole bring-up is skipped
inline constexpr UINT8 kTbtGateOff = 0xFF;   // TbtPowerOnCommandGate: no power-on command
inline constexpr UINT16 kTbtDefaultForcePowerDelayMs = 200;  // when Setup cannot be read

// The options the end-of-PEI sequence acts on.
struct TbtSetupOptions {
  UINT8 TbtRootPort;
  UINT8 TbtMode;
  UINT8 TbtForcePower;
  UINT16 TbtForcePowerDelay;
  UINT8 TbtPwrmConfig;
  UINT8 TbtPowerOnCommand;  // 0 also when TbtPowerOnCommandGate is 0xFF
  UINT8 TbtPowerCycle;
  UINT8 TbtOption120F;
  UINT8 TbtOption1218;
};

// Force-power and event line access types.
inline constexpr UINT8 kTbtAccessGpio = 0;      // a PCH GPIO pad
inline constexpr UINT8 kTbtAccessExpander = 1;  // a pin of the I2C I/O expander

using regs::kTbtEventPadNumber;
using regs::kTbtForcePowerPadNumber;

// Root-port fields of a HOB whose TbtRootPort names no port, and the index of a processor port.
inline constexpr UINT8 kTbtNoRootPort = 0xFF;

TbtSetupOptions ReadTbtSetupOptions();
// Creates and fills TbtInfoHob; mTbtInfoHob names it afterwards, or is null when CreateHob
// failed. Always EFI_SUCCESS.
EFI_STATUS CreateTbtInfoHob();
// '0'..'9', 'A'..'F' for 0..15; 0 for anything else.
UINT8 NibbleToHexDigit(UINT8 value);

// The bus-0 device and function of the 1-based root port `tbt_root_port`. False when the number
// names no port (0, a PCH index beyond the PCH's count or one the mapping rejects, a processor
// port whose function would be 8 or more); the outputs then hold no usable location and no
// configuration address may be formed from them.
bool TbtFindRootPort(UINT8 tbt_root_port, UINT32* device, UINT32* function);
