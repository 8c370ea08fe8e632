// The setup variables the module reads (never writes), their vendor GUIDs and image sizes,
// and the one reading convention every reader follows.
#pragma once
#include "pi/PiTypes.h"

inline constexpr UINTN kSetupImageSize = 0x126E;  // 4718 bytes, for Setup, CpuSetup and SaSetup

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

// EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9
inline constexpr EFI_GUID SetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// B08F97FF-E6E8-4193-A997-5E9E9B0ADB32
inline constexpr EFI_GUID CpuSetupVariableGuid = {
    0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
// 72C5E28C-7783-43A1-8767-FAD73FCCAFA4
inline constexpr EFI_GUID SaSetupVariableGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
// ACDC5EEE-9014-4DA4-820F-D43B78010EC3
inline constexpr EFI_GUID SinitSvnVariableGuid = {
    0xACDC5EEE, 0x9014, 0x4DA4, {0x82, 0x0F, 0xD4, 0x3B, 0x78, 0x01, 0x0E, 0xC3}};
// BA1D893B-803E-4B26-A3DE-585703FF7BD6
inline constexpr EFI_GUID TbtStatusVariableGuid = {
    0xBA1D893B, 0x803E, 0x4B26, {0xA3, 0xDE, 0x58, 0x57, 0x03, 0xFF, 0x7B, 0xD6}};

inline constexpr CHAR16 kSetupName[] = u"Setup";
inline constexpr CHAR16 kCpuSetupName[] = u"CpuSetup";
inline constexpr CHAR16 kSaSetupName[] = u"SaSetup";
inline constexpr CHAR16 kSinitSvnSetupName[] = u"SinitSvnSetup";
inline constexpr CHAR16 kTbtHRStatusVarName[] = u"TbtHRStatusVar";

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
