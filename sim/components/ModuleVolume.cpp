/*
 * Collects FFS files for the firmware volume that holds the module, builds the image, places it in
 * simulated flash and reports what lies in it. In Build the component queues the module's own
 * file, and other components can add theirs through builder(). Install then assembles everything,
 * so a file added later is not included. Report reads the volume back from flash instead of
 * relying on the queued layouts.
 */
#include "sim/components/ModuleVolume.h"

#include <stdexcept>

#include "regs/PlatformNames.h"
#include "sim/engine/EngineCache.h"
#include "sim/engine/ModuleFirmware.h"
#include "sim/foundation/Guid.h"
#include "sim/foundation/PeImage.h"
#include "sim/scenario/Placement.h"

namespace sim {

void VolumeBuilder::AddFile(FfsFileLayout file, Patch patch) {
  files_.push_back(std::move(file));
  // An empty patch is stored too, so that both vectors stay the same length and index i means the
  // same file in each.
  patches_.push_back(std::move(patch));
}

std::vector<uint8_t> VolumeBuilder::Build() const {
  FvLayout layout;
  layout.files = files_;
  std::vector<uint8_t> image = BuildFirmwareVolume(layout);
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!patches_[i]) continue;
    // The reader is set up anew for each patch, because an earlier patch may have changed the
    // image or its storage.
    FvReader reader(image.data(), image.size());
    const EFI_FFS_FILE_HEADER* file = reader.FindFileByName(files_[i].name);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (file == nullptr || !reader.GetFileData(file, &data, &size)) {
      throw std::logic_error("volume builder: a patched file is not in the built volume");
    }
    // The patch gets an offset from the start of the image, not a pointer, so it can address the
    // vector directly.
    patches_[i](image, static_cast<size_t>(data - image.data()));
  }
  return image;
}

void ModuleVolumeComponent::Configure(ConfigSection& root) {
  ConfigSection v = root.Child("module_volume");
  base_ = static_cast<uint32_t>(v.Number("base", base_));
  if (base_ % 0x1000 != 0) v.Fail("base", "must be a multiple of 0x1000");
  // A volume's handle is its physical address: 0 would be a null handle.
  if (base_ == 0) v.Fail("base", "0 cannot be a volume handle (the module would find no volume)");
  module_file_ = v.Bool("module_file", module_file_);
}

void ModuleVolumeComponent::Describe(Json& root) const {
  root["module_volume"] = {{"base", Hex(base_, 8)}, {"module_file", module_file_}};
}

void ModuleVolumeComponent::Build(World& world) {
  // Leaving the module's file out does not drop the volume: Install still builds it from whatever
  // other files were added.
  if (!module_file_) return;
  // The real file: the TE image the firmware build linked, its dependency expression and name;
  // or the image this program was given in its place.
  FfsFileLayout module;
  module.name = regs::ModuleFileGuid;
  const ModuleImage* given = world.engines().image();
  const std::span<const uint8_t> file =
      given != nullptr ? std::span<const uint8_t>(given->ffs) : ModuleFfsFile();
  module.prebuilt.assign(file.begin(), file.end());
  builder_.AddFile(std::move(module));
}

void ModuleVolumeComponent::Install(World& world) {
  world.NameGuid(regs::ModuleFileGuid, "ModuleFile");
  const std::vector<uint8_t> bytes = builder_.Build();
  // The sum is done in 64 bits. Base 0xFFE00000 with 0x200000 bytes gives exactly 0x100000000,
  // which is allowed; in 32 bits it would wrap to 0 and hide an overrun.
  if (uint64_t{base_} + bytes.size() > 0x100000000ull) {
    throw ScenarioError("module_volume.base: " + Hex(base_, 8) + " + " + Hex(bytes.size()) +
                        " bytes of the volume runs past 4 GB");
  }
  // The placement is checked before AddVolume, so a conflict is reported against the base key.
  CheckVolumePlacement(world.bus(), "module_volume.base", base_, bytes.size());
  if (world.foundation().AddVolume(base_, bytes, /*module_volume=*/true) == nullptr) {
    throw ScenarioError("module_volume: the volume does not fit in the simulated flash");
  }
}

const FlashVolume* ModuleVolumeComponent::Volume(const World& world) const {
  for (const FlashVolume& v : world.foundation().volumes()) {
    // Both the flag and the base must match, so other volumes in flash are passed over.
    if (v.module_volume && v.physical_base == base_) return &v;
  }
  return nullptr;
}

void ModuleVolumeComponent::Report(const World& world, Json& report) const {
  const FlashVolume* v = Volume(world);
  // With no installed volume the report has no "module_volume" entry at all.
  if (v == nullptr) return;
  FvReader reader(v->host, v->size);
  const Foundation& foundation = world.foundation();
  Json files = Json::array();
  for (const EFI_FFS_FILE_HEADER* f : reader.Files()) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    (void)reader.GetFileData(f, &data, &size);
    Json file = {
        {"guid", GuidToString(f->Name)},
        {"name", world.GuidName(f->Name)},
        {"type", Hex(f->Type, 2)},
        {"address", Hex(foundation.PhysicalAddress(f), 8)},
        {"size", Hex(static_cast<uint32_t>(data - reinterpret_cast<const uint8_t*>(f)) + size)}};
    // The executable image a Foundation would run: where it lies and where it enters.
    uint8_t type = 0;
    uint32_t image_size = 0;
    const uint8_t* image = FindPeimImage(reader, f, &type, &image_size);
    ImageInfo info;
    // Data-only files have no executable image, and an image that cannot be parsed is treated
    // alike: the entry is still listed, without the image fields.
    if (image != nullptr && ParseSectionImage(image, image_size, type, &info, nullptr)) {
      file["image"] = type == EFI_SECTION_TE ? "TE" : "PE32";
      file["image_address"] = Hex(foundation.PhysicalAddress(image), 8);
      file["image_size"] = Hex(image_size);
      file["image_base"] = Hex(info.image_base, 8);
      // The entry point is stored relative to the image base, so the two are added to give an
      // address.
      file["entry_point"] = Hex(info.image_base + info.entry_rva, 8);
    }
    files.push_back(file);
  }
  report["module_volume"] = {
      {"base", Hex(v->physical_base, 8)}, {"size", Hex(v->size)}, {"files", files}};
}

}  // namespace sim
