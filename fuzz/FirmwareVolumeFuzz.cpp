// Firmware volumes: fuzzed bytes as the flash volume at 0xFF820000, as the module's own volume,
// or both, replacing what the board's components put there. The module's file and section
// searches run in the boot; then the Foundation's own FFS services walk the same bytes directly
// (next volume, next file of each type, file info, sections, file by name), so the reader under
// them is fuzzed as well.
//
// Input: [flags] [split u16] [volume bytes...]; flags bits 0-1: 0 flash volume, 1 module volume,
// 2 both with the same bytes, 3 module volume = bytes before the split, flash volume = the rest.
#include "fuzz/FuzzSupport.h"
#include "sim/components/Components.h"
#include "sim/foundation/FvImage.h"

namespace {

using fuzz::Bytes;
using fuzz::Json;

constexpr uint32_t kFlashVolumeBase = 0xFF820000;
// Where the module's volume lies when no component placed it.
constexpr uint32_t kDefaultModuleVolumeBase = 0xFFF00000;
constexpr size_t kMaxVolumeBytes = 0x40000;

uint32_t ModuleVolumeBase(const sim::Foundation& f) {
  for (const sim::FlashVolume& v : f.volumes()) {
    if (v.module_volume) return v.physical_base;
  }
  return kDefaultModuleVolumeBase;
}

void WalkWithFoundationServices(sim::Foundation& f) {
  for (UINTN instance = 0; instance < 8; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    if (f.FfsFindNextVolume(instance, &volume) != EFI_SUCCESS) break;
    for (uint8_t type :
         {uint8_t{0x00}, uint8_t{EFI_FV_FILETYPE_RAW}, uint8_t{0x07}, uint8_t{0xF0}}) {
      EFI_PEI_FILE_HANDLE file = nullptr;
      for (int step = 0; step < 256 && f.FfsFindNextFile(type, volume, &file) == EFI_SUCCESS;
           ++step) {
        EFI_FV_FILE_INFO info{};
        if (f.GetFileInfo(file, &info) == EFI_SUCCESS) {
          EFI_PEI_FV_HANDLE named_volume = nullptr;
          EFI_PEI_FILE_HANDLE named = nullptr;
          (void)f.FindFileByName(&info.FileName, &named_volume, &named);
        }
        for (uint8_t section :
             {uint8_t{EFI_SECTION_RAW}, uint8_t{0x10}, uint8_t{0x19}, uint8_t{0x02}}) {
          void* data = nullptr;
          (void)f.FindSectionByType(section, file, &data);
          (void)f.FfsFindSectionData(section, file, &data);
        }
      }
    }
  }
}

int One(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const uint16_t split = static_cast<uint16_t>(in.Uint(2, 0));
  const Bytes bytes = in.Take(kMaxVolumeBytes);
  try {
    sim::World world(sim::MakeComponents, fuzz::HarnessTiming());
    sim::Foundation& f = world.foundation();
    const uint32_t module_base = ModuleVolumeBase(f);
    switch (flags & 3) {
      case 0:
        f.ReplaceVolume(kFlashVolumeBase, bytes, false);
        break;
      case 1:
        f.ReplaceVolume(module_base, bytes, true);
        break;
      case 2:
        f.ReplaceVolume(kFlashVolumeBase, bytes, false);
        f.ReplaceVolume(module_base, bytes, true);
        break;
      default: {
        const size_t cut = std::min<size_t>(split, bytes.size());
        f.ReplaceVolume(module_base, Bytes(bytes.begin(), bytes.begin() + cut), true);
        f.ReplaceVolume(kFlashVolumeBase, Bytes(bytes.begin() + cut, bytes.end()), false);
      }
    }
    fuzz::BootAndCheck(world, data, size);
    WalkWithFoundationServices(f);
    if (!f.CheckGuards().empty()) std::abort();  // the services wrote into flash
  } catch (const sim::ScenarioError&) {
  }
  return 0;
}

Bytes Seed(uint8_t flags, const Bytes& volume) {
  Bytes out = {flags};
  fuzz::PutUint(out, 0, 2);
  out.insert(out.end(), volume.begin(), volume.end());
  return out;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  // The volumes the board's components build.
  {
    sim::World world(sim::MakeComponents, Json::object());
    for (const sim::FlashVolume& v : world.foundation().volumes()) {
      out.emplace_back(std::string(v.module_volume ? "board-module-volume" : "board-volume-") +
                           sim::Hex(v.physical_base),
                       Seed(v.module_volume ? 1 : 0, Bytes(v.host, v.host + v.size)));
    }
  }
  // Raw files, files with sections in both header forms, a pad file, both erase polarities.
  const EFI_GUID a = {0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};
  const EFI_GUID b = {0x5A1BC2F0, 0x0D6E, 0x4E3C, {0x9E, 0x23, 0x15, 0x4F, 0x8D, 0x7A, 0x60, 0x11}};
  for (bool polarity : {true, false}) {
    sim::FvLayout layout;
    layout.erase_polarity = polarity;
    sim::FfsFileLayout raw;
    raw.name = a;
    raw.use_raw_data = true;
    raw.raw_data = Bytes(0x40, 0x5A);
    sim::FfsFileLayout sections;
    sections.name = b;
    sections.type = 0x02;  // freeform
    sections.sections = {sim::FfsSectionLayout{EFI_SECTION_RAW, Bytes(0x20, 0x11), false},
                         sim::FfsSectionLayout{EFI_SECTION_RAW, Bytes(0x30, 0x22), true}};
    sim::FfsFileLayout pad;
    pad.type = 0xF0;
    pad.use_raw_data = true;
    pad.raw_data = Bytes(0x10, polarity ? 0xFF : 0x00);
    layout.files = {raw, pad, sections};
    const Bytes volume = sim::BuildFirmwareVolume(layout);
    const std::string tag = polarity ? "polarity1" : "polarity0";
    out.emplace_back("flash-" + tag, Seed(0, volume));
    out.emplace_back("module-" + tag, Seed(1, volume));
    out.emplace_back("both-" + tag, Seed(2, volume));
  }
  out.emplace_back("empty", Seed(2, Bytes{}));
  return out;
}

const fuzz::Register kRegister({"firmware_volume", One, Seeds});

}  // namespace
