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
#include "sim/hw/Clock.h"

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
  explicit CallLog(const Clock& clock) : clock_(clock) {}

  // From now on calls are the module's.
  void Start() { logging_ = true; }
  void Log(const char* service, std::string detail, EFI_STATUS status);
  // Runs after every logged call, with the call (a report can watch the boot's state).
  void set_observer(std::function<void(const ServiceCall&)> observer) {
    observer_ = std::move(observer);
  }
  const std::vector<ServiceCall>& calls() const { return calls_; }

 private:
  const Clock& clock_;
  bool logging_ = false;
  std::vector<ServiceCall> calls_;
  std::function<void(const ServiceCall&)> observer_;
};

}  // namespace sim
