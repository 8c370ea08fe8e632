// A block of I/O-port registers at a base: a RegisterFile decoded at [base, base + size), for
// chipset register blocks that sit in the I/O space (ACPI power management, TCO).
#pragma once
#include <cstdint>

#include "sim/hw/Bus.h"
#include "sim/hw/Registers.h"

namespace sim {

class IoRegisterBlock : public Device {
 public:
  // `name` must outlive the block (a literal): the trace keeps the pointer.
  IoRegisterBlock(Bus& bus, const char* name, uint32_t size);
  const char* Name() const override { return name_; }
  bool Read(AccessKind kind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override;
  bool Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
             const char** reg) override;

  // Decodes the block at `base`. Ports in [skip_base, skip_base + skip_size) are left to the
  // device that already answers them (the PM timer inside the ACPI block).
  void MapAt(uint16_t base, uint16_t skip_base = 0, uint16_t skip_size = 0);
  uint16_t base() const { return base_; }
  RegisterFile& regs() { return regs_; }
  const RegisterFile& regs() const { return regs_; }

 private:
  Bus& bus_;
  const char* name_;
  RegisterFile regs_;
  uint16_t base_ = 0;
};

}  // namespace sim
