// The PCH SPI controller, 0:31.5: its memory BAR and, in the register block behind it, the flash
// descriptor observability pair. FDOC selects a descriptor section (bits 14..12) and dword index
// (bits 11..2); FDOD then reads that dword of the board's flash descriptor. Dwords the board
// does not set read 0.
#pragma once
#include <cstdint>
#include <map>
#include <utility>

#include "sim/hw/Bus.h"
#include "sim/hw/Pci.h"
#include "sim/hw/Registers.h"

namespace sim {

class SpiController : public Device {
 public:
  SpiController(Bus& bus, PciConfigSpace& pci, uint32_t bar);
  ~SpiController() override;
  SpiController(const SpiController&) = delete;
  SpiController& operator=(const SpiController&) = delete;

  const char* Name() const override { return "spi"; }
  bool Read(AccessKind kind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override;
  bool Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
             const char** reg) override;

  void SetDescriptorDword(uint32_t section, uint32_t index, uint32_t value) {
    descriptor_[{section, index}] = value;
  }
  uint32_t DescriptorDword(uint32_t section, uint32_t index) const;
  RegisterFile& regs() { return regs_; }

 private:
  Bus& bus_;
  uint32_t bar_;
  RegisterFile regs_;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> descriptor_;
};

}  // namespace sim
