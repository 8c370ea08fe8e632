// The PCH private configuration window at 0xFD000000: port id p, offset o at
// 0xFD000000 + (p << 16) + o. Each populated port is a 64 KiB register file.
#pragma once
#include <array>
#include <memory>
#include <string>

#include "sim/hw/Bus.h"
#include "sim/hw/Registers.h"

namespace sim {

inline constexpr uint64_t kPcrWindowBase = 0xFD000000;

class PcrPort {
 public:
  PcrPort(uint8_t id, std::string name);
  uint8_t id() const { return id_; }
  const std::string& name() const { return name_; }
  RegisterFile& regs() { return regs_; }
  const RegisterFile& regs() const { return regs_; }

 private:
  uint8_t id_;
  std::string name_;
  RegisterFile regs_;
};

class PcrWindow : public Device {
 public:
  explicit PcrWindow(Bus& bus);
  const char* Name() const override { return "pcr"; }
  bool Read(AccessKind kind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override;
  bool Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
             const char** reg) override;

  // The port, created on first use.
  PcrPort& Port(uint8_t id, const char* name = nullptr);
  PcrPort* FindPort(uint8_t id) { return ports_[id].get(); }

 private:
  Bus& bus_;
  std::array<std::unique_ptr<PcrPort>, 256> ports_;
};

}  // namespace sim
