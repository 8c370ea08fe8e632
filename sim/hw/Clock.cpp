#include "sim/hw/Clock.h"

namespace sim {

uint32_t Clock::PmTimerTicksAfter(uint64_t delta) const {
  constexpr uint64_t kHz = 3579545u;
  if (delta <= 1000000) {
    const uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(delta)) * kHz;
    pm_steps_[1] = pm_steps_[0];
    pm_steps_[0] = PmStep{delta, static_cast<uint32_t>(product / kNsPerSecond),
                          static_cast<uint32_t>(product % kNsPerSecond)};
    pm_memo_ticks_ += pm_steps_[0].ticks;
    pm_memo_frac_ += pm_steps_[0].frac;
    if (pm_memo_frac_ >= kNsPerSecond) {
      pm_memo_frac_ -= kNsPerSecond;
      ++pm_memo_ticks_;
    }
  } else {
    const uint64_t seconds = now_ns_ / kNsPerSecond;
    const uint64_t rest = now_ns_ % kNsPerSecond;
    pm_memo_ticks_ = static_cast<uint32_t>(seconds * kHz + rest * kHz / kNsPerSecond);
    pm_memo_frac_ = static_cast<uint32_t>(rest * kHz % kNsPerSecond);
  }
  return pm_memo_ticks_;
}

}  // namespace sim
