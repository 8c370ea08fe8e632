/*
 * Models PCI configuration space behind one memory-mapped ECAM window. Each access goes through
 * Target, which splits the address into a function number and a register offset, and then Route,
 * which decides whether that function can be reached at this moment. Reachability depends on the
 * bus numbers currently in the upstream bridge, so the same address can start or stop answering as
 * software programs the bridge.
 */
#include "sim/hw/Pci.h"

namespace sim {

PciFunction::PciFunction(uint32_t bdf, std::string name, uint16_t vendor_id, uint16_t device_id)
    : bdf_(bdf), name_(std::move(name)), config_("pci", 0x1000) {
  config_.Define(0x00, 2, "VID", vendor_id, RegMode::kRO);
  config_.Define(0x02, 2, "DID", device_id, RegMode::kRO);
}

PciConfigSpace::PciConfigSpace(Bus& bus) : bus_(bus) {
  bus_.Map(AccessKind::kMmio, kEcamBase, kEcamSize, this);
}

PciFunction& PciConfigSpace::AddFunction(uint32_t bus, uint32_t device, uint32_t function,
                                         std::string name, uint16_t vendor_id,
                                         uint16_t device_id) {
  const uint32_t bdf = Bdf(bus, device, function);
  auto fn = std::make_unique<PciFunction>(bdf, std::move(name), vendor_id, device_id);
  // Taken before the pointer is moved into the map; it stays valid because the function itself
  // does not move.
  PciFunction& ref = *fn;
  functions_[bdf] = std::move(fn);
  if (bus == 0) bus0_[bdf] = &ref;
  return ref;
}

PciFunction& PciConfigSpace::AddRootPort(uint32_t device, uint32_t function, std::string name,
                                         uint16_t device_id) {
  PciFunction& port = AddFunction(0, device, function, std::move(name), 0x8086, device_id);
  port.config().Define(0x04, 2, "PCICMD", 0, RegMode::kRW);
  // Starts at 0, so secondary and subordinate are both 0 and no function behind the port is
  // reachable until software assigns bus numbers.
  port.config().Define(kPciBusNumbers, 4, "BNUM", 0, RegMode::kRW);
  port.config().Define(0x3E, 2, "BCTRL", 0, RegMode::kRW);
  return port;
}

PciFunction* PciConfigSpace::Find(uint32_t bdf) {
  // Bus 0 numbers index the table directly, without a map search; an empty slot yields null.
  if (bdf < bus0_.size()) return bus0_[bdf];
  auto it = functions_.find(bdf);
  return it == functions_.end() ? nullptr : it->second.get();
}

PciFunction* PciConfigSpace::Route(uint32_t bdf) {
  PciFunction* fn = Find(bdf);
  if (fn == nullptr) return nullptr;
  const uint32_t bus_number = bdf >> 8;
  if (bus_number != 0) {
    // Off bus 0, a function without an upstream bridge can never be reached.
    if (fn->upstream() < 0) return nullptr;
    PciFunction* bridge = Find(static_cast<uint32_t>(fn->upstream()));
    if (bridge == nullptr) return nullptr;
    // A value of 0x00020100 means secondary bus 1 and subordinate bus 2, so only buses 1 and 2
    // pass. Just the immediate bridge is checked, not those above it.
    const uint64_t numbers = bridge->config().Peek(kPciBusNumbers, 4);
    const uint32_t secondary = (numbers >> 8) & 0xFF;
    const uint32_t subordinate = (numbers >> 16) & 0xFF;
    if (bus_number < secondary || bus_number > subordinate) return nullptr;
  }
  // The optional hook lets a function that exists stay silent for now; without one it always
  // answers.
  if (fn->answers && !fn->answers()) return nullptr;
  return fn;
}

// The function an ECAM address reaches now and the offset in its space, or null when nothing
// answers there (a master abort).
PciFunction* PciConfigSpace::Target(uint64_t address, uint8_t width, uint32_t* where) {
  const uint64_t offset = address - kEcamBase;
  *where = static_cast<uint32_t>(offset & 0xFFF);
  // An access may not run into the next function's space: 4 bytes at 0xFFE would end at 0x1002.
  if (*where + width > 0x1000) return nullptr;
  return Route(static_cast<uint32_t>(offset >> 12));
}

bool PciConfigSpace::Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value,
                          const char** reg) {
  uint32_t where = 0;
  PciFunction* fn = Target(address, width, &where);
  if (fn == nullptr) {
    // Nothing answers at this bus/device/function: a master abort reads all-ones.
    *value = WidthMask(width);
    *reg = "no-function";
    // The access still counts as handled: a 2-byte read returns 0xFFFF.
    return true;
  }
  fn->config().Read(where, width, value, reg, &bus_);
  // Offsets for which the register file gives no name are reported under the function's name.
  if (*reg == nullptr) *reg = fn->name().c_str();
  return true;
}

bool PciConfigSpace::Write(AccessKind, uint64_t address, uint8_t width, uint64_t value,
                           const char** reg) {
  uint32_t where = 0;
  PciFunction* fn = Target(address, width, &where);
  if (fn == nullptr) {
    *reg = "no-function";
    return true;  // dropped, as a master abort is
  }
  fn->config().Write(where, width, value, reg, &bus_);
  if (*reg == nullptr) *reg = fn->name().c_str();
  return true;
}

}  // namespace sim
