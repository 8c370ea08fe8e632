// Inputs the fuzz harnesses found that broke the simulated world, kept as regression cases (the
// asan preset runs them under ASan and UBSan).
#include <gtest/gtest.h>

#include "support/Harness.h"

namespace {

using sim::Json;

// hob_list: a raw HOB whose length is odd puts the next header at an odd address; the report's
// walk must read it as bytes, not through a misaligned reference.
TEST(FuzzRegression, ReportWalksHobsAtOddAddresses) {
  auto world = std::make_unique<sim::World>(Json::object());
  const uint8_t hobs[] = {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00,                                             // type 0x0500, length 9
                          0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};  // then one of 8
  ASSERT_NE(world->foundation().AddRawHob(hobs, sizeof(hobs)), nullptr);
  world->Boot();
  const Json report = sim::BuildReport(*world);
  const Json& list = report["hobs"];
  ASSERT_EQ(list.size(), 4u);  // PHIT, the two raw HOBs, end
  EXPECT_EQ(list[1]["type"], "0x0500");
  EXPECT_EQ(list[1]["length"], 9);
  EXPECT_EQ(list[2]["address"], "0x50100041");  // after the 0x38-byte hand-off HOB and 9 bytes
  EXPECT_EQ(list[2]["type"], "0x0003");
  EXPECT_EQ(list[3]["name"], "end");
}

}  // namespace
