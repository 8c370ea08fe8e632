// The pool the module allocates from (AllocatePool), with its limit and its injected failures,
// and the peer memory the board's earlier modules are given. Each allocation is followed by a
// guard; the free pool after the last one is kept filled with the guard byte, so a stray write
// there is found when the next allocation takes it over.
#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include "pi/PiTypes.h"
#include "sim/foundation/CallLog.h"
#include "sim/foundation/Guards.h"

namespace sim {

struct PoolAllocation {
  uint32_t address;
  uint32_t size;
};

class Pool {
 public:
  Pool(CallLog& log, Guards& guards, uint32_t limit);

  EFI_STATUS AllocatePool(UINTN size, void** buffer);
  // Zeroed, lives as long as the pool; aborts when peer memory is exhausted (a board too large
  // for the simulator, not a module error).
  void* AllocatePeerMemory(uint32_t size);

  void FailAllocation(uint32_t nth) { fail_allocations_.insert(nth); }  // 1-based
  void set_limit(uint32_t limit) { limit_ = limit; }

  const std::vector<PoolAllocation>& allocations() const { return allocations_; }
  const std::vector<PoolAllocation>& peer_blocks() const { return peer_blocks_; }
  // [start, start + used) of each: the peer memory, and the pool in use.
  const uint8_t* peer_start() const;
  uint32_t peer_used() const { return peer_used_; }
  const uint8_t* pool_start() const { return start_; }
  uint32_t pool_used() const { return used_; }

  // What stray writes changed the free pool: those kept when allocations took it over, then
  // the free pool as it is now.
  void ScanFreePool(std::vector<GuardViolation>& out) const;

 private:
  void ScanTail(std::vector<GuardViolation>& out) const;
  // The free pool just past the last allocation's guard.
  uint32_t TailSize() const;

  CallLog& log_;
  Guards& guards_;
  uint8_t* start_;
  uint32_t used_ = 0;
  uint32_t limit_;
  std::set<uint32_t> fail_allocations_;
  uint32_t allocation_count_ = 0;
  std::vector<PoolAllocation> allocations_;
  uint32_t peer_used_ = 0;
  std::vector<PoolAllocation> peer_blocks_;
  std::vector<GuardViolation> tail_violations_;  // found when an allocation took the tail
};

}  // namespace sim
