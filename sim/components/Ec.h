// "ec": the embedded controller on ports 0x62/0x66 (status timing and scripted answers).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "sim/hw/Ec.h"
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

}  // namespace sim
