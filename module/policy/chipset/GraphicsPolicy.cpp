#include "module/core/ConfigBlocks.h"
#include "module/core/ModuleFile.h"
#include "module/core/PolicyPpis.h"
#include "module/core/Services.h"
#include "module/core/SetupVariables.h"
#include "module/policy/chipset/Chipset.h"
#include "pi/BaseMem.h"
#include "pi/FirmwareVolume.h"
#include "pi/Guids.h"

namespace {

constexpr BitField kSectionSize{0, 24};
constexpr UINT32 kSectionSizeLarge = 0xFFFFFF;  // the real size follows in the next word

// The header of the section whose data start at `section_data`, found by walking the file's
// top-level sections (4-byte aligned from the data start) inside the file's data. Gives the
// length of that section's data; false when no section on the walk has its data there, or a
// section on the way states a size below its header or past the file.
bool SectionDataLength(const UINT8* buffer, UINT32 buffer_size, const UINT8* section_data,
                       UINT32* length) {
  UINT32 offset = 0;
  while (buffer_size - offset >= sizeof(EFI_COMMON_SECTION_HEADER)) {
    const UINT8* section = buffer + offset;
    const UINT32 room = buffer_size - offset;
    UINT32 size = kSectionSize.Get(ImageU32(section, 0));
    UINT32 header_size = sizeof(EFI_COMMON_SECTION_HEADER);
    if (size == kSectionSizeLarge) {
      header_size = sizeof(EFI_COMMON_SECTION_HEADER2);
      if (room < header_size) return false;
      size = ImageU32(section, offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
    }
    // A size below its own header would give a length wrapped to nearly 4 GiB.
    if (size < header_size || size > room) return false;
    if (section + header_size == section_data) {
      *length = size - header_size;
      return true;
    }
    const UINT32 next = offset + size;         // at most buffer_size
    if (buffer_size - next < 3) return false;  // no room for a further section
    offset = (next + 3u) & ~3u;                // still at most buffer_size
  }
  return false;
}

}  // namespace

// The module's volume is the one that holds the module's own file: the firmware-volume PPI's
// FindFileByName, asked to search every volume, says which volume it found the file in.
EFI_STATUS GetGraphicsFileData(const EFI_GUID* file_name, void** data, UINT32* length) {
  EFI_PEI_FIRMWARE_VOLUME_PPI* fv = nullptr;
  if (EFI_ERROR(LocatePpi(&gEfiFirmwareFileSystem2Guid, nullptr, reinterpret_cast<void**>(&fv))) ||
      fv == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_PEI_FV_HANDLE volume = nullptr;
  EFI_PEI_FILE_HANDLE module_file = nullptr;
  if (EFI_ERROR(fv->FindFileByName(&ModuleFileGuid, &volume, &module_file)) || volume == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_PEI_FILE_HANDLE file = nullptr;
  if (EFI_ERROR(fv->FindFileByName(file_name, &volume, &file)) || file == nullptr)
    return EFI_NOT_FOUND;
  void* raw_section = nullptr;
  if (EFI_ERROR(fv->FindSectionByType(fv, EFI_SECTION_RAW, file, &raw_section)) ||
      raw_section == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_FV_FILE_INFO info;
  ZeroMem(&info, sizeof(info));
  // A failed GetFileInfo leaves no buffer to read.
  if (EFI_ERROR(fv->GetFileInfo(fv, file, &info)) || info.Buffer == nullptr) return EFI_NOT_FOUND;

  // The data and their length are those of the raw section found, read from its own header
  // inside the file's data.
  UINT32 size = 0;
  if (!SectionDataLength(static_cast<const UINT8*>(info.Buffer), info.BufferSize,
                         static_cast<const UINT8*>(raw_section), &size)) {
    return EFI_NOT_FOUND;
  }
  *data = raw_section;
  *length = size;
  return EFI_SUCCESS;
}

EFI_STATUS UpdateSaGraphicsPolicy(void* silicon_policy_ppi) {
  void* block = nullptr;
  if (EFI_ERROR(GetConfigBlock(silicon_policy_ppi, kGraphicsConfigBlockId, &block)))
    return EFI_SUCCESS;
  SaSetupImage setup;
  if (EFI_ERROR(ReadSetupVariable(kSaSetupName, &SaSetupVariableGuid, sizeof(setup), &setup))) {
    return EFI_SUCCESS;
  }
  auto* graphics = static_cast<GraphicsConfig*>(block);
  kPeiGraphicsEnable.Store(&graphics->GraphicsConfigFlags,
                           ImageU8(setup.Bytes, kSaSetupPeiGraphicsEnableOffset) & 1u);
  graphics->GraphicsBaseAddress = kGraphicsBaseAddressValue;
  if (kPeiGraphicsEnable.Get(graphics->GraphicsConfigFlags) == 0) return EFI_SUCCESS;

  void* data = nullptr;
  UINT32 length = 0;
  if (!EFI_ERROR(GetGraphicsFileData(&GraphicsFile1Guid, &data, &length))) {
    graphics->GraphicsFile1Data = static_cast<UINT32>(reinterpret_cast<UINTN>(data));
  }
  if (!EFI_ERROR(GetGraphicsFileData(&GraphicsFile2Guid, &data, &length))) {
    graphics->GraphicsFile2Data = static_cast<UINT32>(reinterpret_cast<UINTN>(data));
    graphics->GraphicsFile2Size = length;
  }
  return EFI_SUCCESS;
}
