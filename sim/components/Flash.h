// Scenario keys: "flash".
// Real firmware in the simulated flash: FV files and whole flash images, each at its physical
// base, so the module's FFS searches run over the volumes a real board carries. Installs after
// every component that adds volumes of its own, so that images without a base go below them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/scenario/World.h"

namespace sim {

// A firmware volume found in an image: its offset from the image start and its FvLength.
struct FoundVolume {
  size_t offset;
  size_t length;
};

// The top-level volumes of a flash image, in address order. A candidate is a "_FVH" signature
// 0x28 bytes into an 8-byte-aligned header that FvReader accepts (FFS2 or FFS3, checksum, length
// inside the image); the scan resumes after each volume, so volumes nested inside one are not
// listed twice, and it never reads outside [image, image + size).
std::vector<FoundVolume> FindFirmwareVolumes(const uint8_t* image, size_t size);

class FlashComponent : public Component {
 public:
  struct Image {
    std::string file;  // as the scenario gives it
    std::string path;  // resolved from the scenario's directory
    bool base_given = false;
    uint64_t base =
        0;  // physical address of the image's first byte (set at Install when not given)
    std::vector<uint8_t> bytes;
    std::vector<FoundVolume> volumes;
  };

  const char* Name() const override { return "flash"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;
  const std::vector<Image>& images() const { return images_; }

 private:
  std::vector<Image> images_;
};

}  // namespace sim
