// The PEI services table (IA-32 layout) and the PPI and notify descriptors.
#pragma once
#include <stddef.h>

#include "pi/PiTypes.h"

// Fixes, byte for byte, the table of function pointers through which a PEI module calls the
// Foundation, and the descriptor records it hands over. A caller takes the table from
// GetPeiServicesTablePointer and passes that same double pointer back as the first argument of
// each service. Packing and 4-byte pointers settle the offsets, and the assertions at the end stop
// the build if a checked one moves.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

using EFI_PEI_FV_HANDLE = void*;
using EFI_PEI_FILE_HANDLE = void*;
using EFI_PHYSICAL_ADDRESS = UINT64;

using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** services,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* descriptor,
                                                        void* ppi);

#pragma pack(push, 1)
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// PPI descriptor flags.
inline constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
inline constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// Set on the last entry of a descriptor array. The array carries no count, so without this flag a
// walk would run past its end.
inline constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

struct EFI_PEI_PPI_DESCRIPTOR {
  UINT32 Flags;
  EFI_GUID* Guid;
  void* Ppi;
};

// Same 12-byte shape as the PPI descriptor, with a function in the last word instead of an
// interface, so Flags is what tells the two kinds apart.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINT32 Flags;
  EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

using EFI_PEI_SERVICE_SLOT = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES**, ...);

// The order of the members is the binary interface: a slot is found by offset alone. After the
// 24-byte header each pointer takes 4 bytes, so LocatePpi, the third, sits at 24 + 2 * 4 = 0x20.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* InstallPpi)(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR*);
  EFI_STATUS(EFIAPI* ReInstallPpi)(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                                   const EFI_PEI_PPI_DESCRIPTOR* new_ppi);
  // instance counts from 0 among the PPIs installed under the same GUID.
  EFI_STATUS(EFIAPI* LocatePpi)(const EFI_PEI_SERVICES**, const EFI_GUID* guid, UINTN instance,
                                EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi);
  EFI_STATUS(EFIAPI* NotifyPpi)(const EFI_PEI_SERVICES**, const EFI_PEI_NOTIFY_DESCRIPTOR*);
  EFI_STATUS(EFIAPI* GetBootMode)(const EFI_PEI_SERVICES**, UINT32* boot_mode);
  EFI_STATUS(EFIAPI* SetBootMode)(const EFI_PEI_SERVICES**, UINT32 boot_mode);
  EFI_STATUS(EFIAPI* GetHobList)(const EFI_PEI_SERVICES**, void** hob_list);
  // length covers the HOB's own header as well as its data, and its 16 bits bound the size of one
  // HOB.
  EFI_STATUS(EFIAPI* CreateHob)(const EFI_PEI_SERVICES**, UINT16 type, UINT16 length, void** hob);
  EFI_STATUS(EFIAPI* FfsFindNextVolume)(const EFI_PEI_SERVICES**, UINTN instance,
                                        EFI_PEI_FV_HANDLE* volume);
  // file is both input and output: a null handle starts the search, and the handle returned
  // continues it on the next call.
  EFI_STATUS(EFIAPI* FfsFindNextFile)(const EFI_PEI_SERVICES**, UINT8 file_type,
                                      EFI_PEI_FV_HANDLE volume, EFI_PEI_FILE_HANDLE* file);
  EFI_STATUS(EFIAPI* FfsFindSectionData)(const EFI_PEI_SERVICES**, UINT8 section_type,
                                         EFI_PEI_FILE_HANDLE file, void** section_data);
  EFI_STATUS(EFIAPI* InstallPeiMemory)(const EFI_PEI_SERVICES**, UINT64 start, UINT64 length);
  // pages counts 4 KiB units, so 3 asks for 0x3000 bytes.
  EFI_STATUS(EFIAPI* AllocatePages)(const EFI_PEI_SERVICES**, UINT32 memory_type, UINTN pages,
                                    UINT64* memory);
  EFI_STATUS(EFIAPI* AllocatePool)(const EFI_PEI_SERVICES**, UINTN size, void** buffer);
  // Services the module does not use; present so the table has its full shape.
  EFI_PEI_SERVICE_SLOT CopyMem;
  EFI_PEI_SERVICE_SLOT SetMem;
  EFI_PEI_SERVICE_SLOT ReportStatusCode;
  EFI_PEI_SERVICE_SLOT ResetSystem;
  // This and PciCfg are pointers to data, not functions, but they still fill one 4-byte slot each,
  // which keeps FfsFindFileByName at 0x68.
  void* CpuIo;
  void* PciCfg;
  EFI_PEI_SERVICE_SLOT FfsFindFileByName;
  EFI_PEI_SERVICE_SLOT FfsGetFileInfo;
  EFI_PEI_SERVICE_SLOT FfsGetVolumeInfo;
  EFI_PEI_SERVICE_SLOT RegisterForShadow;
  EFI_PEI_SERVICE_SLOT FindSectionData3;
  EFI_PEI_SERVICE_SLOT FfsGetFileInfo2;
  EFI_PEI_SERVICE_SLOT ResetSystem2;
  EFI_PEI_SERVICE_SLOT FreePages;
};
#pragma pack(pop)

inline constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ull;

static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 0x1C);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x28);
static_assert(offsetof(EFI_PEI_SERVICES, SetBootMode) == 0x2C);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 0x38);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextFile) == 0x3C);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindSectionData) == 0x40);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPeiMemory) == 0x44);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 0x48);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C);
static_assert(offsetof(EFI_PEI_SERVICES, CopyMem) == 0x50);
// Together with the CopyMem check this pins the slots in between: dropping or adding one would
// move FreePages off 0x84.
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 0x84);
// 24 header bytes plus 28 pointers of 4 bytes: 24 + 112 = 136 = 0x88.
static_assert(sizeof(EFI_PEI_SERVICES) == 0x88);

// The services pointer the Foundation keeps in the 32-bit word just below the IDT base.
const EFI_PEI_SERVICES** GetPeiServicesTablePointer();
