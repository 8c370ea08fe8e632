// Scenario keys: "module_volume".
// The firmware volume that holds the running module. Components add FFS files to it in Build();
// the volume is built and placed in flash when the Foundation exists (Install), so every file
// added by then is in it.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/foundation/FvImage.h"
#include "sim/scenario/World.h"

namespace sim {

// Physical base of the module's volume: the 2 MiB below the top of the 4 GiB space, where the
// boot firmware volume of this board is mapped.
inline constexpr uint32_t kModuleVolumeBase = 0xFFE00000;

// Collects the files of one volume and builds the image.
class VolumeBuilder {
 public:
  // Edits the finished image at the offset of the file's data (its first section), for layouts
  // the builder does not produce, such as a corrupt section size.
  using Patch = std::function<void(std::vector<uint8_t>& image, size_t data_offset)>;
  // Files are laid out in the order they were added.
  void AddFile(FfsFileLayout file, Patch patch = nullptr);
  const std::vector<FfsFileLayout>& files() const { return files_; }
  std::vector<uint8_t> Build() const;

 private:
  std::vector<FfsFileLayout> files_;
  std::vector<Patch> patches_;  // one per file, may be empty
};

class ModuleVolumeComponent : public Component {
 public:
  const char* Name() const override { return "module-volume"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;

  VolumeBuilder& builder() { return builder_; }
  uint32_t base() const { return base_; }
  // The volume in flash once installed, else null.
  const FlashVolume* Volume(const World& world) const;

 private:
  uint32_t base_ = kModuleVolumeBase;
  bool module_file_ = true;
  VolumeBuilder builder_;
};

}  // namespace sim
