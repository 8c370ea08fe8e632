/*
 * Checks descriptor lists that the module passes, records them in order and calls back into the
 * module when a GUID matches. A descriptor is handled as two pointers: the address the module
 * passed, which is stored and handed back, and the readable view from guest_, through which its
 * fields are read. InstallPpi and ReInstallPpi record first and then go through
 * SignalNotifications, so a callback that looks up the PPI finds it. Callbacks can re-enter these
 * methods and grow the vectors, so no loop relies on a reference into a member vector after
 * running one.
 */
#include "sim/foundation/PpiDatabase.h"

#include "pi/Guids.h"
#include "sim/base/Address.h"
#include "sim/foundation/Guid.h"

namespace sim {

// Works in two passes: the first checks the whole list into a local vector, the second records it.
// A bad descriptor anywhere in the list therefore leaves the database unchanged, with no
// notification run.
EFI_STATUS PpiDatabase::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* descriptor, bool by_module) {
  if (descriptor == nullptr) {
    log_.Log("InstallPpi", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // A list of descriptors ends with the one that has the end-of-list flag.
  // Each descriptor and its GUID are read only where the module has memory.
  std::vector<std::pair<const EFI_PEI_PPI_DESCRIPTOR*, const EFI_PEI_PPI_DESCRIPTOR*>> list;
  // The walk stops after 64 descriptors even when no end-of-list flag was met, and those 64 are
  // then installed as the list.
  for (const EFI_PEI_PPI_DESCRIPTOR* d = descriptor; list.size() < 64; ++d) {
    const EFI_PEI_PPI_DESCRIPTOR* h = guest_.Readable(d);
    if (h == nullptr || (h->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 ||
        guest_.Readable(h->Guid) == nullptr) {
      log_.Log("InstallPpi", "bad descriptor", EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    list.emplace_back(d, h);
    if (h->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // Each PPI is recorded and signalled before the next one is added, so a callback for the first
  // PPI of a list cannot yet locate the second.
  for (const auto& [d, h] : list) {
    const EFI_GUID guid = *guest_.Readable(h->Guid);
    CheckBudget("InstallPpi");
    ppis_.push_back(PpiEntry{d, guid, h->Ppi});
    events_.push_back(
        PpiEvent{PpiEvent::kInstall, guid, Addr(d), Addr(h->Ppi), by_module, clock_.now_ns()});
    log_.Log("InstallPpi", GuidToString(guid), EFI_SUCCESS);
    SignalNotifications(guid, h->Ppi, "InstallPpi");
  }
  return EFI_SUCCESS;
}

// Replaces the entry in place, which keeps its position and so the instance number LocatePpi
// counts for an unchanged GUID. The old entry is matched by descriptor address, not by GUID, and
// the new descriptor may carry another GUID.
EFI_STATUS PpiDatabase::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                                     const EFI_PEI_PPI_DESCRIPTOR* new_ppi) {
  const EFI_PEI_PPI_DESCRIPTOR* h = guest_.Readable(new_ppi);
  if (old_ppi == nullptr || h == nullptr || guest_.Readable(h->Guid) == nullptr ||
      (h->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    log_.Log("ReInstallPpi", "bad descriptor", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID guid = *guest_.Readable(h->Guid);
  for (PpiEntry& entry : ppis_) {
    if (entry.descriptor == old_ppi) {
      entry = PpiEntry{new_ppi, guid, h->Ppi};
      events_.push_back(
          PpiEvent{PpiEvent::kReinstall, guid, Addr(new_ppi), Addr(h->Ppi), true, clock_.now_ns()});
      log_.Log("ReInstallPpi", GuidToString(guid), EFI_SUCCESS);
      // The callback may install PPIs and move the storage of ppis_, so `entry` must not be used
      // from here on; the arguments come from the local guid and the descriptor.
      SignalNotifications(guid, h->Ppi, "ReInstallPpi");
      return EFI_SUCCESS;
    }
  }
  log_.Log("ReInstallPpi", GuidToString(guid), EFI_NOT_FOUND);
  return EFI_NOT_FOUND;
}

EFI_STATUS PpiDatabase::LocatePpi(const EFI_GUID* guid, UINTN instance,
                                  EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  guid = guest_.Readable(guid);
  if (guid == nullptr || ppi == nullptr) {
    log_.Log("LocatePpi", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // Instances count from 0 among the matching GUIDs, in list order. With instance 1, the first
  // match compares 0 with 1 and is skipped, and the second compares 1 with 1 and is returned.
  UINTN seen = 0;
  for (const PpiEntry& entry : ppis_) {
    if (!CompareGuid(&entry.guid, guid)) continue;
    if (seen++ != instance) continue;
    // The descriptor is an optional output, unlike the interface pointer, which was required
    // above.
    if (descriptor != nullptr) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(entry.descriptor);
    *ppi = entry.interface;
    log_.Log("LocatePpi", GuidToString(*guid), EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  log_.Log("LocatePpi", GuidToString(*guid), EFI_NOT_FOUND);
  return EFI_NOT_FOUND;
}

EFI_STATUS PpiDatabase::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) {
    log_.Log("NotifyPpi", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  std::vector<std::pair<const EFI_PEI_NOTIFY_DESCRIPTOR*, EFI_GUID>> list;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = descriptor; list.size() < 64; ++d) {
    const UINT32 kinds =
        EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
    const EFI_PEI_NOTIFY_DESCRIPTOR* h = guest_.Readable(d);
    if (h == nullptr || (h->Flags & kinds) == 0 || guest_.Readable(h->Guid) == nullptr ||
        h->Notify == nullptr) {
      log_.Log("NotifyPpi", "bad descriptor", EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    list.emplace_back(d, *guest_.Readable(h->Guid));
    if (h->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // The whole list is registered before any callback runs, so a PPI installed by the first
  // callback also reaches the later notifications of the same list.
  for (const auto& [d, guid] : list) {
    CheckBudget("NotifyPpi");
    notifies_.emplace_back(d, guid);
    log_.Log("NotifyPpi", GuidToString(guid), EFI_SUCCESS);
  }
  // A notification whose PPI is already installed runs at once.
  for (const auto& [d, guid] : list) {
    for (const PpiEntry& entry : ppis_) {
      if (CompareGuid(&entry.guid, &guid)) {
        CheckBudget("NotifyPpi");
        const EFI_STATUS status = run_notify_(d, entry.interface);
        notify_runs_.push_back(NotifyRun{guid, status, clock_.now_ns()});
        // Only the first installed match is signalled here, however many instances exist. Leaving
        // the loop also matters because the callback may have grown ppis_ and invalidated the
        // iteration.
        break;
      }
    }
  }
  return EFI_SUCCESS;
}

void PpiDatabase::SignalNotifications(const EFI_GUID& guid, void* interface, const char* service) {
  // Copy: a callback may register further notifications.
  const auto registered = notifies_;
  for (const auto& [descriptor, notify_guid] : registered) {
    if (!CompareGuid(&notify_guid, &guid)) continue;
    CheckBudget(service);
    const EFI_STATUS status = run_notify_(descriptor, interface);
    notify_runs_.push_back(NotifyRun{guid, status, clock_.now_ns()});
    // The status is kept per run in notify_runs_, and here once more for the end-of-PEI GUID; with
    // several such notifications the last one to run decides.
    if (CompareGuid(&guid, &gEfiEndOfPeiSignalPpiGuid)) end_of_pei_status_ = status;
  }
}

void PpiDatabase::CheckBudget(const char* service) const {
  const uint64_t limit = log_.limits().ppi_entries;
  // The test comes before the addition: with a limit of 100, a sum of 99 still passes and a sum of
  // 100 stops the boot.
  if (ppis_.size() + notifies_.size() + notify_runs_.size() >= limit) {
    log_.OverBudget("PPIs, notifications and notify runs", limit, service);
  }
}

}  // namespace sim
