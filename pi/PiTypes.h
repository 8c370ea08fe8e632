// Base types of the PI layer, IA-32: UINTN and pointers are 4 bytes.
#pragma once

using UINT8 = unsigned char;
using UINT16 = unsigned short;
using UINT32 = unsigned int;
using UINT64 = unsigned long long;
using INT8 = signed char;
using INT16 = short;
using INT32 = int;
using INT64 = long long;
using UINTN = unsigned int;
using BOOLEAN = unsigned char;
using CHAR16 = char16_t;
using EFI_STATUS = UINT32;

// The packed service tables embed raw pointers at fixed 4-byte steps, so a 64-bit build would
// shift their slots; it stops here instead.
static_assert(sizeof(void*) == 4, "the module and its world are built for IA-32 (-m32)");
static_assert(sizeof(UINTN) == sizeof(void*));
static_assert(sizeof(UINT64) == 8 && sizeof(UINT32) == 4 && sizeof(UINT16) == 2);

// IA-32 UEFI calling convention: the ordinary cdecl one.
#define EFIAPI __attribute__((cdecl))

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
// Error codes carry bit 31, the top bit of a 32-bit status, over a small number: error 1 becomes
// 0x80000001.
inline constexpr EFI_STATUS EFI_LOAD_ERROR = 0x80000001;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x80000005;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = 0x80000007;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009;
inline constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000E;
inline constexpr EFI_STATUS EFI_TIMEOUT = 0x80000012;

// Looks at bit 31 alone: 0x8000000E is an error, while 0 and a nonzero warning such as 1 are not.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & 0x80000000u) != 0; }

#pragma pack(push, 1)
// The first three fields are little-endian in memory and Data4 keeps its written order, so Data1
// 0x3754C43F is stored as 3F C4 54 37.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
#pragma pack(pop)
static_assert(sizeof(EFI_GUID) == 16);

// Compares all 16 bytes.
bool CompareGuid(const EFI_GUID* a, const EFI_GUID* b);

// Boot modes.
inline constexpr UINT32 BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr UINT32 BOOT_ON_S4_RESUME = 0x05;
inline constexpr UINT32 BOOT_ON_S3_RESUME = 0x11;
