/*
 * Builds a HOB list in a fixed part of guest memory and watches for writes that stray past its
 * end. The constructor lays a hand-off HOB and an end HOB. CreateHob and AddGuidHob both go
 * through AddRawHob, which puts the new HOB over the old end HOB and writes another end HOB after
 * it. end_ is the list's own record of where it ends, and the hand-off HOB's pointer is set from
 * it. Before end_ moves, damage found there is saved in end_violations_, because the new HOB would
 * wipe it out.
 */
#include "sim/foundation/HobList.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "sim/base/Address.h"
#include "sim/base/Format.h"
#include "sim/foundation/GuestMemory.h"
#include "sim/foundation/Guid.h"

namespace sim {
namespace {

constexpr EFI_HOB_GENERIC_HEADER kEndHob = {EFI_HOB_TYPE_END_OF_HOB_LIST,
                                            sizeof(EFI_HOB_GENERIC_HEADER), 0};

}  // namespace

// The arena may not reach into the pool, so a larger arena_size is cut to the distance between the
// two offsets.
HobList::HobList(CallLog& log, Pool& peers, const std::vector<EFI_GUID>& withheld,
                 uint32_t arena_size, uint32_t boot_mode)
    : log_(log),
      peers_(peers),
      withheld_(withheld),
      start_(GuestMemory::Get().At(GuestMemory::kHobOffset)),
      end_(start_ + sizeof(EFI_HOB_HANDOFF_INFO_TABLE)),
      arena_size_(
          std::min<uint32_t>(arena_size, GuestMemory::kPoolOffset - GuestMemory::kHobOffset)) {
  const GuestMemory& memory = GuestMemory::Get();
  std::memset(start_, 0, arena_size_);
  // A hand-off HOB, then the end HOB.
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(start_);
  phit->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  phit->Version = 9;
  phit->BootMode = boot_mode;
  phit->EfiMemoryBottom = Addr(memory.At(GuestMemory::kPoolOffset));
  phit->EfiMemoryTop =
      phit->EfiMemoryBottom + (GuestMemory::kFlashOffset - GuestMemory::kPoolOffset);
  // The free range is the whole range, from the start of the pool to the start of flash.
  phit->EfiFreeMemoryBottom = phit->EfiMemoryBottom;
  phit->EfiFreeMemoryTop = phit->EfiMemoryTop;
  phit->EfiEndOfHobList = Addr(end_);
  std::memcpy(end_, &kEndHob, sizeof(kEndHob));
  LayTailGuard();
}

EFI_STATUS HobList::CreateHob(UINT16 type, UINT16 length, void** hob) {
  // Counted before any check, so a call refused for bad arguments also uses up a number that
  // FailCreateHob may name.
  ++create_count_;
  const std::string detail = "type " + std::to_string(type) + " length " + std::to_string(length);
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    log_.Log("CreateHob", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (fail_hobs_.count(create_count_) != 0) {
    log_.Log("CreateHob", detail + " (injected failure)", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  // The header keeps the length asked for and the next HOB follows right after it, so every walk
  // that steps by the header's length (ours, the report's, a later phase's) finds the next HOB,
  // even after an odd-length HOB.
  std::vector<uint8_t> bytes(length, 0);
  EFI_HOB_GENERIC_HEADER header{type, length, 0};
  std::memcpy(bytes.data(), &header, sizeof(header));
  void* placed = AddRawHob(bytes.data(), length);
  // As on the other failure paths, *hob is left as it was.
  if (placed == nullptr) {
    log_.Log("CreateHob", detail, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  *hob = placed;
  created_.push_back(Addr(placed));
  log_.Log("CreateHob", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

void* HobList::AddRawHob(const void* bytes, uint32_t size) {
  const uint32_t used = static_cast<uint32_t>(end_ - start_);
  // The first test keeps the sum in the second from wrapping on a huge size. The sum includes the
  // 8-byte end HOB: with 64 bytes left after the last HOB, the largest that fits is 56.
  if (size > arena_size_ || used + size + sizeof(EFI_HOB_GENERIC_HEADER) > arena_size_) {
    return nullptr;
  }
  const auto* header = static_cast<const EFI_HOB_GUID_TYPE*>(bytes);
  // A HOB is diverted only if its own header agrees with size. The capacity test comes first, so
  // even a withheld HOB is refused when the arena has no room for it.
  if (size >= sizeof(EFI_HOB_GUID_TYPE) && header->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
      header->Header.HobLength == size && ContainsGuid(withheld_, header->Name)) {
    void* copy = peers_.AllocatePeerMemory(size);
    std::memcpy(copy, bytes, size);
    return copy;
  }
  // The list grows over its end: what a stray write left there (or in the hand-off HOB's end
  // pointer) is kept before it is overwritten.
  ScanEnd(end_violations_);
  // Both scans compare against the current end_, so they must run before it moves.
  ScanHandOff(end_violations_);
  uint8_t* placed = end_;
  std::memcpy(placed, bytes, size);
  end_ = placed + size;
  std::memcpy(end_, &kEndHob, sizeof(kEndHob));
  reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(start_)->EfiEndOfHobList = Addr(end_);
  LayTailGuard();
  return placed;
}

EFI_HOB_GUID_TYPE* HobList::AddGuidHob(const EFI_GUID& name, const void* data, uint32_t size,
                                       bool exact_length) {
  // HobLength has 16 bits and the header takes 24 bytes, so size may be at most 65511. Subtracting
  // here, rather than adding to size, also rules out a wrap.
  if (size > 0xFFFF - sizeof(EFI_HOB_GUID_TYPE)) return nullptr;
  // Rounding up to 8 keeps the next HOB aligned if this one is. A size of 5 gives 24 + 5 = 29,
  // then 32 with three zero bytes at the tail; exact_length keeps 29.
  const uint32_t length = exact_length ? sizeof(EFI_HOB_GUID_TYPE) + size
                                       : (sizeof(EFI_HOB_GUID_TYPE) + size + 7u) & ~7u;
  // Rounding can pass the 16-bit limit: a size of 65511 gives 65535, which rounds to 65536 and
  // would be stored as length 0.
  if (length > 0xFFF8 && !exact_length) return nullptr;
  std::vector<uint8_t> bytes(length, 0);
  EFI_HOB_GUID_TYPE header{{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(length), 0}, name};
  std::memcpy(bytes.data(), &header, sizeof(header));
  if (size != 0) std::memcpy(bytes.data() + sizeof(header), data, size);
  return static_cast<EFI_HOB_GUID_TYPE*>(AddRawHob(bytes.data(), length));
}

void HobList::AddGuids(std::vector<EFI_GUID>& out) const {
  for (const uint8_t* p = start_; p < end_;) {
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
    // A length below 8 would stall the walk or put the next step inside this header, so the walk
    // ends there.
    if (h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST)
      break;
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && h->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const EFI_GUID& name = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(p)->Name;
      if (!ContainsGuid(out, name)) out.push_back(name);
    }
    p += h->HobLength;
  }
}

void HobList::LayTailGuard() {
  uint8_t* end = end_ + sizeof(EFI_HOB_GENERIC_HEADER);
  const uint32_t left = arena_size_ - static_cast<uint32_t>(end - start_);
  // The guard shrinks as the list nears the end of the arena, down to nothing when the end HOB
  // takes the last bytes.
  std::memset(end, kGuardByte, std::min(left, kGuardSize));
}

// A write past the last HOB the module created changes the end HOB first.
void HobList::ScanEnd(std::vector<GuardViolation>& out) const {
  const uint8_t* end = end_;
  ScanGuard(out, "the end HOB", end, reinterpret_cast<const uint8_t*>(&kEndHob), sizeof(kEndHob));
  end += sizeof(EFI_HOB_GENERIC_HEADER);
  // This length must match the one LayTailGuard used, or bytes that were never filled would be
  // compared.
  const uint32_t left = arena_size_ - static_cast<uint32_t>(end - start_);
  ScanGuard(out, "after the HOB list end", end, nullptr, std::min(left, kGuardSize));
}

void HobList::ScanHandOff(std::vector<GuardViolation>& out) const {
  const uint64_t stated = phit()->EfiEndOfHobList;
  if (stated == Addr(end_)) return;
  // Held in 64 bits so that its bytes can be compared one for one with the field's.
  const uint64_t expected = Addr(end_);
  const uint8_t* field = start_ + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);
  ScanGuard(out,
            "the hand-off HOB's EfiEndOfHobList, " + Hex(stated, 8) + " (the list ends at " +
                Hex(expected, 8) + ")",
            field, reinterpret_cast<const uint8_t*>(&expected), sizeof(expected));
}

// Copies without clearing, so a second call reports the same violations again.
void HobList::ScanKeptEnd(std::vector<GuardViolation>& out) const {
  out.insert(out.end(), end_violations_.begin(), end_violations_.end());
}

}  // namespace sim
