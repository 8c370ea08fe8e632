/*
 * Builds a firmware volume of filler files followed by the module's own file, and adds it to the
 * simulated flash at a fixed base. Install does this from the configured values and records where
 * the file's header landed. Report prints that address, which stays empty when the volume or the
 * file is left out.
 */
#include "sim/components/FlashModuleFile.h"

#include <string>
#include <vector>

#include "regs/PlatformNames.h"
#include "sim/foundation/FvImage.h"
#include "sim/scenario/Placement.h"
#include "sim/scenario/Records.h"

namespace sim {

void FlashModuleFileComponent::Configure(ConfigSection& root) {
  ConfigSection f = root.Child("flash_module_file");
  volume_ = f.Bool("volume", volume_);
  present_ = f.Bool("present", present_);
  data_size_ = static_cast<uint32_t>(f.Number("data_size", data_size_, 0x100000));
  raw_files_before_ = static_cast<uint32_t>(f.Number("raw_files_before", raw_files_before_, 64));
}

void FlashModuleFileComponent::Describe(Json& root) const {
  root["flash_module_file"] = {{"volume", volume_},
                               {"present", present_},
                               {"data_size", Hex(data_size_)},
                               {"raw_files_before", raw_files_before_}};
}

void FlashModuleFileComponent::Install(World& world) {
  world.NameGuid(regs::FlashModuleFileGuid, "FlashModuleFile");
  if (!volume_) return;
  FvLayout layout;
  for (uint32_t i = 0; i < raw_files_before_; ++i) {
    FfsFileLayout other;
    // Other raw files of the volume: names that differ from the module's in the last byte.
    other.name = regs::FlashModuleFileGuid;
    // The limit of 64 files keeps i at 63 or less, so this byte runs from 0x80 to 0xBF without
    // wrapping and the filler names stay distinct.
    other.name.Data4[7] = static_cast<UINT8>(0x80 + i);
    other.raw_data.assign(0x20, static_cast<uint8_t>(i));
    other.use_raw_data = true;
    layout.files.push_back(other);
  }
  // Added last, so a search through the volume has to step over the filler files first.
  if (present_) {
    FfsFileLayout module;
    module.name = regs::FlashModuleFileGuid;
    module.raw_data.resize(data_size_);
    // Each byte holds the low 8 bits of its offset, e.g. 0x23 at offset 0x123, so the pattern
    // repeats every 256 bytes.
    for (uint32_t i = 0; i < data_size_; ++i) module.raw_data[i] = static_cast<uint8_t>(i);
    module.use_raw_data = true;
    layout.files.push_back(module);
  }
  const std::vector<uint8_t> image = BuildFirmwareVolume(layout);
  CheckVolumePlacement(world.bus(), "flash_module_file", regs::kFlashModuleVolumeBase,
                       image.size());
  FlashVolume* volume = world.foundation().AddVolume(regs::kFlashModuleVolumeBase, image, false);
  if (volume == nullptr) {
    throw ScenarioError("flash_module_file: the volume does not fit in the simulated flash");
  }
  // Searches the volume's copy in flash rather than image, because PhysicalAddress needs a pointer
  // into simulated memory. Without the file the search gives null and file_address_ stays empty.
  FvReader reader(volume->host, volume->size);
  if (const EFI_FFS_FILE_HEADER* file = reader.FindFileByName(regs::FlashModuleFileGuid)) {
    file_address_ = world.foundation().PhysicalAddress(file);
  }
}

void FlashModuleFileComponent::Report(const World& /*world*/, Json& report) const {
  Json f = {{"volume", volume_ ? Json(Hex(regs::kFlashModuleVolumeBase, 8)) : Json(nullptr)},
            {"file_header", file_address_ ? Json(Hex(*file_address_, 8)) : Json(nullptr)}};
  report["flash_module_file"] = f;
}

}  // namespace sim
