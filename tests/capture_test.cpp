// Captures read back for `peisim diff`: a text trace or a POST-code log, whatever its lines hold.
#include "sim/report/Capture.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/scenario/Config.h"

namespace {

using sim::Json;

TEST(Capture, TraceLinesOfAnyLengthAreReadWordByWord) {
  // 50,000 blanks before the access: read as one write, without deep recursion.
  const std::string line = std::string(50000, ' ') + "1.100 us mmio W 0x10 w1 0x5A post DATA\n";
  std::string kind;
  const Json report = sim::ReportFromCapture(line, "t.log", &kind);
  EXPECT_EQ(kind, "text trace");
  ASSERT_EQ(report["mmio_writes"].size(), 1u) << report.dump();
  EXPECT_EQ(report["mmio_writes"][0], Json({{"time_us", 1.1},
                                            {"address", "0x00000010"},
                                            {"width", 1},
                                            {"value", "0x5A"},
                                            {"device", "post"},
                                            {"register", "DATA"}}));
}

// A later line whose names are not the trace's own is not an access: the report holds the
// others and is still valid JSON text.
TEST(Capture, AnAccessLineWithBytesATraceNeverWritesIsLeftOut) {
  const std::string text =
      "1.1 us mmio W 0x10 w1 0x5A post DATA\n"
      "2.0 us mmio W 0x10 w1 0x5B p\xFF\xFF\xFFst DATA\n"
      "3.0 us mmio W 0x10 w1 0x5C post D\xC3\n";
  std::string kind;
  const Json report = sim::ReportFromCapture(text, "t.log", &kind);
  EXPECT_EQ(kind, "text trace");
  ASSERT_EQ(report["mmio_writes"].size(), 1u);
  EXPECT_EQ(report["mmio_writes"][0]["value"], "0x5A");
  EXPECT_NO_THROW((void)report.dump());
}

TEST(Capture, TextThatIsNeitherFormIsRefusedWithItsName) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "t.log: the file is empty"},
      {"\n  \n\t\n", "t.log: the file is empty"},
      // An address wider than 64 bits is not an access line, so the line is read as a POST code.
      {"1.1 us mmio W 0x11112222333344445 w1 0x00 post\n", "t.log:1: \"1.1 us mmio W"},
      // Device and register names are printable ASCII as the trace writes them.
      {"1.1 us mmio W 0x10 w1 0x00 p\xFF\xFEst\n", "t.log:1: \"1.1 us mmio W"},
      {"1.1 us mmio W 0x10 w1 0x00 post DA\x01TA\n", "t.log:1: \"1.1 us mmio W"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string kind;
    try {
      (void)sim::ReportFromCapture(c.text, "t.log", &kind);
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScenarioError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

}  // namespace
