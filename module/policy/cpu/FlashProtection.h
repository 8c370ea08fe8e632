// Completion of the protected-flash table (FlashProtectionConfig) from the hardware found at
// boot: flash size from the SPI descriptor, the EC's ports and commands, the flash module's
// address, and the SHA-256 digest over the descriptor table.
#pragma once
#include "module/core/SetupVariables.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "pi/PiTypes.h"
#include "regs/PlatformNames.h"

using regs::FlashModuleFileGuid;
using regs::kFlashModuleVolumeBase;
// ModuleAddress is the file header's address plus this.
inline constexpr UINT32 kFlashModuleContentOffset = 0x18;

// The ranges start 8 MiB below the top of flash; all five entries 0..4 carry the same range.
inline constexpr UINT32 kFlashRangeBelowTop = 0x800000;
inline constexpr UINT8 kFlashLastRangeIndex = 4;

namespace TableAttributesBits {
inline constexpr BitField EcPresent{1, 1};        // EcCommandPort, EcDataPort, EcCommands valid
inline constexpr BitField EcExtended{2, 1};       // EcExtendedCommands valid
inline constexpr BitField SetupAttribute4{4, 1};  // CpuSetup option CsFlashAttribute4
inline constexpr BitField Always{5, 1};
}  // namespace TableAttributesBits

using regs::kPlatformInfoEcPresentOffset;
inline constexpr UINT32 kCsFlashAttribute4Offset = 0x187;  // CpuSetup byte
inline constexpr UINT32 kHeaderEcFlagsExtended = 0x00010000;

// The three expected digests the consumer checks the platform's signed images against: build
// constants of this board, here the SHA-256 of the texts "SKYLAKE expected digest 0", "... 1"
// and "... 2", so that anyone can recompute them.
extern const UINT8 kExpectedFlashDigests[kExpectedDigestCount][kDigestSize];

// Fills the hardware-dependent fields of the policy's FlashProtectionConfig; only sets
// TableAttributes bits. A policy without the record is left alone. When the hash workspace
// cannot be allocated, TableDigest keeps its default and everything else is still filled.
void CompleteFlashProtectionTable(CpuPolicyPpi* policy, const void* platform_info,
                                  const CpuSetupImage* cpu_setup);

// Searches the raw files of the volume at 0xFF820000 for FlashModuleFileGuid. On success
// *module_address = file header address + 0x18; else EFI_NOT_FOUND and *module_address untouched.
EFI_STATUS FindFlashModuleFile(UINT64* module_address);
