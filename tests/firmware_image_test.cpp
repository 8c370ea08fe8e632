// The module's firmware volume as the build wrote it, read with the simulated Foundation's reader:
// the files and sections a Foundation finds, the layout the simulator builds for the same files,
// and the checksums that make a damaged volume or file unusable.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "module/core/ModuleFile.h"
#include "module/policy/chipset/Chipset.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "pi/Guids.h"
#include "sim/components/Components.h"
#include "sim/foundation/FvImage.h"
#include "sim/scenario/World.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVolumeBase = 0xFFE00000;
constexpr size_t kModuleFileOffset = 0x48;  // the first file, after the volume header

Bytes ReadFirmwareFile(const std::string& name) {
  std::ifstream in(std::string(PEISIM_BINARY_DIR) + "/firmware/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

Bytes GuidBytes(const EFI_GUID& guid) {
  Bytes b(sizeof(EFI_GUID));
  std::memcpy(b.data(), &guid, sizeof(EFI_GUID));
  return b;
}

// PUSH CpuPolicyPpi, PUSH the read-only variable PPI, AND, END.
Bytes ExpectedDepex() {
  Bytes depex = {0x02};
  const Bytes policy = GuidBytes(CpuPolicyPpiGuid);
  const Bytes variable = GuidBytes(gEfiPeiReadOnlyVariable2PpiGuid);
  depex.insert(depex.end(), policy.begin(), policy.end());
  depex.push_back(0x02);
  depex.insert(depex.end(), variable.begin(), variable.end());
  depex.push_back(0x03);
  depex.push_back(0x08);
  return depex;
}

Bytes Ucs2(const char* text) {
  Bytes b;
  for (const char* c = text;; ++c) {
    b.push_back(static_cast<uint8_t>(*c));
    b.push_back(0);
    if (*c == '\0') return b;
  }
}

Bytes SectionData(const FvReader& reader, const EFI_FFS_FILE_HEADER* file, uint8_t type) {
  uint32_t size = 0;
  const uint8_t* data = reader.FindSection(file, type, &size);
  if (data == nullptr) return {};
  return Bytes(data, data + size);
}

class FirmwareVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    fv_ = ReadFirmwareFile("module.fv");
    te_ = ReadFirmwareFile("module.te");
    ASSERT_GT(fv_.size(), kModuleFileOffset);
    ASSERT_GT(te_.size(), 40u);
  }
  Bytes fv_;
  Bytes te_;
};

