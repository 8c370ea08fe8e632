// Addresses as the 32-bit guest sees them, and where this program itself lies in the 4 GiB
// space (what the module and the simulator's own constants may point into).
#pragma once
#include <cstdint>

extern "C" char __executable_start[];
extern "C" char _end[];

namespace sim {

inline uint32_t Addr(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// [begin, end) of this program's image: its code, constants and data.
struct HostProgramRange {
  uint32_t begin;
  uint32_t end;
  bool Holds(uint32_t address, uint32_t size) const {
    return address >= begin && address <= end && size <= end - address;
  }
};
inline HostProgramRange HostProgram() { return {Addr(__executable_start), Addr(_end)}; }

}  // namespace sim
