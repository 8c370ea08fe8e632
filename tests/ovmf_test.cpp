// A real firmware image in the simulated flash: the volumes Debian's `ovmf` package ships, read
// by the Foundation's FFS search and, independently, by UEFIExtract (Debian's `uefitool-cli`).
// Both must list the same top-level files of each volume, in the same order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/foundation/FvImage.h"
#include "sim/scenario/FlashComponent.h"
#include "sim/scenario/World.h"

namespace {

namespace fs = std::filesystem;
using sim::Json;

const char* const kImages[] = {"/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/ovmf/OVMF.fd",
                               "/usr/share/OVMF/OVMF_CODE_4M.fd"};
const char* const kUefiExtract = "/usr/bin/UEFIExtract";

// File types by the names UEFIExtract gives them.
const std::map<std::string, uint8_t> kFileTypes = {
    {"Raw", 0x01},         {"Freeform", 0x02},   {"SEC core", 0x03},     {"PEI core", 0x04},
    {"DXE core", 0x05},    {"PEI module", 0x06}, {"DXE driver", 0x07},   {"Combined PEI/DXE", 0x08},
    {"Application", 0x09}, {"SMM module", 0x0A}, {"Volume image", 0x0B}, {"Combined SMM/DXE", 0x0C},
    {"SMM core", 0x0D},    {"Pad", 0xF0}};

struct ListedFile {
  std::string guid;  // empty for pad files, which UEFIExtract shows without their name
  std::string subtype;
};

struct ListedVolume {
  uint64_t offset;
  std::vector<ListedFile> files;
};

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The volumes at depth 1 of a UEFIExtract report and the files directly inside each.
// Lines: Type | Subtype | Base | Size | CRC32 | <dashes for depth> Name [| Text].
std::vector<ListedVolume> ParseReport(const fs::path& report) {
  std::vector<ListedVolume> volumes;
  std::ifstream in(report);
  bool in_volume = false;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::stringstream split(line);
    for (std::string col; std::getline(split, col, '|');) cols.push_back(Trim(col));
    if (cols.size() < 6) continue;
    const std::string& name = cols[5];
    const size_t depth = name.find_first_not_of('-');
    if (depth == std::string::npos || depth == 0) continue;
    const std::string label = Trim(name.substr(depth));
    if (depth == 1) {
      in_volume = cols[0] == "Volume";
      if (in_volume) volumes.push_back({std::stoull(cols[2], nullptr, 16), {}});
    } else if (depth == 2 && in_volume && cols[0] == "File") {
      volumes.back().files.push_back({cols[1] == "Pad" ? "" : label.substr(0, 36), cols[1]});
    }
  }
  return volumes;
}

struct Found {
  std::string guid;
  uint8_t type;
};

// The files FfsFindNextFile gives for one type, in order.
std::vector<Found> Search(sim::World& world, uint32_t volume, uint8_t type) {
  std::vector<Found> out;
  EFI_PEI_FILE_HANDLE file = nullptr;
  const auto handle = reinterpret_cast<EFI_PEI_FV_HANDLE>(static_cast<uintptr_t>(volume));
  while (world.foundation().FfsFindNextFile(type, handle, &file) == EFI_SUCCESS) {
    const auto* header = static_cast<const EFI_FFS_FILE_HEADER*>(file);
    out.push_back({sim::GuidToString(header->Name), header->Type});
    if (out.size() > 100000) break;
  }
  return out;
}

void ExpectSameFiles(sim::World& world, uint32_t volume, const ListedVolume& listed,
                     const std::string& what) {
  // Every file but pads (type 0), then each type on its own.
  std::vector<std::string> expected, found;
  for (const ListedFile& f : listed.files) {
    if (f.subtype != "Pad") expected.push_back(f.guid);
  }
  for (const Found& f : Search(world, volume, sim::kFileTypeAll)) found.push_back(f.guid);
  EXPECT_EQ(found, expected) << what;
  EXPECT_FALSE(found.empty()) << what;
  for (const auto& [subtype, type] : kFileTypes) {
    size_t listed_count = 0;
    std::vector<std::string> of_type;
    for (const ListedFile& f : listed.files) {
      if (f.subtype == subtype) {
        ++listed_count;
        of_type.push_back(f.guid);
      }
    }
    const std::vector<Found> typed = Search(world, volume, type);
    EXPECT_EQ(typed.size(), listed_count) << what << ": files of type " << subtype;
    if (type == 0xF0) continue;  // pads are listed without names
    std::vector<std::string> typed_guids;
    for (const Found& f : typed) typed_guids.push_back(f.guid);
    EXPECT_EQ(typed_guids, of_type) << what << ": files of type " << subtype;
  }
}

