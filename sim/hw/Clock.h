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
      case AccessKind::kIo: return costs_.io_ns;
      case AccessKind::kMmio: return costs_.mmio_ns;
      case AccessKind::kMsr: return costs_.msr_ns;
      case AccessKind::kCpuid: return costs_.cpuid_ns;
    }
    return 0;
  }
  void AdvanceFor(AccessKind kind) { now_ns_ += CostOf(kind); }
  AccessCosts& costs() { return costs_; }
  const AccessCosts& costs() const { return costs_; }

  // The ACPI PM timer: 24 bits at 3.579545 MHz, a function of the clock: floor(now * f / 1e9).
  // Polls read it every microsecond or so, so the count is carried forward from the last read
  // without a 64-bit division (a library call on IA-32); a long jump recomputes it.
  uint32_t PmTimerTicks() const {
    constexpr uint64_t kHz = 3579545ull, kNsPerSecond = 1000000000ull;
    const uint64_t delta = now_ns_ - pm_memo_ns_;
    if (now_ns_ >= pm_memo_ns_ && delta <= 1000000) {
      // Steps repeat (an access's cost, a poll stride): each step's whole ticks and remainder are
      // worked out once, then carried with one addition and at most one subtraction.
      if (delta != pm_step_ns_) {
        const uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(delta)) * 3579545u;
        pm_step_ns_ = delta;
        pm_step_ticks_ = static_cast<uint32_t>(product / kNsPerSecond);
        pm_step_frac_ = static_cast<uint32_t>(product % kNsPerSecond);
      }
      pm_memo_ticks_ += pm_step_ticks_;
      pm_memo_frac_ += pm_step_frac_;  // both below 1e9: no overflow of 32 bits
      if (pm_memo_frac_ >= kNsPerSecond) {
        pm_memo_frac_ -= static_cast<uint32_t>(kNsPerSecond);
        ++pm_memo_ticks_;
      }
    } else {
      const uint64_t seconds = now_ns_ / kNsPerSecond;
      const uint64_t rest = now_ns_ % kNsPerSecond;
      pm_memo_ticks_ = seconds * kHz + rest * kHz / kNsPerSecond;
      pm_memo_frac_ = static_cast<uint32_t>(rest * kHz % kNsPerSecond);
    }
    pm_memo_ns_ = now_ns_;
    return static_cast<uint32_t>(pm_memo_ticks_);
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
  uint64_t tsc_khz_ = 2400000;  // 2.4 GHz
  // The PM timer count at pm_memo_ns_, and the fraction of a tick past it (in units of 1e-9 tick).
  mutable uint64_t pm_memo_ns_ = 0;
  mutable uint64_t pm_memo_ticks_ = 0;
  mutable uint32_t pm_memo_frac_ = 0;
  // The last step's length and its whole ticks and remainder.
  mutable uint64_t pm_step_ns_ = 0;
  mutable uint32_t pm_step_ticks_ = 0;
  mutable uint32_t pm_step_frac_ = 0;
};

}  // namespace sim
