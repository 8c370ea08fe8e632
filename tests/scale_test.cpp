// Inputs far larger than any board needs still take linear time: 100,000 keys in one scenario
// object (with as many variable edits), and a volume of 100,000 files that the module's file
// search walks to its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "module/policy/cpu/FlashProtection.h"
#include "sim/foundation/FvImage.h"
#include "support/Harness.h"

namespace {

namespace fs = std::filesystem;
using sim::Json;

constexpr int kCount = 100000;
// Generous for a loaded machine and a sanitizer build; quadratic work takes minutes.
constexpr double kSeconds = 20.0;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Scale, HundredThousandKeysAndEditsInOneScenario) {
  const fs::path path = fs::temp_directory_path() / ("peisim_keys_" + std::to_string(getpid()));
  {
    // 100,000 edits of one variable, each a key of its own object, read through the tool.
    std::ofstream out(path);
    out << R"({"variables": {"Big": {"guid": "12345678-1234-1234-1234-123456789ABC", )"
        << R"("size": 200000, "edits": {)";
    for (int i = 0; i < kCount; ++i) out << (i ? ", " : "") << "\"" << 2 * i << "\": " << i % 256;
    out << "}}}}";
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string command = "timeout 120 " + std::string(PEISIM_BINARY_DIR) +
                              "/peisim boot --quiet " + path.string() + " 2>&1";
  const int status = std::system(command.c_str());
  const double seconds = SecondsSince(start);
  fs::remove(path);
  EXPECT_EQ(status, 0);
  EXPECT_LT(seconds, kSeconds);
  std::printf("100,000 keys and edits: %.2f s\n", seconds);
}

TEST(Scale, HundredThousandFilesWalkedByTheModule) {
  // The volume the module searches for FlashModuleFile, loaded as a flash image: 100,000 other
  // raw files, then the one it looks for.
  sim::FvLayout layout;
  layout.files.reserve(kCount + 1);
  for (int i = 0; i < kCount; ++i) {
    sim::FfsFileLayout f;
    f.name = {static_cast<uint32_t>(i), 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};
    f.use_raw_data = true;
    layout.files.push_back(std::move(f));
  }
  sim::FfsFileLayout module;
  module.name = FlashModuleFileGuid;
  module.raw_data = std::vector<uint8_t>(16, 0xA5);
  layout.files.push_back(module);
  const std::vector<uint8_t> fv = sim::BuildFirmwareVolume(layout);
  const fs::path path = fs::temp_directory_path() / ("peisim_files_" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(fv.data()), static_cast<std::streamsize>(fv.size()));

  const auto start = std::chrono::steady_clock::now();
  auto world =
      test::Boot({{"flash_module_file", {{"volume", false}}},
                  {"flash", {{"images", {{{"file", path.string()}, {"base", "0xFF820000"}}}}}}});
  const double seconds = SecondsSince(start);
  fs::remove(path);
  size_t searches = 0;
  for (const sim::ServiceCall& c : world->foundation().calls()) {
    searches +=
        c.service == "FfsFindNextFile" && c.detail.find("volume 0xFF820000") != std::string::npos;
  }
  EXPECT_EQ(searches, static_cast<size_t>(kCount + 1));
  const Json report = sim::BuildReport(*world);
  EXPECT_EQ(report["flash"]["images"][0]["volumes"][0]["files"], kCount + 1);
  // The last file's header + 0x18, in the volume at 0xFF820000.
  sim::FvReader reader(fv.data(), fv.size());
  const auto* last = reinterpret_cast<const uint8_t*>(reader.Files().back());
  EXPECT_EQ(report["records"]["FlashProtectionConfig"]["fields"]["ModuleAddress"],
            sim::Hex(0xFF820000u + (last - fv.data()) + 0x18, 16));
  EXPECT_LT(seconds, kSeconds);
  std::printf("100,000 files walked: %.2f s\n", seconds);
}

}  // namespace