class OvmfImage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* candidate : kImages) {
      if (fs::exists(candidate)) {
        image_ = candidate;
        break;
      }
    }
    if (image_.empty())
      GTEST_SKIP() << "no OVMF image (install Debian's ovmf package: scripts/install-deps)";
    if (!fs::exists(kUefiExtract))
      GTEST_SKIP() << "no UEFIExtract (install Debian's uefitool-cli: scripts/install-deps)";
    dir_ = fs::temp_directory_path() / ("peisim_ovmf_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    fs::copy_file(image_, dir_ / "image.fd");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // UEFIExtract's reading of a file in dir_: the report it writes beside it.
  std::vector<ListedVolume> Listing(const std::string& name) {
    const std::string command =
        "cd '" + dir_.string() + "' && " + kUefiExtract + " '" + name + "' report >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ParseReport(dir_ / (name + ".report.txt"));
  }

  std::string image_;
  fs::path dir_;
};

TEST_F(OvmfImage, FlashImageVolumesAndFilesMatchUefiExtract) {
  const std::vector<ListedVolume> listed = Listing("image.fd");
  ASSERT_FALSE(listed.empty());
  // The image ends at 4 GB, as flash does, or below the board's own volumes.
  sim::World world(Json{{"flash", {{"images", Json::array({{{"file", "image.fd"}}})}}}},
                   dir_.string());
  const auto& images = world.Get<sim::FlashComponent>()->images();
  ASSERT_EQ(images.size(), 1u);
  const uint64_t base = images[0].base;
  EXPECT_LE(base + images[0].bytes.size(), 0x100000000ull);
  EXPECT_EQ(base % 0x1000, 0u);
  ASSERT_EQ(images[0].volumes.size(), listed.size()) << "top-level volumes found by the scan";
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(images[0].volumes[i].offset, listed[i].offset);
    ExpectSameFiles(world, static_cast<uint32_t>(base + listed[i].offset), listed[i],
                    image_ + " volume at " + sim::Hex(listed[i].offset));
  }
}

TEST_F(OvmfImage, VolumesFromCompressedSectionsMatchUefiExtract) {
  // The PEI and DXE volumes sit in a compressed section of a volume-image file; UEFIExtract
  // unpacks that file's volume-image sections (type 0x17), and each is loaded as an FV file.
  std::string outer;
  {
    const std::string command =
        "cd '" + dir_.string() + "' && " + kUefiExtract + " image.fd report >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir_ / "image.fd.report.txt");
    for (std::string line; std::getline(in, line) && outer.empty();) {
      if (line.rfind(" File ", 0) == 0 && line.find("| Volume image") != std::string::npos) {
        const size_t dashes = line.find("-- ");
        if (dashes != std::string::npos) outer = line.substr(dashes + 3, 36);
      }
    }
  }
  if (outer.empty()) GTEST_SKIP() << image_ << " has no volume-image file";
  const std::string command = "cd '" + dir_.string() + "' && " + kUefiExtract + " image.fd " +
                              outer + " -o sections -m all -t 17 >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<fs::path> bodies;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "sections")) {
    if (entry.path().filename() == "body.bin" &&
        entry.path().parent_path().filename().string().find("Volume image section") !=
            std::string::npos) {
      bodies.push_back(entry.path());
    }
  }
  std::sort(bodies.begin(), bodies.end());
  ASSERT_FALSE(bodies.empty());
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string name = "volume" + std::to_string(i) + ".fv";
    fs::copy_file(bodies[i], dir_ / name);
    const std::vector<ListedVolume> listed = Listing(name);
    ASSERT_EQ(listed.size(), 1u) << name;
    Json scenario = {
        {"flash", {{"images", Json::array({{{"file", name}, {"base", "0xFF000000"}}})}}}};
    sim::World world(scenario, dir_.string());
    ASSERT_EQ(world.Get<sim::FlashComponent>()->images()[0].volumes.size(), 1u);
    ExpectSameFiles(world, 0xFF000000u, listed[0], image_ + " " + bodies[i].string());
  }
}

}  // namespace
