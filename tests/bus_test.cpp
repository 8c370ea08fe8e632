// Routing on the simulated bus: later mappings take precedence, whatever was accessed before.
#include "sim/hw/Bus.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/hw/Registers.h"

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

// A register file stores only what was defined or written; everything else reads as its fill,
// and a register across a storage page boundary behaves as any other.
TEST(RegisterFile, UntouchedBytesReadAsFillAndRegistersMayStraddlePages) {
  sim::RegisterFile file("test", 0x10000, 0xFF);
  struct Case {
    uint32_t offset;
    uint8_t width;
    uint64_t want;
  };
  // Untouched: the fill, at any width, alignment, or past the end (the bytes inside only).
  for (const Case& c : {Case{0x0, 4, 0xFFFFFFFF}, Case{0x1235, 2, 0xFFFF}, Case{0xFFFE, 8, 0xFFFF},
                        Case{0x80FF, 3, 0xFFFFFF}}) {
    EXPECT_EQ(file.Peek(c.offset, c.width), c.want) << std::hex << c.offset;
  }
  file.Define(0x1FE, 4, "STRADDLE", 0x11223344, sim::RegMode::kW1C);
  file.Poke(0x30FF, 2, 0xBEEF);  // plain storage across a boundary
  EXPECT_EQ(file.Peek(0x1FE, 4), 0x11223344u);
  EXPECT_EQ(file.Peek(0x200, 2), 0x1122u);
  EXPECT_EQ(file.Peek(0x30FF, 2), 0xBEEFu);
  EXPECT_EQ(file.Peek(0x30FE, 4), 0xFFBEEFFFu);
  uint64_t value = 0;
  const char* reg = nullptr;
  ASSERT_TRUE(file.Read(0x200, 1, &value, &reg, nullptr));
  EXPECT_EQ(value, 0x22u);
  EXPECT_STREQ(reg, "STRADDLE");
  ASSERT_TRUE(file.Write(0x1FE, 4, 0x01000004, &reg, nullptr));  // write-one-to-clear
  EXPECT_EQ(file.Peek(0x1FE, 4), 0x10223340u);
  EXPECT_EQ(file.Find(0x201)->name, std::string("STRADDLE"));
  EXPECT_EQ(file.Find(0x202), nullptr);
  EXPECT_FALSE(file.Read(0xFFFE, 4, &value, &reg, nullptr));  // past the end: not claimed
  file.Reset();
  EXPECT_EQ(file.Peek(0x1FE, 4), 0x11223344u);
  EXPECT_EQ(file.Peek(0x30FF, 2), 0xFFFFu);
}
