// The CPU emulator's path for guest stores to RAM. Debian 12's Unicorn (2.0.1) sends every such
// store through its check for code written on the fly, which locks the store's pages by building
// and freeing a search tree each time: two thirds of a store's host time. The emulator runs one
// processor on one thread, so the locks guard nothing; for the version measured, this program
// gives the emulator a lock that does nothing (the check itself still runs: a guest that writes
// its own code still runs the new code). Any other version keeps its own locks, and its own
// region lookups (below).
#pragma once
#include <cstdint>

struct uc_struct;

namespace sim {

// True when the emulator linked is the version whose store path was measured and it calls the
// page locks above. Calling it also links them into the program.
bool EmulatorStoresTakeShortPath();

// The emulator also looks up, for every store, the mapped region it lands in (its permission
// check), by a binary search of all regions. For the region that holds the guest stack, the
// answer can be kept: it stays valid until the region is unmapped or the emulator closed, and
// EmulatorForgetsRegions must be called before either. One region of one emulator at a time;
// does nothing unless the short path is taken.
void EmulatorRemembersRegion(uc_struct* uc, uint64_t begin, uint64_t size);
void EmulatorForgetsRegions(uc_struct* uc);

}  // namespace sim
