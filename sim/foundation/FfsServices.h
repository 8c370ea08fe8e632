// The firmware-file services over the simulated flash: the volume and file search of the
// services table (FfsFindNextVolume, FfsFindNextFile, FfsFindSectionData) and the members of the
// firmware-volume PPI (FindFileByName, GetFileInfo, FindSectionByType).
#pragma once
#include <cstddef>
#include <cstdint>

#include "pi/FirmwareVolume.h"
#include "pi/PeiServices.h"
#include "sim/foundation/CallLog.h"
#include "sim/foundation/FlashRegion.h"

namespace sim {

class FfsServices {
 public:
  FfsServices(CallLog& log, const FlashRegion& flash) : log_(log), flash_(flash) {}

  EFI_STATUS FfsFindNextVolume(UINTN instance, EFI_PEI_FV_HANDLE* volume);
  EFI_STATUS FfsFindNextFile(UINT8 type, EFI_PEI_FV_HANDLE volume, EFI_PEI_FILE_HANDLE* file);
  EFI_STATUS FindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume,
                            EFI_PEI_FILE_HANDLE* file);
  EFI_STATUS GetFileInfo(EFI_PEI_FILE_HANDLE file, EFI_FV_FILE_INFO* info);
  EFI_STATUS FindSectionByType(UINT8 type, EFI_PEI_FILE_HANDLE file, void** data);

 private:
  CallLog& log_;
  const FlashRegion& flash_;
  // The file FfsFindNextFile last gave, and where its volume's walk goes on after it: the next
  // call with that file as the previous one resumes there.
  struct FileCursor {
    const uint8_t* volume = nullptr;  // host bytes of the volume
    const void* file = nullptr;
    size_t resume = 0;
  };
  FileCursor last_file_;
};

}  // namespace sim
