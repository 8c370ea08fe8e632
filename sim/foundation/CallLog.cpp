#include "sim/foundation/CallLog.h"

namespace sim {

void CallLog::Log(const char* service, std::string detail, EFI_STATUS status) {
  if (!logging_) return;
  calls_.push_back(ServiceCall{service, std::move(detail), status, clock_.now_ns()});
  if (observer_) observer_(calls_.back());
}

}  // namespace sim
