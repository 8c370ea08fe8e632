// The virtual clock's timers against their closed forms, however the clock is advanced.
#include <gtest/gtest.h>

#include <random>

#include "sim/hw/Clock.h"

namespace {

uint32_t PmTicks(uint64_t ns) {
  // floor(ns * 3579545 / 1e9), split so that no product overflows 64 bits.
  return static_cast<uint32_t>(ns / 1000000000u * 3579545u + ns % 1000000000u * 3579545u / 1000000000u);
}

TEST(VirtualClock, PmTimerMatchesItsClosedFormForSmallAndLargeSteps) {
  sim::Clock clock;
  std::mt19937 random(7);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t step = (i % 1000 == 0) ? random() % 5000000000ull : (i % 7 == 0) ? random() % 2000000 : random() % 5000;
    clock.Advance(step);
    ASSERT_EQ(clock.PmTimerTicks(), PmTicks(clock.now_ns())) << "after " << i << " steps";
  }
}

}  // namespace
