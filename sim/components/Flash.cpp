#include "sim/components/Flash.h"

#include <algorithm>
#include <cstring>

#include "sim/foundation/FvImage.h"
#include "sim/scenario/Placement.h"
#include "sim/scenario/ScenarioInput.h"

namespace sim {

namespace {

constexpr size_t kSignatureOffset = 0x28;  // of "_FVH" in the volume header
constexpr uint64_t kTopOfMemory = 0x100000000ull;

}  // namespace

std::vector<FoundVolume> FindFirmwareVolumes(const uint8_t* image, size_t size) {
  std::vector<FoundVolume> found;
  size_t offset = 0;
  // Headers are 8-byte aligned from the image start; each step moves forward, so the scan ends.
  while (size >= kSignatureOffset + 4 && offset <= size - (kSignatureOffset + 4)) {
    const uint8_t* signature = image + offset + kSignatureOffset;
    if (std::memcmp(signature, "_FVH", 4) == 0) {
      FvReader reader(image + offset, size - offset);
      if (reader.IsValid()) {
        found.push_back({offset, reader.VolumeLength()});
        const size_t next = offset + ((reader.VolumeLength() + 7) & ~size_t{7});
        if (next <= offset) break;
        offset = next;
        continue;
      }
    }
    offset += 8;
  }
  return found;
}

void FlashComponent::Configure(ConfigSection& root) {
  ConfigSection flash = root.Child("flash");
  const Json* list = flash.Raw("images");
  if (list == nullptr) return;
  if (!list->is_array()) flash.Fail("images", "expected a list of {\"file\": ..., \"base\": ...}");
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string path = flash.path() + ".images[" + std::to_string(i) + "]";
    // Each entry's keys are checked before its file is read.
    auto context = std::make_shared<ConfigContext>();
    context->base_dir = root.context()->base_dir;
    ConfigSection entry(&(*list)[i], path, context);
    Image image;
    image.file = entry.String("file", "");
    if (image.file.empty()) entry.Fail("file", "an image needs the name of its file");
    image.path = entry.Path("file");
    image.base_given = entry.Has("base");
    image.base = entry.Number("base", 0, 0xFFFFFFFF);
    entry.Finish();
    image.bytes = ReadBoundedFile(image.path, kMaxFlashImageSize, path + ".file");
    if (image.bytes.empty()) entry.Fail("file", "\"" + image.path + "\" is empty");
    if (image.base_given && image.base + image.bytes.size() > kTopOfMemory) {
      entry.Fail("base",
                 Hex(image.base, 8) + " + " + Hex(image.bytes.size()) + " bytes runs past 4 GB");
    }
    image.volumes = FindFirmwareVolumes(image.bytes.data(), image.bytes.size());
    if (image.volumes.empty()) {
      entry.Fail("file",
                 "\"" + image.path + "\" holds no firmware volume (no valid \"_FVH\" header)");
    }
    // Volumes whose files are all corrupt (or deleted) give the module nothing: an error rather
    // than a load that shows no file. Volumes of free space alone are loaded as they are.
    size_t live = 0;
    bool content = false;
    for (const FoundVolume& v : image.volumes) {
      FvReader reader(image.bytes.data() + v.offset, v.length);
      live += reader.Files().size();
      content = content || !reader.FilesAreaErased();
    }
    if (live == 0 && content) {
      entry.Fail("file", "\"" + image.path +
                             "\" holds firmware volumes but no valid file in them (every file "
                             "header is corrupt, or every file deleted)");
    }
    // A volume's handle is its physical address: 0 would be a null handle.
    if (image.base_given && image.base + image.volumes.front().offset == 0) {
      entry.Fail("base", "puts a volume at physical address 0, which cannot be a volume handle");
    }
    for (const Image& other : images_) {
      if (!image.base_given || !other.base_given) continue;  // placed, and checked, at Install
      if (image.base < other.base + other.bytes.size() &&
          other.base < image.base + image.bytes.size()) {
        entry.Fail("base", "overlaps the image \"" + other.file + "\" at " + Hex(other.base, 8));
      }
    }
    images_.push_back(std::move(image));
  }
}

void FlashComponent::Describe(Json& root) const {
  // Other components may own other keys of "flash"; only the images are this one's.
  Json images = Json::array();
  for (const Image& image : images_) {
    images.push_back({{"file", image.file}});
    if (image.base_given) images.back()["base"] = Hex(image.base, 8);
  }
  root["flash"]["images"] = images;
}

void FlashComponent::Install(World& world) {
  Foundation& f = world.foundation();
  for (Image& image : images_) {
    // An image without a base ends where the flash in use begins: at 4 GB, where the reset
    // vector is, or just below the lowest volume already there (the board's own volume).
    if (!image.base_given) {
      uint64_t top = kTopOfMemory;
      for (const FlashVolume& existing : f.volumes())
        top = std::min<uint64_t>(top, existing.physical_base);
      if (image.bytes.size() >= top) {
        throw ScenarioError("flash.images: \"" + image.file + "\" does not fit below " +
                            Hex(top, 8));
      }
      image.base = top - image.bytes.size();
    }
    for (const FoundVolume& v : image.volumes) {
      const uint32_t base = static_cast<uint32_t>(image.base + v.offset);
      for (const FlashVolume& existing : f.volumes()) {
        if (base < uint64_t{existing.physical_base} + existing.size &&
            existing.physical_base < uint64_t{base} + v.length) {
          throw ScenarioError("flash.images: the volume at " + Hex(base, 8) + " in \"" +
                              image.file + "\" overlaps the volume at " +
                              Hex(existing.physical_base, 8));
        }
      }
      const std::string key = "flash.images[" + std::to_string(&image - images_.data()) + "]";
      CheckVolumePlacement(world.bus(), key + ".base (\"" + image.file + "\")", base, v.length);
      if (f.volumes().size() >= FlashRegion::kMaxVolumes) {
        throw ScenarioError(key + ".file: \"" + image.file + "\" brings the board past " +
                            std::to_string(FlashRegion::kMaxVolumes) +
                            " firmware volumes, the most a board holds");
      }
      const std::vector<uint8_t> bytes(image.bytes.begin() + v.offset,
                                       image.bytes.begin() + v.offset + v.length);
      if (f.AddVolume(base, bytes, false) == nullptr) {
        throw ScenarioError("flash.images: \"" + image.file +
                            "\" does not fit in the simulated flash");
      }
    }
  }
}

void FlashComponent::Report(const World& world, Json& report) const {
  if (images_.empty()) return;
  Json images = Json::array();
  for (const Image& image : images_) {
    Json volumes = Json::array();
    for (const FoundVolume& v : image.volumes) {
      const uint32_t base = static_cast<uint32_t>(image.base + v.offset);
      const uint8_t* host = world.foundation().FlashHost(base, static_cast<uint32_t>(v.length));
      size_t files = 0;
      if (host != nullptr) files = FvReader(host, v.length).Files().size();
      volumes.push_back({{"base", Hex(base, 8)}, {"length", Hex(v.length)}, {"files", files}});
    }
    images.push_back({{"file", image.file}, {"base", Hex(image.base, 8)}, {"volumes", volumes}});
  }
  report["flash"] = {{"images", images}};
}

}  // namespace sim
