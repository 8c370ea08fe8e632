/*
 * Brings the PM timer count up to now_ns_ for an unremembered step; the caller has already moved
 * pm_memo_ns_.
 */
#include "sim/hw/Clock.h"

namespace sim {

uint32_t Clock::PmTimerTicksSlow(uint64_t delta) const {
  if (delta <= 1000000) {
    pm_steps_[1] = pm_steps_[0];
    pm_steps_[0] = PmStepOf(static_cast<uint32_t>(delta));
    return CarryPmTimer(pm_steps_[0]);
  }
  // Splitting off whole seconds keeps rest * kPmTimerHz below 2^52, so 64 bits suffice.
  const uint64_t seconds = now_ns_ / kNsPerSecond;
  const uint64_t rest = now_ns_ % kNsPerSecond;
  pm_memo_ticks_ = static_cast<uint32_t>(seconds * kPmTimerHz + rest * kPmTimerHz / kNsPerSecond);
  pm_memo_frac_ = static_cast<uint32_t>(rest * kPmTimerHz % kNsPerSecond);
  return pm_memo_ticks_;
}

}  // namespace sim
