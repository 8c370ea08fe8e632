// The HOB list: a hand-off (PHIT) HOB first, HOBs appended before the end HOB, in an arena
// whose size a board can set, with injected CreateHob failures. The bytes after the end HOB are
// guarded: a write past the end of the list lands there first.
#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include "pi/Hob.h"
#include "pi/PiTypes.h"
#include "sim/foundation/CallLog.h"
#include "sim/foundation/Guards.h"
#include "sim/foundation/Pool.h"

namespace sim {

class HobList {
 public:
  // A GUID HOB of a withheld GUID goes to `peers`' memory instead of the list: its publisher
  // still has its bytes, the list not.
  HobList(CallLog& log, Pool& peers, const std::vector<EFI_GUID>& withheld, uint32_t arena_size,
          uint32_t boot_mode);

  EFI_STATUS CreateHob(UINT16 type, UINT16 length, void** hob);
  // Any HOB, bytes as given (header included); null when the arena is full.
  void* AddRawHob(const void* bytes, uint32_t size);
  EFI_HOB_GUID_TYPE* AddGuidHob(const EFI_GUID& name, const void* data, uint32_t size,
                                bool exact_length);
  void FailCreateHob(uint32_t nth) { fail_hobs_.insert(nth); }  // 1-based

  const uint8_t* start() const { return start_; }
  const EFI_HOB_HANDOFF_INFO_TABLE* phit() const {
    return reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(start_);
  }
  const std::vector<uint32_t>& created() const { return created_; }  // addresses
  // The end HOB, where this list put it: the hand-off HOB's EfiEndOfHobList is the module's to
  // read, and what it may have written there is never followed.
  const uint8_t* end() const { return end_; }
  // The list's bytes as far as its end HOB.
  const uint8_t* BytesEnd() const { return end_ + sizeof(EFI_HOB_GENERIC_HEADER); }
  // GUIDs of the GUID HOBs in the list, in order, each once, added to `out` if not there yet.
  void AddGuids(std::vector<EFI_GUID>& out) const;

  // What stray writes changed past the list's end: those kept when new HOBs moved the end, then
  // the end HOB and the guard after it as they are now.
  void ScanKeptEnd(std::vector<GuardViolation>& out) const;
  void ScanEnd(std::vector<GuardViolation>& out) const;
  // The hand-off HOB's EfiEndOfHobList when it no longer names the end HOB.
  void ScanHandOff(std::vector<GuardViolation>& out) const;

 private:
  void LayTailGuard();

  CallLog& log_;
  Pool& peers_;
  const std::vector<EFI_GUID>& withheld_;
  uint8_t* start_;
  uint8_t* end_;
  uint32_t arena_size_;
  std::set<uint32_t> fail_hobs_;
  uint32_t create_count_ = 0;
  std::vector<uint32_t> created_;
  std::vector<GuardViolation> end_violations_;  // found when a new HOB moved the end
};

}  // namespace sim
