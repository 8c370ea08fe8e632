// The setup variables the module reads (never writes), their vendor GUIDs and image sizes,
// and the one reading convention every reader follows.
#pragma once
#include "pi/PiTypes.h"
#include "regs/PlatformNames.h"
#include "regs/SetupImages.h"

using regs::kSetupImageSize;

// Packed little-endian byte images: a field has no alignment.
struct SetupImage {
  UINT8 Bytes[kSetupImageSize];
};
struct CpuSetupImage {
  UINT8 Bytes[kSetupImageSize];
};
struct SaSetupImage {
  UINT8 Bytes[kSetupImageSize];
};
static_assert(sizeof(SetupImage) == 4718 && sizeof(CpuSetupImage) == 4718 &&
              sizeof(SaSetupImage) == 4718);

using regs::CpuSetupVariableGuid;
using regs::kCpuSetupName;
using regs::kSaSetupName;
using regs::kSetupName;
using regs::kSinitSvnSetupName;
using regs::kTbtHRStatusVarName;
using regs::SaSetupVariableGuid;
using regs::SetupVariableGuid;
using regs::SinitSvnVariableGuid;
using regs::TbtStatusVariableGuid;

// Locates the read-only variable PPI and reads the variable into the caller's buffer of exactly
// `size` bytes. The buffer is zeroed first, so a variable shorter than its image leaves no byte
// unset. A status that is not an error means the image is valid; a missing PPI gives
// EFI_NOT_FOUND, a variable larger than `size` EFI_BUFFER_TOO_SMALL.
[[nodiscard]] EFI_STATUS ReadSetupVariable(const CHAR16* name, const EFI_GUID* vendor, UINTN size,
                                           void* buffer);

// Little-endian fields of a setup image at any byte offset.
inline UINT8 ImageU8(const UINT8* image, UINT32 offset) { return image[offset]; }
inline UINT16 ImageU16(const UINT8* image, UINT32 offset) {
  return static_cast<UINT16>(image[offset] | (image[offset + 1] << 8));
}
inline UINT32 ImageU32(const UINT8* image, UINT32 offset) {
  return static_cast<UINT32>(image[offset]) | (static_cast<UINT32>(image[offset + 1]) << 8) |
         (static_cast<UINT32>(image[offset + 2]) << 16) |
         (static_cast<UINT32>(image[offset + 3]) << 24);
}
