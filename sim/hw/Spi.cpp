/*
 * Exposes a register block through a PCI function's BAR and serves flash descriptor dwords from a
 * map the board fills. The guest writes a selector to FDOC, then reads FDOD, whose value is looked
 * up at that moment rather than stored. Selection and data therefore cannot get out of step, and
 * descriptor dwords may be set at any time.
 */
#include "sim/hw/Spi.h"

#include "regs/Spi.h"

namespace sim {

SpiController::SpiController(Bus& bus, PciConfigSpace& pci, uint32_t bar)
    : bus_(bus), bar_(bar), regs_("spi", regs::kSpiRegisterSpace) {
  PciFunction& function =
      pci.AddFunction(0, regs::kSpiDevice, regs::kSpiFunction, "spi", 0x8086, 0xA124);
  // Read-only, because the mapping below is made once and would not follow a BAR the guest moved.
  function.config().Define(regs::kSpiBar0, 4, "SPI_BAR0", bar_, RegMode::kRO);
  regs_.Define(regs::kSpiFdoc, 4, "FDOC");
  // FDOC 0x1008 selects section 1, index 2. The handler captures this, so the controller must stay
  // at one address.
  regs_.Define(regs::kSpiFdod, 4, "FDOD", 0, RegMode::kRO).on_read = [this](uint64_t) -> uint64_t {
    const auto fdoc = static_cast<uint32_t>(regs_.Peek(regs::kSpiFdoc, 4));
    return DescriptorDword(regs::kFdocSection.Get(fdoc), regs::kFdocIndex.Get(fdoc));
  };
  // Read and Write must subtract this same masked base, not bar_ itself, to get register offsets.
  bus_.Map(AccessKind::kMmio, bar_ & regs::kSpiBar0Mask, regs::kSpiRegisterSpace, this);
}

SpiController::~SpiController() { bus_.Unmap(this); }

uint32_t SpiController::DescriptorDword(uint32_t section, uint32_t index) const {
  auto it = descriptor_.find({section, index});
  return it == descriptor_.end() ? 0 : it->second;
}

bool SpiController::Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value,
                         const char** reg) {
  return regs_.Read(static_cast<uint32_t>(address - (bar_ & regs::kSpiBar0Mask)), width, value, reg,
                    &bus_);
}

bool SpiController::Write(AccessKind, uint64_t address, uint8_t width, uint64_t value,
                          const char** reg) {
  return regs_.Write(static_cast<uint32_t>(address - (bar_ & regs::kSpiBar0Mask)), width, value,
                     reg, &bus_);
}

}  // namespace sim
