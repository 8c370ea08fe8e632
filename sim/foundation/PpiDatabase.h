// The PPI database: installed PPIs in order, re-installation, lookup by GUID and instance, and
// the notifications registered on them. A notification runs once for each matching PPI
// installed after it, and at once when one already is.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "pi/PeiServices.h"
#include "sim/foundation/CallLog.h"
#include "sim/foundation/GuestView.h"
#include "sim/hw/Clock.h"

namespace sim {

struct PpiEntry {
  const EFI_PEI_PPI_DESCRIPTOR* descriptor;
  EFI_GUID guid;
  void* interface;
};

struct PpiEvent {
  enum Kind { kInstall, kReinstall };
  Kind kind;
  EFI_GUID guid;
  uint32_t descriptor;
  uint32_t interface;
  bool by_module;  // false: a peer installed it before the module ran, or the Foundation did
  uint64_t time_ns;
};

struct NotifyRun {
  EFI_GUID guid;
  EFI_STATUS status;
  uint64_t time_ns;
};

class PpiDatabase {
 public:
  // Runs a notify callback of the module with the PPI that was installed.
  using RunNotify = std::function<EFI_STATUS(const EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi)>;
  PpiDatabase(CallLog& log, const GuestView& guest, const Clock& clock, RunNotify run_notify)
      : log_(log), guest_(guest), clock_(clock), run_notify_(std::move(run_notify)) {}

  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* descriptor, bool by_module);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                          const EFI_PEI_PPI_DESCRIPTOR* new_ppi);
  EFI_STATUS LocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                       void** ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor);

  const std::vector<PpiEntry>& ppis() const { return ppis_; }
  const std::vector<PpiEvent>& events() const { return events_; }
  const std::vector<NotifyRun>& notify_runs() const { return notify_runs_; }
  // What the end-of-PEI notification returned, once it ran.
  std::optional<EFI_STATUS> end_of_pei_status() const { return end_of_pei_status_; }

 private:
  void SignalNotifications(const EFI_GUID& guid, void* interface, const char* service);
  // Stops the boot in `service` when the database holds its budget of PPIs, notifications and
  // notify runs: each call adds at most 64 of them, and each is searched on every install.
  void CheckBudget(const char* service) const;

  CallLog& log_;
  const GuestView& guest_;
  const Clock& clock_;
  RunNotify run_notify_;
  std::vector<PpiEntry> ppis_;
  std::vector<PpiEvent> events_;
  std::vector<std::pair<const EFI_PEI_NOTIFY_DESCRIPTOR*, EFI_GUID>> notifies_;
  std::vector<NotifyRun> notify_runs_;
  std::optional<EFI_STATUS> end_of_pei_status_;
};

}  // namespace sim
