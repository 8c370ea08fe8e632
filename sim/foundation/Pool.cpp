#include "sim/foundation/Pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/base/Address.h"
#include "sim/foundation/GuestMemory.h"

namespace sim {
namespace {

constexpr uint32_t kArena = GuestMemory::kFlashOffset - GuestMemory::kPoolOffset;
constexpr uint32_t kPeerArena = GuestMemory::kHobOffset - GuestMemory::kPeerOffset;

}  // namespace

Pool::Pool(CallLog& log, Guards& guards, uint32_t limit)
    : log_(log),
      guards_(guards),
      start_(GuestMemory::Get().At(GuestMemory::kPoolOffset)),
      limit_(limit) {
  // A guard before the first allocation too, so every allocation has one on either side.
  guards_.Lay("pool start", start_, kGuardSize);
  used_ = kGuardSize;
  std::memset(start_ + used_, kGuardByte, TailSize());
}

const uint8_t* Pool::peer_start() const { return GuestMemory::Get().At(GuestMemory::kPeerOffset); }

EFI_STATUS Pool::AllocatePool(UINTN size, void** buffer) {
  ++allocation_count_;
  const std::string detail = std::to_string(size);
  if (buffer == nullptr) {
    log_.Log("AllocatePool", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (fail_allocations_.count(allocation_count_) != 0) {
    log_.Log("AllocatePool", detail + " (injected failure)", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  const uint32_t aligned = (static_cast<uint32_t>(size) + 7u) & ~7u;
  const uint32_t limit = std::min(limit_, kArena);
  // Each allocation is followed by its guard (alignment padding included); the limit counts both.
  if (size > limit || used_ > limit || aligned + kGuardSize > limit - used_) {
    log_.Log("AllocatePool", detail, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  // The allocation takes over the free pool: what a stray write left there is kept first.
  ScanTail(tail_violations_);
  uint8_t* p = start_ + used_;
  // Fresh pool is not zeroed on real hardware; a recognisable fill shows reads of unset bytes.
  std::memset(p, 0xAF, size);
  char area[64];
  std::snprintf(area, sizeof(area), "pool allocation %u (%u bytes at 0x%08X)",
                static_cast<uint32_t>(allocations_.size() + 1), static_cast<uint32_t>(size),
                Addr(p));
  guards_.Lay(area, p + size, aligned - static_cast<uint32_t>(size) + kGuardSize);
  used_ += aligned + kGuardSize;
  std::memset(start_ + used_, kGuardByte, TailSize());
  allocations_.push_back(PoolAllocation{Addr(p), static_cast<uint32_t>(size)});
  *buffer = p;
  log_.Log("AllocatePool", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

void* Pool::AllocatePeerMemory(uint32_t size) {
  const uint32_t aligned = (size + 7u) & ~7u;
  if (size > kPeerArena || aligned + kGuardSize > kPeerArena - peer_used_) {
    std::fprintf(stderr, "peisim: peer memory exhausted\n");
    std::abort();
  }
  uint8_t* p = GuestMemory::Get().At(GuestMemory::kPeerOffset + peer_used_);
  peer_used_ += aligned + kGuardSize;
  std::memset(p, 0, size);
  peer_blocks_.push_back(PoolAllocation{Addr(p), size});
  // The guard takes the alignment padding too: a write one byte past the record is caught.
  char area[64];
  std::snprintf(area, sizeof(area), "peer memory (%u bytes at 0x%08X)", size, Addr(p));
  guards_.Lay(area, p + size, aligned - size + kGuardSize);
  return p;
}

uint32_t Pool::TailSize() const { return std::min(kPoolTailGuardSize, kArena - used_); }

void Pool::ScanTail(std::vector<GuardViolation>& out) const {
  ScanGuard(out, "free pool after the last allocation", start_ + used_, nullptr, TailSize());
}

void Pool::ScanFreePool(std::vector<GuardViolation>& out) const {
  out.insert(out.end(), tail_violations_.begin(), tail_violations_.end());
  ScanTail(out);
}

}  // namespace sim
