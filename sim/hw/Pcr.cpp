/*
 * Splits one 16 MiB MMIO window into 256 slots of 64 KiB, each backed by a register file once Port
 * creates it. Bits 23..16 of the offset pick the slot and the low 16 bits the register, so
 * 0xFD6A0010 reaches slot 0x6A at 0x10. An access to a slot not yet created returns false.
 */
#include "sim/hw/Pcr.h"

#include <cstdio>

namespace sim {

PcrPort::PcrPort(uint8_t id, std::string name)
    : id_(id), name_(std::move(name)), regs_("pcr", 0x10000) {}

PcrWindow::PcrWindow(Bus& bus) : bus_(bus) {
  bus_.Map(AccessKind::kMmio, kPcrWindowBase, 0x1000000, this);
}

PcrPort& PcrWindow::Port(uint8_t id, const char* name) {
  // The name counts only on the call that creates the port; later calls return the existing port
  // unchanged.
  if (!ports_[id]) {
    char fallback[24];
    std::snprintf(fallback, sizeof(fallback), "pcr port 0x%02X", id);
    ports_[id] = std::make_unique<PcrPort>(id, name != nullptr ? name : fallback);
  }
  return *ports_[id];
}

bool PcrWindow::Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value,
                     const char** reg) {
  const uint64_t offset = address - kPcrWindowBase;
  PcrPort* port = ports_[(offset >> 16) & 0xFF].get();
  if (port == nullptr) return false;
  if (!port->regs().Read(offset & 0xFFFF, width, value, reg, &bus_)) return false;
  // The register file sets reg only for a defined register, so plain storage is reported under the
  // port's name.
  if (*reg == nullptr) *reg = port->name().c_str();
  return true;
}

bool PcrWindow::Write(AccessKind, uint64_t address, uint8_t width, uint64_t value,
                      const char** reg) {
  const uint64_t offset = address - kPcrWindowBase;
  PcrPort* port = ports_[(offset >> 16) & 0xFF].get();
  if (port == nullptr) return false;
  if (!port->regs().Write(offset & 0xFFFF, width, value, reg, &bus_)) return false;
  if (*reg == nullptr) *reg = port->name().c_str();
  return true;
}

}  // namespace sim
