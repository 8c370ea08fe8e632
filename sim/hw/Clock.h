// The virtual clock. The simulator never reads the host clock: time advances only by the cost of
// each access the module makes, so every run is deterministic.
#pragma once
#include <cstdint>

namespace sim {

enum class AccessKind : uint8_t { kMmio, kIo, kMsr, kCpuid };
const char* AccessKindName(AccessKind kind);

struct AccessCosts {
  uint64_t io_ns = 1000;
  uint64_t mmio_ns = 250;
  uint64_t msr_ns = 100;
  uint64_t cpuid_ns = 100;
  // A poll (the same read again and again with no other access between) that has gone on for
  // poll_warmup reads takes poll_stride_ns a read from then on: a long busy wait ends within one
  // stride of where it would, at a small part of the host work. 0 keeps every read at its cost.
  uint64_t poll_warmup = 1000;
  uint64_t poll_stride_ns = 10000;
};

class Clock {
 public:
  uint64_t now_ns() const { return now_ns_; }
  void Advance(uint64_t ns) { now_ns_ += ns; }
  uint64_t CostOf(AccessKind kind) const {
    switch (kind) {
      case AccessKind::kIo:
        return costs_.io_ns;
      case AccessKind::kMmio:
        return costs_.mmio_ns;
      case AccessKind::kMsr:
        return costs_.msr_ns;
      case AccessKind::kCpuid:
        return costs_.cpuid_ns;
    }
    return 0;
  }
  const AccessCosts& costs() const { return costs_; }
  // Changing the costs changes the generation, so what was worked out from them is redone.
  void set_costs(const AccessCosts& costs) {
    costs_ = costs;
    ++costs_generation_;
  }
  uint32_t costs_generation() const { return costs_generation_; }

  // The ACPI PM timer: 24 bits at 3.579545 MHz, a function of the clock: floor(now * f / 1e9).
  // Polls read it every microsecond or so, so the count is carried forward from the last read
  // in 32-bit arithmetic: the whole ticks and remainder of the last two step lengths are
  // remembered (a delay's first read after a status read steps 2 us, the next ones 1 us), so a
  // repeated step costs one addition and at most one subtraction. Only the low 32 bits of the
  // count are kept: the timer shows the low 24.
  uint32_t PmTimerTicks() const {
    const uint64_t delta = now_ns_ - pm_memo_ns_;
    pm_memo_ns_ = now_ns_;
    if (delta != pm_steps_[0].ns) [[unlikely]] {
      if (delta != pm_steps_[1].ns) return PmTimerTicksSlow(delta);
      // The newer step first: a poll repeats its step, so the next reads hit at once.
      const PmStep older = pm_steps_[0];
      pm_steps_[0] = pm_steps_[1];
      pm_steps_[1] = older;
    }
    return CarryPmTimer(pm_steps_[0]);
  }
  // A step of the clock between two timer reads: its whole ticks and the remainder (in units of
  // 1e-9 tick). Exact for any step below 2^32 ns.
  struct PmStep {
    uint64_t ns;
    uint32_t ticks;
    uint32_t frac;
  };
  static PmStep PmStepOf(uint32_t ns) {
    const uint64_t product = static_cast<uint64_t>(ns) * kPmTimerHz;
    return PmStep{ns, static_cast<uint32_t>(product / kNsPerSecond),
                  static_cast<uint32_t>(product % kNsPerSecond)};
  }
  // The count when the timer was last read exactly `step` ago (a poll of it): carried by the
  // step worked out beforehand, with no subtraction; otherwise as PmTimerTicks.
  uint32_t PmTimerTicksAfter(const PmStep& step) const {
    if (pm_memo_ns_ + step.ns != now_ns_) [[unlikely]]
      return PmTimerTicks();
    pm_memo_ns_ = now_ns_;
    return CarryPmTimer(step);
  }
  // The time-stamp counter at tsc_khz.
  uint64_t Tsc() const {
    const uint64_t ms = now_ns_ / 1000000ull;
    const uint64_t rest = now_ns_ % 1000000ull;
    return ms * tsc_khz_ + rest * tsc_khz_ / 1000000ull;
  }
  uint64_t tsc_khz() const { return tsc_khz_; }
  void set_tsc_khz(uint64_t khz) { tsc_khz_ = khz; }

 private:
  uint64_t now_ns_ = 0;
  AccessCosts costs_;
  uint32_t costs_generation_ = 0;
  uint64_t tsc_khz_ = 2400000;  // 2.4 GHz
  static constexpr uint32_t kNsPerSecond = 1000000000u;
  static constexpr uint32_t kPmTimerHz = 3579545u;
  uint32_t CarryPmTimer(const PmStep& step) const {
    pm_memo_ticks_ += step.ticks;
    pm_memo_frac_ += step.frac;  // both below 1e9: no overflow of 32 bits
    if (pm_memo_frac_ >= kNsPerSecond) {
      pm_memo_frac_ -= kNsPerSecond;
      ++pm_memo_ticks_;
    }
    return pm_memo_ticks_;
  }
  // The count for a step not remembered: carried for steps up to a millisecond (remembered in
  // place of the older step), recomputed after a longer one.
  uint32_t PmTimerTicksSlow(uint64_t delta) const;

  // The PM timer count (low 32 bits) at pm_memo_ns_, and the fraction of a tick past it.
  mutable uint64_t pm_memo_ns_ = 0;
  mutable uint32_t pm_memo_ticks_ = 0;
  mutable uint32_t pm_memo_frac_ = 0;
  // The last two step lengths; the one at [0] was used last. A step of 0 changes nothing.
  mutable PmStep pm_steps_[2] = {};
};

}  // namespace sim
