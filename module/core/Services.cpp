/*
 * Wraps pool allocation, PPI lookup and HOB search over the Foundation's services table. A GUID
 * lookup fetches the HOB list, steps through it with HobWalk and measures the first match. HobWalk
 * runs Check at construction and after each step, so Current gives either a header that passed the
 * bounds or null.
 */
#include "module/core/Services.h"

#include "pi/BaseMem.h"

void* AllocateZeroPool(UINTN size) {
  const EFI_PEI_SERVICES** services = PeiServices();
  void* buffer = nullptr;
  if (EFI_ERROR((*services)->AllocatePool(services, size, &buffer)) || buffer == nullptr) {
    return nullptr;
  }
  ZeroMem(buffer, size);
  return buffer;
}

EFI_STATUS LocatePpi(const EFI_GUID* guid, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  const EFI_PEI_SERVICES** services = PeiServices();
  return (*services)->LocatePpi(services, guid, 0, descriptor, ppi);
}

// The limit starts at the top of the address space and stays there without a usable hand-off HOB.
// With an end HOB at 0x1000 it becomes 0x1008.
HobWalk::HobWalk(const void* hob_list)
    : current_(static_cast<const EFI_HOB_GENERIC_HEADER*>(hob_list)), limit_(~0u), steps_(0) {
  if (current_ != nullptr && current_->HobType == EFI_HOB_TYPE_HANDOFF &&
      current_->HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    const UINT64 end = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(current_)->EfiEndOfHobList;
    const UINTN start = reinterpret_cast<UINTN>(current_);
    // The end-of-list address names the end HOB; the list's bytes include its 8-byte header.
    if (end >= start && end <= 0xFFFFFFFFull - sizeof(EFI_HOB_GENERIC_HEADER)) {
      limit_ = static_cast<UINTN>(end) + sizeof(EFI_HOB_GENERIC_HEADER);
    }
  }
  Check();
}

void HobWalk::Check() {
  // A well-formed list is far shorter; the step bound only keeps a corrupt one from looping.
  constexpr UINT32 kMaxHobs = 0x10000;
  if (current_ == nullptr) return;
  const UINTN at = reinterpret_cast<UINTN>(current_);
  // The order matters: limit_ - at is taken only once at is known not to exceed limit_, so it
  // cannot wrap, and the header is read only once its 8 bytes fit.
  if (steps_ >= kMaxHobs || at > limit_ || limit_ - at < sizeof(EFI_HOB_GENERIC_HEADER) ||
      current_->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
      current_->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || current_->HobLength > limit_ - at) {
    current_ = nullptr;
  }
}

// Check has already refused lengths below the header size, so each step moves forward; a call
// after the end does nothing.
void HobWalk::Next() {
  if (current_ == nullptr) return;
  current_ = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(
      reinterpret_cast<const UINT8*>(current_) + current_->HobLength);
  ++steps_;
  Check();
}

const EFI_HOB_GUID_TYPE* FindGuidHobFrom(const void* hob_list, const EFI_GUID* name) {
  for (HobWalk walk(hob_list); walk.Current() != nullptr; walk.Next()) {
    const EFI_HOB_GENERIC_HEADER* header = walk.Current();
    if (header->HobType != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    // A GUID HOB too short to hold its name ends the search, even if a match follows. This also
    // keeps GuidHobDataSize from wrapping on a returned HOB.
    if (header->HobLength < sizeof(EFI_HOB_GUID_TYPE)) return nullptr;
    const auto* guid_hob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(header);
    if (CompareGuid(&guid_hob->Name, name)) return guid_hob;
  }
  return nullptr;
}

EFI_STATUS FindGuidHob(const EFI_GUID* guid, UINT32 min_data_size, void** data) {
  *data = nullptr;
  const EFI_PEI_SERVICES** services = PeiServices();
  void* hob_list = nullptr;
  const EFI_STATUS status = (*services)->GetHobList(services, &hob_list);
  // A failed GetHobList leaves no list to walk.
  if (!EFI_ERROR(status) && hob_list != nullptr) {
    const EFI_HOB_GUID_TYPE* hob = FindGuidHobFrom(hob_list, guid);
    // Only the first match counts: with min_data_size 16, a HobLength of 0x20 leaves 8 data bytes
    // and fails, even if a longer HOB of that name follows.
    if (hob != nullptr && GuidHobDataSize(hob) >= min_data_size) {
      *data = const_cast<void*>(GuidHobData(hob));
    }
  }
  return *data == nullptr ? EFI_NOT_FOUND : status;
}
