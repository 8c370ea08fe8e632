#include "sim/foundation/CallLog.h"

#include <cstdio>

namespace sim {

void CallLog::Log(const char* service, std::string detail, EFI_STATUS status) {
  if (!logging_) return;
  const uint64_t limit = bus_.watchdog().service_calls;
  if (calls_.size() >= limit) OverBudget("service calls", limit, service);
  calls_.push_back(ServiceCall{service, std::move(detail), status, bus_.clock().now_ns()});
  if (observer_) observer_(calls_.back());
}

void CallLog::OverBudget(const char* budget, uint64_t limit, const char* service) const {
  WatchdogStop stop;
  stop.reason = WatchdogStop::kBudget;
  stop.budget = budget;
  stop.limit = limit;
  stop.service = service;
  stop.time_ns = bus_.clock().now_ns();
  stop.accesses = bus_.access_count();
  char text[256];
  std::snprintf(text, sizeof(text),
                "budget: more than %llu %s (at %.6f s, %llu accesses); the boot stopped in a "
                "call of %s",
                static_cast<unsigned long long>(limit), budget,
                static_cast<double>(stop.time_ns) / 1e9,
                static_cast<unsigned long long>(stop.accesses), service);
  stop.message = text;
  throw BootStopped(std::move(stop));
}

}  // namespace sim
