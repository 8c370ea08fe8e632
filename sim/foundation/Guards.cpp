/*
 * Watches memory ranges that must not change and reports those that did. Lay fills a range with
 * the guard byte and Snapshot copies its present bytes; the two scans later pass each range to
 * ScanGuard, which adds at most one violation per range. Only raw pointers to the ranges are kept,
 * so that memory must stay readable until the last scan.
 */
#include "sim/foundation/Guards.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/base/Address.h"

namespace sim {

void ScanGuard(std::vector<GuardViolation>& out, const std::string& area, const uint8_t* at,
               const uint8_t* expected, uint32_t size) {
  // Nearly every guard is intact: compare it whole first, byte by byte only when it is not.
  if (expected != nullptr) {
    if (size == 0 || std::memcmp(at, expected, size) == 0) return;
  } else {
    uint8_t guard[kPoolTailGuardSize];
    std::memset(guard, kGuardByte, sizeof(guard));
    bool intact = true;
    // Compares in pieces of the pattern's size, the last one possibly shorter: 600 bytes go as
    // 256, 256 and 88.
    for (uint32_t done = 0; done < size && intact; done += kPoolTailGuardSize) {
      const uint32_t n = std::min(size - done, kPoolTailGuardSize);
      intact = std::memcmp(at + done, guard, n) == 0;
    }
    if (intact) return;
  }
  uint32_t changed = 0;
  const uint8_t* first = nullptr;
  for (uint32_t i = 0; i < size; ++i) {
    if (at[i] != (expected != nullptr ? expected[i] : kGuardByte)) {
      if (first == nullptr) first = at + i;
      ++changed;
    }
  }
  if (changed != 0) out.push_back(GuardViolation{area, Addr(first), changed});
}

void Guards::Lay(std::string area, uint8_t* at, uint32_t size) {
  std::memset(at, kGuardByte, size);
  laid_.push_back(Laid{std::move(area), at, size});
}

void Guards::Snapshot(std::string area, const uint8_t* at, uint32_t size) {
  snapshots_.push_back(Kept{std::move(area), at, std::vector<uint8_t>(at, at + size)});
}

void Guards::ScanLaid(std::vector<GuardViolation>& out) const {
  for (const Laid& g : laid_) ScanGuard(out, g.area, g.at, nullptr, g.size);
}

void Guards::ScanSnapshots(std::vector<GuardViolation>& out) const {
  // Scanning does not refresh the copy, so a lasting change is reported again by each scan.
  for (const Kept& k : snapshots_) {
    ScanGuard(out, k.area, k.at, k.bytes.data(), static_cast<uint32_t>(k.bytes.size()));
  }
}

}  // namespace sim
