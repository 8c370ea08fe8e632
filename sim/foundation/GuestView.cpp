#include "sim/foundation/GuestView.h"

#include "sim/foundation/GuestMemory.h"

namespace sim {

const uint8_t* GuestView::GuestBytes(uint32_t address, uint32_t size) const {
  const auto* host = static_cast<const uint8_t*>(flash_.GuestToHost(address));
  if (GuestMemory::Get().Contains(host, size)) return host;
  const auto [begin, end] = engine_.ImageRange();
  if (address >= begin && uint64_t{address} + size <= end) return host;
  return engine_.ModuleHostMemory(address, size, /*write=*/false) ? host : nullptr;
}

uint8_t* GuestView::WritableBytes(uint32_t address, uint32_t size) const {
  const GuestMemory& memory = GuestMemory::Get();
  auto* host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  if (memory.Contains(host, size)) return memory.Owns(host, size) ? host : nullptr;
  // Flash as the module sees it (at its physical addresses, where the engine maps it there).
  if (flash_.GuestToHost(address) != host) return nullptr;
  return engine_.ModuleHostMemory(address, size, /*write=*/true) ? host : nullptr;
}

}  // namespace sim
