// Bytes next to memory the module was given that it must never write: the guard after each pool
// allocation and each peer allocation, the bytes after the HOB list's end, the Foundation's own
// tables and the flash images. A guard is either filled with the guard byte, or a snapshot of
// bytes that must stay as they are.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint32_t kGuardSize = 16;
inline constexpr uint32_t kPoolTailGuardSize = 256;
inline constexpr uint8_t kGuardByte = 0xFD;

struct GuardViolation {
  std::string area;  // "pool allocation 3 (12 bytes at 0x50200010)", "flash 0xFF820000", ...
  uint32_t address;  // the first changed byte
  uint32_t bytes;    // how many bytes of the guarded range changed
};

// Adds a violation when any of `size` bytes at `at` differs from `expected` (null: the guard byte).
void ScanGuard(std::vector<GuardViolation>& out, const std::string& area, const uint8_t* at,
               const uint8_t* expected, uint32_t size);

// The guards laid after allocations, and the snapshot of the Foundation's own tables.
class Guards {
 public:
  // Fills [at, at + size) with the guard byte and watches it.
  void Lay(std::string area, uint8_t* at, uint32_t size);
  // Watches [at, at + size) as it is now.
  void Snapshot(std::string area, const uint8_t* at, uint32_t size);
  void ScanLaid(std::vector<GuardViolation>& out) const;
  void ScanSnapshots(std::vector<GuardViolation>& out) const;

 private:
  struct Laid {
    std::string area;
    uint8_t* at;
    uint32_t size;
  };
  struct Kept {
    std::string area;
    const uint8_t* at;
    std::vector<uint8_t> bytes;
  };
  std::vector<Laid> laid_;
  std::vector<Kept> snapshots_;
};

}  // namespace sim
