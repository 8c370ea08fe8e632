// The services the module called, in order, with what each call named and returned. Calls are
// logged only while the module runs (a boot, or a board attached for direct calls): what the
// board itself does while it is built is not the module's.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pi/PiTypes.h"
#include "sim/hw/Bus.h"

namespace sim {

// One call the module made to a service, in order.
struct ServiceCall {
  std::string service;  // "LocatePpi", "GetVariable", ...
  std::string detail;   // the GUID, variable name, type or size the call named
  EFI_STATUS status;
  uint64_t time_ns;
};

class CallLog {
 public:
  explicit CallLog(const Bus& bus) : bus_(bus) {}

  // From now on calls are the module's.
  void Start() { logging_ = true; }
  // Logs a call; a call past the bus's service-call budget stops the boot instead.
  void Log(const char* service, std::string detail, EFI_STATUS status);
  // Stops the boot (throws BootStopped) in `service`, past `limit` of the named budget.
  [[noreturn]] void OverBudget(const char* budget, uint64_t limit, const char* service) const;
  // Runs after every logged call, with the call (a report can watch the boot's state).
  void set_observer(std::function<void(const ServiceCall&)> observer) {
    observer_ = std::move(observer);
  }
  const std::vector<ServiceCall>& calls() const { return calls_; }
  const WatchdogLimits& limits() const { return bus_.watchdog(); }

 private:
  const Bus& bus_;
  bool logging_ = false;
  std::vector<ServiceCall> calls_;
  std::function<void(const ServiceCall&)> observer_;
};

}  // namespace sim
