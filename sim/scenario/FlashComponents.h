// The board pieces the protected-flash table reads: the EC on ports 0x62/0x66, the SPI
// controller's flash descriptor, and the firmware volume at 0xFF820000 with the flash module file.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "sim/hw/Ec.h"
#include "sim/hw/Spi.h"
#include "sim/scenario/World.h"

namespace sim {

class EcComponent : public Component {
 public:
  const char* Name() const override { return "ec"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Report(const World& world, Json& report) const override;
  Ec* ec() const { return ec_.get(); }

 private:
  bool present_ = true;
  EcBehaviour behaviour_{0, 0, {{0xB0, 0x01}}};  // answers the probe: extended commands exist
  std::unique_ptr<Ec> ec_;
};

class SpiComponent : public Component {
 public:
  const char* Name() const override { return "spi"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  SpiController* spi() const { return spi_.get(); }

 private:
  bool present_ = true;
  uint32_t bar_ = 0xFE010000;
  uint32_t flvalsig_ = 0x0FF0A55A;  // descriptor signature, map dword 0
  uint32_t flmap0_ = 0x00040003;    // one component (NC 0), component section at 0x30
  uint32_t flcomp_ = 0x00000005;    // component 1 density 5: 16 MiB
  std::unique_ptr<SpiController> spi_;
};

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
