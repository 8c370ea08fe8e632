/*
 * Adds up to two generated data files to the module's firmware volume, with adjustable size,
 * section form and type. Configure adjusts the two built-in layouts, and Build turns each present
 * one into an FFS file queued on the volume's builder. An optional false section size cannot be
 * expressed in the layout, so it travels as a patch that the builder runs on the finished image.
 */
#include "sim/components/GraphicsFiles.h"

#include <cstring>

#include "regs/PlatformNames.h"
#include "sim/components/ModuleVolume.h"

namespace sim {

GraphicsFilesComponent::GraphicsFilesComponent() {
  files_[0] = GraphicsFileLayout{
      "GraphicsFile1", regs::GraphicsFile1Guid, true, false, 0x1000, 0x11, EFI_SECTION_RAW, {}};
  files_[1] = GraphicsFileLayout{
      "GraphicsFile2", regs::GraphicsFile2Guid, true, true, 0x800, 0x22, EFI_SECTION_RAW, {}};
}

std::vector<uint8_t> GraphicsFilesComponent::Contents(const GraphicsFileLayout& file) {
  std::vector<uint8_t> data(file.size);
  // The pattern wraps at 256: with seed 0x22, byte 31 is 0xFB and byte 32 is 34 + 224 = 258,
  // stored as 0x02. A reader can thus check the bytes from size and seed alone.
  for (uint32_t i = 0; i < file.size; ++i) data[i] = static_cast<uint8_t>(file.seed + 7 * i);
  return data;
}

void GraphicsFilesComponent::Configure(ConfigSection& root) {
  ConfigSection all = root.Child("graphics_files");
  for (GraphicsFileLayout& f : files_) {
    ConfigSection s = all.Child(f.key);
    f.present = s.Bool("present", f.present);
    f.large =
        s.Choice("section_form", {"ordinary", "large"}, f.large ? "large" : "ordinary") == "large";
    f.size = static_cast<uint32_t>(s.Number("size", f.size, 0x100000));
    f.first_section_type =
        static_cast<uint8_t>(s.Number("first_section_type", f.first_section_type, 0xFF));
    // The section form must be read first, because it sets the limit here: 24 bits for an ordinary
    // header, 32 for a large one.
    if (s.Has("section_size_field")) {
      f.size_field =
          static_cast<uint32_t>(s.Number("section_size_field", 0, f.large ? 0xFFFFFFFF : 0xFFFFFF));
    }
  }
}

void GraphicsFilesComponent::Describe(Json& root) const {
  Json all = Json::object();
  for (const GraphicsFileLayout& f : files_) {
    Json s = {{"present", f.present},
              {"section_form", f.large ? "large" : "ordinary"},
              {"size", Hex(f.size)},
              {"first_section_type", Hex(f.first_section_type, 2)}};
    if (f.size_field) s["section_size_field"] = Hex(*f.size_field);
    all[f.key] = s;
  }
  root["graphics_files"] = all;
}

void GraphicsFilesComponent::Build(World& world) {
  auto* volume = world.Get<ModuleVolumeComponent>();
  // Without a module volume there is nowhere to put the files, so they are skipped without an
  // error.
  if (volume == nullptr) return;
  for (const GraphicsFileLayout& f : files_) {
    if (!f.present) continue;
    FfsFileLayout file;
    file.name = f.guid;
    file.type = EFI_FV_FILETYPE_FREEFORM;
    file.sections = {FfsSectionLayout{f.first_section_type, Contents(f), f.large}};
    VolumeBuilder::Patch patch;
    if (f.size_field) {
      const uint32_t value = *f.size_field;
      const bool large = f.large;
      // The values are captured by copy because the patch runs later, when the volume is built and
      // these locals are gone.
      patch = [value, large](std::vector<uint8_t>& image, size_t data_offset) {
        if (large) {
          // A large section keeps its 32-bit size after the 4-byte common header, hence the offset
          // of 4.
          std::memcpy(image.data() + data_offset + 4, &value, 4);
        } else {
          // The ordinary size is three bytes, low byte first: 0x123456 is stored as 56 34 12. The
          // type byte that follows must stay intact, so a 4-byte copy would not do.
          image[data_offset] = static_cast<uint8_t>(value);
          image[data_offset + 1] = static_cast<uint8_t>(value >> 8);
          image[data_offset + 2] = static_cast<uint8_t>(value >> 16);
        }
      };
    }
    volume->builder().AddFile(std::move(file), std::move(patch));
  }
}

void GraphicsFilesComponent::Install(World& world) {
  // The names are registered even for files that are absent.
  world.NameGuid(regs::GraphicsFile1Guid, "GraphicsFile1");
  world.NameGuid(regs::GraphicsFile2Guid, "GraphicsFile2");
}

}  // namespace sim
