// The ACPI PM timer at I/O 0x1808: 24 bits at 3.579545 MHz, a function of the virtual clock.
#pragma once
#include <cstdint>

#include "sim/hw/Bus.h"

namespace sim {

class PmTimer : public Device {
 public:
  explicit PmTimer(Bus& bus);
  const char* Name() const override { return "acpi-pm-timer"; }
  bool Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override;
  bool Write(AccessKind, uint64_t, uint8_t, uint64_t, const char** reg) override;

 private:
  Bus& bus_;
};

}  // namespace sim