TEST_F(FirmwareVolume, FoundationFindsTheModuleAndGraphicsFiles) {
  FvReader reader(fv_.data(), fv_.size());
  ASSERT_TRUE(reader.IsValid());
  EXPECT_TRUE(reader.ErasePolarity());
  const std::vector<const EFI_FFS_FILE_HEADER*> files = reader.Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(std::memcmp(&files[0]->Name, &ModuleFileGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(files[0]->Type, EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(files[0]) - fv_.data(), kModuleFileOffset);
  EXPECT_EQ(reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr), files[0]);

  const EFI_FFS_FILE_HEADER* module = reader.FindFileByName(ModuleFileGuid);
  ASSERT_EQ(module, files[0]);
  EXPECT_EQ(SectionData(reader, module, EFI_SECTION_TE), te_);
  EXPECT_EQ(SectionData(reader, module, EFI_SECTION_PEI_DEPEX), ExpectedDepex());
  EXPECT_EQ(SectionData(reader, module, EFI_SECTION_USER_INTERFACE), Ucs2("PeiPlatformModule"));
  EXPECT_TRUE(SectionData(reader, module, EFI_SECTION_PE32).empty());

  // The TE header lies where the image's base says it does when executed in place.
  const uint8_t* te = reader.FindSection(module, EFI_SECTION_TE);
  uint16_t stripped;
  uint64_t image_base;
  std::memcpy(&stripped, te + 6, 2);
  std::memcpy(&image_base, te + 16, 8);
  EXPECT_EQ(te[0], 'V');
  EXPECT_EQ(te[1], 'Z');
  EXPECT_EQ(image_base + stripped - 40, kVolumeBase + (te - fv_.data()));

  const struct {
    EFI_GUID name;
    uint32_t size;
    uint8_t seed;
    bool large;
  } graphics[] = {{GraphicsFile1Guid, 0x1000, 0x11, false}, {GraphicsFile2Guid, 0x800, 0x22, true}};
  for (const auto& g : graphics) {
    const EFI_FFS_FILE_HEADER* file = reader.FindFileByName(g.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Type, EFI_FV_FILETYPE_FREEFORM);
    uint32_t size = 0;
    const uint8_t* data = reader.FindSection(file, EFI_SECTION_RAW, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(data, data + size), Pattern(g.size, g.seed));
    // The large form: size field 0xFFFFFF, then the u32 size.
    EXPECT_EQ(ReadSize24(data - (g.large ? 8 : 4)), g.large ? 0xFFFFFFu : g.size + 4);
  }
}

TEST_F(FirmwareVolume, SimulatorBuildsTheSameBytesForTheSameFiles) {
  FfsFileLayout module;
  module.name = ModuleFileGuid;
  module.type = EFI_FV_FILETYPE_PEIM;
  module.checksum_data = true;
  module.sections = {FfsSectionLayout{EFI_SECTION_TE, te_},
                     FfsSectionLayout{EFI_SECTION_PEI_DEPEX, ExpectedDepex()},
                     FfsSectionLayout{EFI_SECTION_USER_INTERFACE, Ucs2("PeiPlatformModule")}};
  FfsFileLayout graphics1;
  graphics1.name = GraphicsFile1Guid;
  graphics1.type = EFI_FV_FILETYPE_FREEFORM;
  graphics1.sections = {FfsSectionLayout{EFI_SECTION_RAW, Pattern(0x1000, 0x11), false}};
  FfsFileLayout graphics2 = graphics1;
  graphics2.name = GraphicsFile2Guid;
  graphics2.sections = {FfsSectionLayout{EFI_SECTION_RAW, Pattern(0x800, 0x22), true}};
  FvLayout layout;
  layout.files = {module, graphics1, graphics2};
  EXPECT_EQ(BuildFirmwareVolume(layout), fv_);

  const Bytes ffs = ReadFirmwareFile("module.ffs");
  ASSERT_LE(kModuleFileOffset + ffs.size(), fv_.size());
  EXPECT_EQ(Bytes(fv_.begin() + kModuleFileOffset, fv_.begin() + kModuleFileOffset + ffs.size()),
            ffs);
}

// One byte changed in each checksum-covered area: the volume header makes the volume invalid, the
// file header makes the module file not live.
TEST_F(FirmwareVolume, DamagedHeadersAreRefused) {
  const struct {
    const char* area;
    size_t offset;
    bool volume_valid;
  } cases[] = {
      {"volume zero vector", 0x00, false},
      {"volume attributes", 0x2C, false},
      {"volume block map", 0x3C, false},
      {"file name", kModuleFileOffset + 0x03, true},
      {"file type", kModuleFileOffset + 0x12, true},
      {"file attributes", kModuleFileOffset + 0x13, true},
  };
  for (const auto& c : cases) {
    Bytes damaged = fv_;
    damaged[c.offset] ^= 0x10;
    FvReader reader(damaged.data(), damaged.size());
    EXPECT_EQ(reader.IsValid(), c.volume_valid) << c.area;
    for (const EFI_FFS_FILE_HEADER* file : reader.Files()) {
      EXPECT_NE(reinterpret_cast<const uint8_t*>(file) - damaged.data(), kModuleFileOffset)
          << c.area;
    }
    EXPECT_EQ(reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr), nullptr) << c.area;
  }
}

// A changed byte of the module file's data breaks its data checksum (attribute 0x40), computed
// here from the header.
TEST_F(FirmwareVolume, DamagedFileDataBreaksTheDataChecksum) {
  const auto* header = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(fv_.data() + kModuleFileOffset);
  ASSERT_EQ(header->Attributes & FFS_ATTRIB_CHECKSUM, FFS_ATTRIB_CHECKSUM);
  const size_t data = kModuleFileOffset + sizeof(EFI_FFS_FILE_HEADER);
  const size_t end = kModuleFileOffset + ReadSize24(header->Size);
  auto data_sum = [&](const Bytes& fv) {
    uint8_t sum = fv[kModuleFileOffset + offsetof(EFI_FFS_FILE_HEADER, FileChecksum)];
    for (size_t i = data; i < end; ++i) sum = static_cast<uint8_t>(sum + fv[i]);
    return sum;
  };
  EXPECT_EQ(data_sum(fv_), 0);
  for (size_t offset : {data, data + 0x100, end - 1}) {
    Bytes damaged = fv_;
    damaged[offset] ^= 0x01;
    EXPECT_NE(data_sum(damaged), 0) << offset;
  }
}

// The Foundation's reader checks file headers but not yet file data checksums; enable this once
// FvReader treats a file whose data checksum fails as not live.
TEST_F(FirmwareVolume, FoundationRefusesDamagedFileData) {
  Bytes damaged = fv_;
  damaged[kModuleFileOffset + sizeof(EFI_FFS_FILE_HEADER) + 0x100] ^= 0x01;
  FvReader reader(damaged.data(), damaged.size());
  EXPECT_EQ(reader.FindFileByName(ModuleFileGuid), nullptr);
}

// The default board carries what the firmware build wrote: its module volume is module.fv.
TEST_F(FirmwareVolume, DefaultBoardModuleVolumeIsTheBuiltVolume) {
  World world(sim::MakeComponents, Json::object());
  const FlashVolume* volume = nullptr;
  for (const FlashVolume& v : world.foundation().volumes()) {
    if (v.module_volume) volume = &v;
  }
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->physical_base, kVolumeBase);
  EXPECT_EQ(Bytes(volume->host, volume->host + volume->size), fv_);
}

}  // namespace
}  // namespace sim
