// Scenario keys: "graphics_files".
// The two graphics data files in the module's volume, each a raw first section in the ordinary
// (4-byte header) or large (8-byte header) form, present or absent.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "pi/PiTypes.h"
#include "sim/scenario/World.h"

namespace sim {

struct GraphicsFileLayout {
  const char* key;  // scenario key and report name
  EFI_GUID guid;
  bool present = true;
  bool large = false;
  uint32_t size = 0;  // data bytes of the first section
  uint8_t seed = 0;   // data byte i is seed + 7 * i (mod 256)
  uint8_t first_section_type = 0x19;
  std::optional<uint32_t> size_field;  // written over the first section's size as built
};

class GraphicsFilesComponent : public Component {
 public:
  GraphicsFilesComponent();
  const char* Name() const override { return "graphics-files"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Install(World& world) override;

  const GraphicsFileLayout& file(int index) const { return files_[index]; }
  // The data bytes a file carries.
  static std::vector<uint8_t> Contents(const GraphicsFileLayout& file);

 private:
  GraphicsFileLayout files_[2];
};

}  // namespace sim
