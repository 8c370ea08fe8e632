// The virtual clock's timers against their closed forms, however the clock is advanced.
#include "sim/hw/Clock.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

uint32_t PmTicks(uint64_t ns) {
  // floor(ns * 3579545 / 1e9), split so that no product overflows 64 bits.
  return static_cast<uint32_t>(ns / 1000000000u * 3579545u +
                               ns % 1000000000u * 3579545u / 1000000000u);
}

TEST(VirtualClock, PmTimerMatchesItsClosedFormForSmallAndLargeSteps) {
  sim::Clock clock;
  std::mt19937 random(7);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t step = (i % 1000 == 0) ? random() % 5000000000ull
                          : (i % 7 == 0)  ? random() % 2000000
                                          : random() % 5000;
    clock.Advance(step);
    ASSERT_EQ(clock.PmTimerTicks(), PmTicks(clock.now_ns())) << "after " << i << " steps";
  }
}

// Steps that repeat in patterns (a status read then a delay's timer reads; a strided poll) are
// carried from the remembered steps: the count must stay the closed form's.
TEST(VirtualClock, PmTimerMatchesItsClosedFormForRepeatingSteps) {
  const std::vector<std::vector<uint64_t>> patterns = {{2000, 1000, 1000, 1000},
                                                       {1000, 2000},
                                                       {10000},
                                                       {1000, 2000, 10000},
                                                       {250, 0, 999999, 1000001}};
  for (const auto& pattern : patterns) {
    sim::Clock clock;
    for (int i = 0; i < 100000; ++i) {
      clock.Advance(pattern[i % pattern.size()]);
      ASSERT_EQ(clock.PmTimerTicks(), PmTicks(clock.now_ns())) << "after " << i << " steps";
    }
  }
}

}  // namespace
