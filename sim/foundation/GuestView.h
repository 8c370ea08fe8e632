// What of an address the module hands a service the host may read or write: guest memory, flash,
// or the module's own image. Services read every record the module hands them through this, and
// write only where it says, so a wild pointer of the module's is refused rather than followed.
#pragma once
#include <cstdint>

#include "sim/foundation/Engine.h"
#include "sim/foundation/FlashRegion.h"

namespace sim {

class GuestView {
 public:
  GuestView(const FlashRegion& flash, const Engine& engine) : flash_(flash), engine_(engine) {}

  // Host bytes of [address, address + size) when all of it is memory the module has; else null.
  const uint8_t* GuestBytes(uint32_t address, uint32_t size) const;
  // Host bytes of [address, address + size) when all of it is memory the module owns, which a
  // service may write for it (never the Foundation's tables, flash or this program's image);
  // else null.
  uint8_t* WritableBytes(uint32_t address, uint32_t size) const;
  // A record the module points at, as host bytes, or null when it is not all memory the module
  // has or not aligned as its type needs (the interfaces take naturally aligned records, which
  // the services read as typed objects).
  template <typename T>
  const T* Readable(const T* p) const {
    return p == nullptr || Address(p) % alignof(T) != 0
               ? nullptr
               : reinterpret_cast<const T*>(GuestBytes(Address(p), sizeof(T)));
  }
  // A record the module hands a service to fill, or null when it is not all memory it owns or
  // not aligned as its type needs.
  template <typename T>
  T* Writable(T* p) const {
    return p == nullptr || Address(p) % alignof(T) != 0
               ? nullptr
               : reinterpret_cast<T*>(WritableBytes(Address(p), sizeof(T)));
  }

 private:
  static uint32_t Address(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  }

  const FlashRegion& flash_;
  const Engine& engine_;
};

}  // namespace sim
