// The PMC's power-management MMIO region (PWRM), 64 KiB at the base the PMC's PWRMBASE register
// holds. Blocks that own registers in it (GPIO routing, Thunderbolt power bits) define them on
// the one register file.
#pragma once
#include <cstdint>

#include "sim/hw/Bus.h"
#include "sim/hw/Registers.h"

namespace sim {

class PwrmRegion : public Device {
 public:
  static constexpr uint32_t kSize = 0x10000;

  PwrmRegion(Bus& bus, uint32_t base) : bus_(bus), base_(base), regs_("pwrm", kSize) {
    bus_.Map(AccessKind::kMmio, base_, kSize, this);
  }
  ~PwrmRegion() override { bus_.Unmap(this); }
  const char* Name() const override { return "pwrm"; }
  bool Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override {
    return regs_.Read(static_cast<uint32_t>(address - base_), width, value, reg, &bus_);
  }
  bool Write(AccessKind, uint64_t address, uint8_t width, uint64_t value,
             const char** reg) override {
    return regs_.Write(static_cast<uint32_t>(address - base_), width, value, reg, &bus_);
  }

  uint32_t base() const { return base_; }
  RegisterFile& regs() { return regs_; }
  const RegisterFile& regs() const { return regs_; }

 private:
  Bus& bus_;
  uint32_t base_;
  RegisterFile regs_;
};

}  // namespace sim
