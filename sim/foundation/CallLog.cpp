/*
 * Appends timestamped service calls to a list and turns an exhausted budget into an exception
 * carrying the bus's clock and access count.
 */
#include "sim/foundation/CallLog.h"

namespace sim {

void CallLog::Log(const char* service, std::string detail, EFI_STATUS status) {
  if (!logging_) return;
  const uint64_t limit = bus_.watchdog().service_calls;
  // Checked before the append: with a limit of 3, the fourth call throws unrecorded and
  // unobserved.
  if (calls_.size() >= limit) OverBudget("service calls", limit, service);
  calls_.push_back(ServiceCall{service, std::move(detail), status, bus_.clock().now_ns()});
  // The reference may dangle once a later call grows the vector.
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
  // Reads the time and access count set above.
  stop.message = BudgetStopMessage(budget, limit, stop.time_ns, stop.accesses,
                                   std::string("call of ") + service);
  throw BootStopped(std::move(stop));
}

}  // namespace sim
