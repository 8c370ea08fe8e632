/*
 * Creates, enlarges and frees the anonymous mapping behind an array; a null base means nothing is
 * mapped yet.
 */
#include "sim/hw/MappedArray.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Huge pages pay off only once the array spans several of them.
constexpr size_t kHugePageFrom = 4 * 1024 * 1024;

[[noreturn]] void OutOfAddressSpace(size_t bytes) {
  std::fprintf(stderr, "peisim: cannot map %zu bytes for the trace\n", bytes);
  std::abort();
}

}  // namespace

void* GrowMapping(void* base, size_t old_bytes, size_t new_bytes) {
  void* grown = MAP_FAILED;
  if (base == nullptr) {
    grown = mmap(nullptr, new_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // The kernel may relocate the mapping, so pointers into the old one are invalid once this
    // returns.
    grown = mremap(base, old_bytes, new_bytes, MREMAP_MAYMOVE);
  }
  if (grown == MAP_FAILED) OutOfAddressSpace(new_bytes);
  // Huge pages are only a hint: if madvise fails, the mapping still works with ordinary pages.
  if (new_bytes >= kHugePageFrom) (void)madvise(grown, new_bytes, MADV_HUGEPAGE);
  return grown;
}

void ReleaseMapping(void* base, size_t bytes) {
  if (base != nullptr) munmap(base, bytes);
}

}  // namespace sim
