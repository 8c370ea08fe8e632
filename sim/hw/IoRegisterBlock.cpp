/*
 * Register block on the I/O ports: MapAt claims the block's ports on the bus, in up to two pieces,
 * and Read and Write turn a port into an offset from the base for the register file.
 */
#include "sim/hw/IoRegisterBlock.h"

namespace sim {

IoRegisterBlock::IoRegisterBlock(Bus& bus, const char* name, uint32_t size)
    : bus_(bus), name_(name), regs_(name, size) {}

void IoRegisterBlock::MapAt(uint16_t base, uint16_t skip_base, uint16_t skip_size) {
  base_ = base;
  // Both ends are 32-bit, so a block ending at port 0x10000 does not wrap to 0.
  const uint32_t end = static_cast<uint32_t>(base) + regs_.size();
  const uint32_t skip_end = static_cast<uint32_t>(skip_base) + skip_size;
  if (skip_size == 0 || skip_end <= base || skip_base >= end) {
    bus_.Map(AccessKind::kIo, base, regs_.size(), this);
    return;
  }
  // Skipping 4 ports at 0x1808 in a 0x80-port block at 0x1800 maps 0x1800-0x1807 and
  // 0x180C-0x187F.
  if (skip_base > base) bus_.Map(AccessKind::kIo, base, skip_base - base, this);
  if (skip_end < end) bus_.Map(AccessKind::kIo, skip_end, end - skip_end, this);
}

bool IoRegisterBlock::Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value,
                           const char** reg) {
  if (address < base_) return false;
  return regs_.Read(static_cast<uint32_t>(address - base_), width, value, reg, &bus_);
}

bool IoRegisterBlock::Write(AccessKind, uint64_t address, uint8_t width, uint64_t value,
                            const char** reg) {
  if (address < base_) return false;
  return regs_.Write(static_cast<uint32_t>(address - base_), width, value, reg, &bus_);
}

}  // namespace sim
