#include "sim/components/ModuleVolume.h"

#include <stdexcept>

#include "module/core/ModuleFile.h"
#include "sim/foundation/Guid.h"

namespace sim {
namespace {

// PEI dependency expression: TRUE, END.
const std::vector<uint8_t> kDepexTrue = {0x06, 0x08};
// The module runs as host code; its file carries a stand-in image with a DOS header signature.
std::vector<uint8_t> StandInImage() {
  std::vector<uint8_t> image(0x40, 0);
  image[0] = 'M';
  image[1] = 'Z';
  return image;
}

}  // namespace

void VolumeBuilder::AddFile(FfsFileSpec file, Patch patch) {
  files_.push_back(std::move(file));
  patches_.push_back(std::move(patch));
}

std::vector<uint8_t> VolumeBuilder::Build() const {
  FvSpec layout;
  layout.files = files_;
  std::vector<uint8_t> image = BuildFirmwareVolume(layout);
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!patches_[i]) continue;
    FvReader reader(image.data(), image.size());
    const EFI_FFS_FILE_HEADER* file = reader.FindFileByName(files_[i].name);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (file == nullptr || !reader.GetFileData(file, &data, &size)) {
      throw std::logic_error("volume builder: a patched file is not in the built volume");
    }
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

void ModuleVolumeComponent::Build(World& /*world*/) {
  if (!module_file_) return;
  FfsFileSpec module;
  module.name = ModuleFileGuid;
  module.type = EFI_FV_FILETYPE_PEIM;
  module.sections = {FfsSectionSpec{EFI_SECTION_PEI_DEPEX, kDepexTrue},
                     FfsSectionSpec{EFI_SECTION_PE32, StandInImage()}};
  builder_.AddFile(std::move(module));
}

void ModuleVolumeComponent::Install(World& world) {
  world.NameGuid(ModuleFileGuid, "ModuleFile");
  const std::vector<uint8_t> bytes = builder_.Build();
  if (uint64_t{base_} + bytes.size() > 0x100000000ull) {
    throw ScenarioError("module_volume.base: " + Hex(base_, 8) + " + " + Hex(bytes.size()) +
                        " bytes of the volume runs past 4 GB");
  }
  if (world.foundation().AddVolume(base_, bytes, /*module_volume=*/true) == nullptr) {
    throw ScenarioError("module_volume: the volume does not fit in the simulated flash");
  }
}

const FlashVolume* ModuleVolumeComponent::Volume(const World& world) const {
  for (const FlashVolume& v : world.foundation().volumes()) {
    if (v.module_volume && v.physical_base == base_) return &v;
  }
  return nullptr;
}

void ModuleVolumeComponent::Report(const World& world, Json& report) const {
  const FlashVolume* v = Volume(world);
  if (v == nullptr) return;
  FvReader reader(v->host, v->size);
  Json files = Json::array();
  for (const EFI_FFS_FILE_HEADER* f : reader.Files()) {
    files.push_back({{"guid", GuidToString(f->Name)},
                     {"name", world.GuidName(f->Name)},
                     {"type", Hex(f->Type, 2)},
                     {"address", Hex(world.foundation().PhysicalAddress(f), 8)}});
  }
  report["module_volume"] = {
      {"base", Hex(v->physical_base, 8)}, {"size", Hex(v->size)}, {"files", files}};
}

}  // namespace sim
