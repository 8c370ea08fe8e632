// Flash image bytes through the loader a scenario's flash.images uses: the bytes are written to a
// file that the scenario names, so the file checks, the volume scan, the placement and the
// Foundation's volumes all run as for a real image; then the board boots with it. An image the
// loader refuses is a clean ScenarioError; a boot must keep the board's promises (guards, the
// end-of-PEI callback).
//
// Input: [flags] [image bytes]; flags bits 0-1: where the image goes (0: below the module's
// volume, no base given; 1: at 0xFF820000, where the module searches for its flash module file,
// in place of the board's volume there; 2: at 0xFF000000; 3: ending at 4 GB), bit 2: S3 resume.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/FuzzSupport.h"
#include "sim/components/Components.h"
#include "sim/foundation/FvImage.h"

namespace {

using fuzz::Bytes;
using fuzz::Json;

constexpr size_t kMaxImage = 0x40000;
constexpr uint32_t kFlashModuleVolumeBase = 0xFF820000;  // where the module searches

const std::string& ImagePath() {
  static const std::string path = [] {
    const std::string p =
        (std::filesystem::temp_directory_path() / ("fuzz_flash_image_" + std::to_string(getpid())))
            .string();
    std::atexit([] { std::remove(ImagePath().c_str()); });
    return p;
  }();
  return path;
}

Json Scenario(uint8_t flags, size_t size) {
  Json image = {{"file", ImagePath()}};
  Json patch = Json::object();
  switch (flags & 3) {
    case 0:
      break;
    case 1:
      image["base"] = "0xFF820000";
      patch["flash_module_file"]["volume"] = false;
      break;
    case 2:
      image["base"] = "0xFF000000";
      break;
    default:
      image["base"] = sim::Hex(0x100000000ull - (size == 0 ? 1 : size), 8);
      patch["module_volume"]["base"] = "0xFF400000";
  }
  if (flags & 4) patch["boot_mode"] = "s3";
  patch["flash"]["images"] = Json::array({image});
  return fuzz::WithHarnessTiming(std::move(patch));
}

int One(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const Bytes image = in.Take(kMaxImage);
  {
    std::ofstream out(ImagePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }
  try {
    sim::World world(sim::MakeComponents, Scenario(flags, image.size()));
    fuzz::BootAndCheck(world, data, size);
  } catch (const sim::ScenarioError&) {
  }
  return 0;
}

Bytes Seed(uint8_t flags, const Bytes& image) {
  Bytes out = {flags};
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  sim::World world(sim::MakeComponents, Json::object());
  const sim::Foundation& f = world.foundation();
  for (const sim::FlashVolume& v : f.volumes()) {
    const Bytes bytes(v.host, v.host + v.size);
    if (v.module_volume) {
      out.emplace_back("module-volume", Seed(0, bytes));
      out.emplace_back("module-volume-at-top", Seed(3, bytes));
    } else if (v.physical_base == kFlashModuleVolumeBase) {
      out.emplace_back("flash-module-volume", Seed(1, bytes));
      out.emplace_back("flash-module-volume-s3", Seed(5, bytes));
    }
  }
  // Two volumes in one image, 8-byte aligned after each other, and one after filler bytes.
  sim::FfsFileLayout file;
  file.name = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  file.sections = {sim::FfsSectionLayout{EFI_SECTION_RAW, Bytes(40, 0x3C)}};
  sim::FvLayout layout;
  layout.files = {file};
  layout.block_size = 0x200;
  Bytes two = sim::BuildFirmwareVolume(layout);
  layout.erase_polarity = false;
  const Bytes second = sim::BuildFirmwareVolume(layout);
  two.insert(two.end(), 0x18, 0xFF);
  two.insert(two.end(), second.begin(), second.end());
  out.emplace_back("two-volumes", Seed(2, two));
  return out;
}

const fuzz::Register kRegister({"flash_image", One, Seeds});

}  // namespace
