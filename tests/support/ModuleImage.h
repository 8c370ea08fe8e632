// Patched copies of the module's firmware image for tests of the emulated engines: the module's
// file in the board's module volume, changed in place, its checksum fixed.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "pi/FirmwareVolume.h"
#include "sim/foundation/FvImage.h"
#include "sim/scenario/World.h"

namespace test {

// The first bytes of the entry point in a TE image (entry RVA at 8, StrippedSize at 6).
inline uint8_t* EntryCode(uint8_t* te) {
  uint32_t entry = 0, stripped = 0;
  std::memcpy(&entry, te + 8, 4);
  std::memcpy(&stripped, te + 6, 2);
  return te + entry - stripped + 40;
}

// The module's file in the module volume, patched and given a checksum that fits again.
inline void PatchModuleFile(sim::World& world, const std::function<void(uint8_t* te)>& patch) {
  for (const sim::FlashVolume& v : world.foundation().volumes()) {
    if (!v.module_volume) continue;
    sim::FvReader reader(v.host, v.size);
    const EFI_FFS_FILE_HEADER* file = reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr);
    ASSERT_NE(file, nullptr);
    uint32_t te_size = 0;
    auto* te = const_cast<uint8_t*>(reader.FindSection(file, EFI_SECTION_TE, &te_size));
    ASSERT_NE(te, nullptr);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(reader.GetFileData(file, &data, &size));
    uint8_t before = 0;
    for (uint32_t i = 0; i < size; ++i) before += data[i];
    patch(te);
    uint8_t after = 0;
    for (uint32_t i = 0; i < size; ++i) after += data[i];
    auto* header = const_cast<EFI_FFS_FILE_HEADER*>(file);
    header->FileChecksum = static_cast<uint8_t>(header->FileChecksum + before - after);
    return;
  }
  FAIL() << "no module volume";
}

}  // namespace test
