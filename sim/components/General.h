// The general keys of a scenario: "description", "boot_mode", "timing" and "foundation".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/foundation/Foundation.h"
#include "sim/scenario/World.h"

namespace sim {

class BootComponent : public Component {
 public:
  const char* Name() const override { return "boot"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Install(World& world) override;
  const FoundationOptions& foundation_options() const { return options_; }
  void ConfigureFoundation(FoundationOptions& options) const override { options = options_; }

 private:
  std::string description_ = "the built-in default board";  // free text for the reader
  FoundationOptions options_;
  AccessCosts costs_;
  uint64_t tsc_khz_ = 2400000;
  WatchdogLimits watchdog_;
  std::vector<uint32_t> fail_allocations_;
  std::vector<uint32_t> fail_create_hobs_;
  bool trace_ = true;
};

// Parses "normal", "s3", "s4" or a number.
uint32_t ParseBootMode(const std::string& text);

}  // namespace sim
