// "spi": the SPI controller and the flash descriptor it exposes.
#pragma once
#include <cstdint>
#include <memory>

#include "sim/hw/Spi.h"
#include "sim/scenario/World.h"

namespace sim {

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

}  // namespace sim
