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
  // Only establishes that the file carries a raw section; its data are read from the first one.
  void* raw_section = nullptr;
  if (EFI_ERROR(fv->FindSectionByType(fv, EFI_SECTION_RAW, file, &raw_section)))
    return EFI_NOT_FOUND;
  EFI_FV_FILE_INFO info;
  ZeroMem(&info, sizeof(info));
  // A failed GetFileInfo leaves no buffer to read.
  if (EFI_ERROR(fv->GetFileInfo(fv, file, &info)) || info.Buffer == nullptr) return EFI_NOT_FOUND;

  const UINT8* section = static_cast<const UINT8*>(info.Buffer);
  UINT32 size = kSectionSize.Get(ImageU32(section, 0));
  UINT32 header_size = sizeof(EFI_COMMON_SECTION_HEADER);
  if (size == kSectionSizeLarge) {
    size = ImageU32(section, offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
    header_size = sizeof(EFI_COMMON_SECTION_HEADER2);
  }
  // A size below its own header would give a length wrapped to nearly 4 GiB: no data.
  if (size < header_size) return EFI_NOT_FOUND;
  *data = const_cast<UINT8*>(section + header_size);
  *length = size - header_size;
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
