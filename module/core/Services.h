// The PEI services as the module calls them. The services pointer is always the one the
// Foundation keeps below the IDT base.
#pragma once
#include "pi/FirmwareVolume.h"
#include "pi/Hob.h"
#include "pi/PeiServices.h"

inline const EFI_PEI_SERVICES** PeiServices() { return GetPeiServicesTablePointer(); }

// AllocatePool followed by a zero fill; null on any failure.
void* AllocateZeroPool(UINTN size);

// LocatePpi, instance 0. descriptor may be null.
[[nodiscard]] EFI_STATUS LocatePpi(const EFI_GUID* guid, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                   void** ppi);

// A bounded walk over a HOB list. When the list starts with a hand-off HOB, its end-of-list
// address bounds the walk; a HOB shorter than its header, or one that runs past that bound, ends
// the walk as the end HOB does, so a corrupt list is never read past its end or looped on.
class HobWalk {
 public:
  explicit HobWalk(const void* hob_list);
  // The current HOB, or null when the walk has ended.
  const EFI_HOB_GENERIC_HEADER* Current() const { return current_; }
  void Next();

 private:
  void Check();
  const EFI_HOB_GENERIC_HEADER* current_;
  UINTN limit_;  // one past the last byte that may belong to the list
  UINT32 steps_;
};

// First GUID HOB with the given name at or after hob_list; null when there is none.
const EFI_HOB_GUID_TYPE* FindGuidHobFrom(const void* hob_list, const EFI_GUID* name);

// Data of a GUID HOB (byte 24 on) and its length.
inline const void* GuidHobData(const EFI_HOB_GUID_TYPE* hob) { return hob + 1; }
inline UINT32 GuidHobDataSize(const EFI_HOB_GUID_TYPE* hob) {
  return hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
}

// The data (HOB start + 0x18) of the first GUID HOB with this name in the HOB list. *data is set
// to null first; EFI_NOT_FOUND when no such HOB lies on the list before its end or before a
// malformed HOB, or when that HOB's length states fewer than min_data_size data bytes (too short
// for what the caller reads: as good as absent), else the GetHobList status.
[[nodiscard]] EFI_STATUS FindGuidHob(const EFI_GUID* guid, UINT32 min_data_size, void** data);
[[nodiscard]] inline EFI_STATUS FindGuidHob(const EFI_GUID* guid, void** data) {
  return FindGuidHob(guid, 0, data);
}
