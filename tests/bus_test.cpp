// Routing on the simulated bus: later mappings take precedence, whatever was accessed before.
#include <gtest/gtest.h>

#include "sim/hw/Bus.h"

namespace {

class Constant : public sim::Device {
 public:
  explicit Constant(uint64_t value) : value_(value) {}
  const char* Name() const override { return "constant"; }
  bool Read(sim::AccessKind, uint64_t, uint8_t, uint64_t* value, const char**) override {
    *value = value_;
    return true;
  }
  bool Write(sim::AccessKind, uint64_t, uint8_t, uint64_t, const char**) override { return true; }

 private:
  uint64_t value_;
};

TEST(Bus, ANestedLaterMappingAnswersAfterAnAccessToTheOuterOne) {
  sim::Bus bus;
  Constant outer(0x11), inner(0x22);
  bus.Map(sim::AccessKind::kMmio, 0xFE000000, 0x10000, &outer);
  bus.Map(sim::AccessKind::kMmio, 0xFE000100, 0x10, &inner);
  EXPECT_EQ(bus.Read(sim::AccessKind::kMmio, 0xFE000000, 4), 0x11u);
  EXPECT_EQ(bus.Read(sim::AccessKind::kMmio, 0xFE000104, 4), 0x22u);
  EXPECT_EQ(bus.Read(sim::AccessKind::kMmio, 0xFE000200, 4), 0x11u);
  bus.Unmap(&inner);
  EXPECT_EQ(bus.Read(sim::AccessKind::kMmio, 0xFE000104, 4), 0x11u);
  EXPECT_EQ(bus.Read(sim::AccessKind::kMmio, 0xFD000000, 4), 0xFFFFFFFFu);  // unclaimed
}

}  // namespace
