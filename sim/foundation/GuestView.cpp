#include "sim/foundation/GuestView.h"

#include "sim/base/Address.h"
#include "sim/foundation/GuestMemory.h"

namespace sim {

const uint8_t* GuestView::GuestBytes(uint32_t address, uint32_t size) const {
  const auto* host = static_cast<const uint8_t*>(flash_.GuestToHost(address));
  if (GuestMemory::Get().Contains(host, size)) return host;
  // The module's image, and this program's own constants (what the Foundation and the peers
  // hand over themselves): readable without a fault, whatever the engine.
  const auto [begin, end] = engine_.ImageRange();
  if (address >= begin && address <= end && size <= end - address) return host;
  return HostProgram().Holds(address, size) ? host : nullptr;
}

}  // namespace sim
