// Scenario keys: "peers.SiliconPolicyPpi".
// SiliconPolicyPpi as the silicon policy module leaves it: an interface that points at a real
// ConfigBlockTable holding config block 0 (with AboveSmramSize) and the graphics block.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/scenario/World.h"

namespace sim {

// Layout of the table this peer builds, beyond what the module reads (size at 0x00, count at
// 0x11, offsets from 0x18, an 8-byte header per block: module/core/PolicyPpis.h).
inline constexpr uint32_t kConfigBlockTableRevisionOffset = 0x10;
inline constexpr uint32_t kAboveSmramConfigSize = 0x30;
inline constexpr uint32_t kPlainConfigBlockSize = 0x10;  // blocks of other ids: a header and 0s

struct GraphicsConfigValues {
  uint32_t flags = 0;  // the word at 0x08 (bit 27 is PeiGraphicsEnable)
  uint32_t file2_data = 0;
  uint32_t file2_size = 0;
  uint32_t file1_data = 0;
  uint32_t base_address = 0;
};

class SiliconPolicyComponent : public Component {
 public:
  const char* Name() const override { return "silicon-policy"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;

  // The installed interface (the table), or null when the PPI is absent.
  uint8_t* table() const { return table_; }
  // The first block of the id, or null.
  uint8_t* Block(uint16_t id) const;

 private:
  bool present_ = true;
  std::vector<uint16_t> block_ids_{0, 2};
  uint32_t above_smram_size_ = 0x4800000;
  GraphicsConfigValues graphics_;
  uint8_t* table_ = nullptr;
  uint32_t table_size_ = 0;
};

}  // namespace sim
