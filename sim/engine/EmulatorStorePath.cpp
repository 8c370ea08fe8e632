#include "sim/engine/EmulatorStorePath.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdint>

// The emulator calls these through its procedure linkage table, so the program's own
// definitions take their place. A page collection is a search tree of the locked pages, built
// by one call and freed by the other; memory_mapping finds the mapped region an address lies
// in, by a binary search of all of them.
struct page_collection;
struct uc_struct;
struct MemoryRegion;

namespace {

struct EmptyCollection {
  void* tree;
  void* last;
};
EmptyCollection kNoPages{nullptr, nullptr};

using LockFn = page_collection* (*)(void*, uint64_t, uint64_t);
using UnlockFn = void (*)(page_collection*);
using MappingFn = MemoryRegion* (*)(uc_struct*, uint64_t);

// The one region whose lookups are answered here (the one holding the guest stack).
struct KnownRegion {
  uc_struct* uc = nullptr;
  uint64_t begin = 0, size = 0;
  MemoryRegion* region = nullptr;
};
KnownRegion known;

bool IsMeasuredVersion() {
  unsigned major = 0, minor = 0;
  const unsigned version = uc_version(&major, &minor);
  return major == 2 && minor == 0 && ((version >> 8) & 0xFF) == 1;
}
// Settled when the program starts, before any emulator runs: the locks below ask it per store.
const bool kMeasuredVersion = IsMeasuredVersion();

// The emulator's own functions, for any other version.
template <typename Fn>
Fn Library(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"), used)) page_collection*
page_collection_lock_x86_64(void* uc, uint64_t start, uint64_t end) {
  if (kMeasuredVersion) return reinterpret_cast<page_collection*>(&kNoPages);
  static const LockFn lock = Library<LockFn>("page_collection_lock_x86_64");
  return lock(uc, start, end);
}

extern "C" __attribute__((visibility("default"), used)) void page_collection_unlock_x86_64(
    page_collection* pages) {
  if (pages == reinterpret_cast<page_collection*>(&kNoPages)) return;
  static const UnlockFn unlock = Library<UnlockFn>("page_collection_unlock_x86_64");
  unlock(pages);
}

extern "C" __attribute__((visibility("default"), used)) MemoryRegion* memory_mapping(
    uc_struct* uc, uint64_t address) {
  if (uc == known.uc && address - known.begin < known.size) return known.region;
  static const MappingFn mapping = Library<MappingFn>("memory_mapping");
  return mapping(uc, address);
}

namespace sim {

bool EmulatorStoresTakeShortPath() {
  // The emulator binds to the first definition the dynamic linker finds: this program's, when
  // the link exported it.
  static const bool taken =
      kMeasuredVersion && dlsym(RTLD_DEFAULT, "page_collection_lock_x86_64") ==
                              reinterpret_cast<void*>(&page_collection_lock_x86_64);
  return taken;
}

void EmulatorRemembersRegion(uc_struct* uc, uint64_t begin, uint64_t size) {
  known = KnownRegion{};
  if (!EmulatorStoresTakeShortPath()) return;
  MemoryRegion* region = memory_mapping(uc, begin);
  if (region != nullptr) known = KnownRegion{uc, begin, size, region};
}

void EmulatorForgetsRegions(uc_struct* uc) {
  if (known.uc == uc) known = KnownRegion{};
}

}  // namespace sim
