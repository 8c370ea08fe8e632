// Firmware volume, FFS file and section layouts, and the firmware-volume PPI.
#pragma once
#include <stddef.h>

#include "pi/PeiServices.h"

#pragma pack(push, 1)
// One run of equally sized blocks, covering NumBlocks * Length bytes. A volume's map is a list of
// such runs closed by an entry with both fields zero.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;  // "_FVH"
  UINT32 Attributes;
  // Covers the whole block map, so use it, not sizeof, to find the header's end: one run plus the
  // closing entry gives 0x38 + 2 * 8 = 0x48, while sizeof is 0x40.
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words of the header, HeaderLength bytes in all, sum to zero.
  UINT16 Checksum;
  // Counted from the start of the volume; 0 means there is no extended header.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved;
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum;
  // Holds FFS_FIXED_CHECKSUM unless Attributes has FFS_ATTRIB_CHECKSUM, in which case it is a
  // checksum of the file's data.
  UINT8 FileChecksum;
  UINT8 Type;
  UINT8 Attributes;
  // Counts the header as well as the data; decode it with ReadSize24.
  UINT8 Size[3];
  UINT8 State;
};

// Used when Attributes has FFS_ATTRIB_LARGE_FILE. ExtendedSize then replaces the 24-bit Size, and
// the contents start at byte 32 instead of 24.
struct EFI_FFS_FILE_HEADER2 {
  EFI_FFS_FILE_HEADER Header;
  UINT64 ExtendedSize;
};

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  UINT8 Type;
};

// Applies when the 24-bit Size reads 0xFFFFFF; the section's data then starts at byte 8 instead of
// 4.
struct EFI_COMMON_SECTION_HEADER2 {
  EFI_COMMON_SECTION_HEADER Header;
  UINT32 ExtendedSize;
};

struct EFI_FV_FILE_INFO {
  EFI_GUID FileName;
  UINT8 FileType;
  UINT8 Reserved[3];
  UINT32 FileAttributes;
  void* Buffer;
  UINT32 BufferSize;
};
#pragma pack(pop)

static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 0x12);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 0x14);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 0x17);
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(sizeof(EFI_FV_FILE_INFO) == 32);
static_assert(offsetof(EFI_FV_FILE_INFO, FileType) == 16);
static_assert(offsetof(EFI_FV_FILE_INFO, FileAttributes) == 20);
static_assert(offsetof(EFI_FV_FILE_INFO, Buffer) == 24);
static_assert(offsetof(EFI_FV_FILE_INFO, BufferSize) == 28);

// Stored little-endian, the bytes in memory are 5F 46 56 48, which spell the text.
inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
// When set, erased flash reads as ones, and the file State bits are stored inverted.
inline constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;

inline constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr UINT8 EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr UINT8 EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr UINT8 EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;

inline constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;
inline constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// State bits are set one after another as a file is written, and the highest one set gives its
// state. A complete file has 0x01 | 0x02 | 0x04 = 0x07, stored as 0xF8 under erase polarity 1.
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

inline constexpr UINT8 EFI_SECTION_PE32 = 0x10;
inline constexpr UINT8 EFI_SECTION_TE = 0x12;
inline constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr UINT8 EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr UINT8 EFI_SECTION_RAW = 0x19;
inline constexpr UINT8 EFI_SECTION_PEI_DEPEX = 0x1B;

// Firmware-volume PPI: the slots the module uses (2, 3 and 5), the others present for shape.
struct EFI_PEI_FIRMWARE_VOLUME_PPI;
#pragma pack(push, 1)
// Slot order is the binary interface. The asserts below count four bytes per pointer, so slots 2,
// 3 and 5 land at 8, 12 and 20 only in a 32-bit build.
struct EFI_PEI_FIRMWARE_VOLUME_PPI {
  EFI_STATUS(EFIAPI* ProcessVolume)(const EFI_PEI_FIRMWARE_VOLUME_PPI*, void*, UINTN,
                                    EFI_PEI_FV_HANDLE*);
  EFI_STATUS(EFIAPI* FindFileByType)(const EFI_PEI_FIRMWARE_VOLUME_PPI*, UINT8, EFI_PEI_FV_HANDLE,
                                     EFI_PEI_FILE_HANDLE*);
  // Takes no PPI pointer as first argument, unlike the other slots; passing one would shift every
  // argument.
  EFI_STATUS(EFIAPI* FindFileByName)(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume,
                                     EFI_PEI_FILE_HANDLE* file);
  EFI_STATUS(EFIAPI* GetFileInfo)(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FILE_HANDLE file,
                                  EFI_FV_FILE_INFO* info);
  EFI_STATUS(EFIAPI* GetVolumeInfo)(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FV_HANDLE, void*);
  EFI_STATUS(EFIAPI* FindSectionByType)(const EFI_PEI_FIRMWARE_VOLUME_PPI*, UINT8 section_type,
                                        EFI_PEI_FILE_HANDLE file, void** section_data);
};
#pragma pack(pop)
static_assert(offsetof(EFI_PEI_FIRMWARE_VOLUME_PPI, FindFileByName) == 8);
static_assert(offsetof(EFI_PEI_FIRMWARE_VOLUME_PPI, GetFileInfo) == 12);
static_assert(offsetof(EFI_PEI_FIRMWARE_VOLUME_PPI, FindSectionByType) == 20);

// 24-bit size fields, little-endian.
constexpr UINT32 ReadSize24(const UINT8 size[3]) {
  // Each byte is widened before shifting. Bytes 34 12 01 give 0x34 | 0x1200 | 0x10000 = 0x11234.
  return static_cast<UINT32>(size[0]) | (static_cast<UINT32>(size[1]) << 8) |
         (static_cast<UINT32>(size[2]) << 16);
}
