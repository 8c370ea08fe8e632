/*
 * Maps the single block of guest memory and controls who may use it. Get creates it on first use
 * and keeps it until the process ends. Take claims it for one user and aborts if it is already
 * claimed, so Give must come before the next Take.
 */
#include "sim/foundation/GuestMemory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {

GuestMemory::GuestMemory() : base_(nullptr), fixed_(false) {
  // Try a few fixed places; if none is free, any place still works, only less reproducibly.
  for (uint32_t candidate : {kPreferredBase, 0x60000000u, 0x70000000u, 0x48000000u}) {
    void* p = mmap(reinterpret_cast<void*>(candidate), kSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel that does not know the no-replace flag treats the address as a hint and may map
    // elsewhere; such a mapping is released before the next try.
    if (p == reinterpret_cast<void*>(candidate)) {
      base_ = static_cast<uint8_t*>(p);
      fixed_ = true;
      return;
    }
    if (p != MAP_FAILED) munmap(p, kSize);
  }
  void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "peisim: cannot map guest memory\n");
    std::abort();
  }
  base_ = static_cast<uint8_t*>(p);
}

void GuestMemory::Take() {
  if (taken_) {
    std::fprintf(stderr, "peisim: only one simulated Foundation may exist at a time\n");
    std::abort();
  }
  taken_ = true;
}

std::vector<std::pair<uint32_t, uint32_t>> GuestMemory::OwnedRanges() const {
  const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base_));
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // With the base at 0x50000000, the first range becomes 0x50010000 to 0x51000000.
  for (const auto& [begin, end] : kOwned) out.emplace_back(base + begin, base + end);
  return out;
}

GuestMemory& GuestMemory::Get() {
  static GuestMemory memory;
  return memory;
}

}  // namespace sim
