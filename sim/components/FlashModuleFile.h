// "flash_module_file": the firmware volume at 0xFF820000 with the flash module file.
#pragma once
#include <cstdint>
#include <optional>

#include "sim/scenario/World.h"

namespace sim {

class FlashModuleFileComponent : public Component {
 public:
  const char* Name() const override { return "flash_module_file"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;
  // Physical address of the file's FFS header, when the volume holds it.
  std::optional<uint32_t> file_address() const { return file_address_; }

 private:
  bool volume_ = true;
  bool present_ = true;
  uint32_t data_size_ = 0x100;
  uint32_t raw_files_before_ = 1;
  std::optional<uint32_t> file_address_;
};

}  // namespace sim
