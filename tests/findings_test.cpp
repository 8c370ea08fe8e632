// Findings of boards the example scenarios do not cover (the golden reports check those): the
// I2C deadlines and a guest error, which only direct calls of the expander path reach, and a
// guard violation; and how the text report and the trace show findings and named waits.
#include "sim/report/Findings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "module/platform/SerialIo.h"
#include "pi/HardwareAccess.h"
#include "sim/components/Components.h"
#include "support/Harness.h"

namespace {

using sim::Json;

// The findings of one kind, as "severity: message".
std::vector<std::string> Of(const Json& report, const std::string& kind) {
  std::vector<std::string> out;
  for (const Json& f : report["findings"]) {
    if (f["kind"] == kind)
      out.push_back(f["severity"].get<std::string>() + ": " + f["message"].get<std::string>());
  }
  return out;
}

TEST(Findings, I2cDeadlinesAndGuestErrorsOfTheExpanderPath) {
  struct Case {
    const char* fault;
    std::vector<std::string> timeouts;
    size_t guest_errors;
  };
  const Case cases[] = {
      {"never_enables",
       {"error: I2C enable wait ran to its limit: controller never enabled before the 666 ms "
        "deadline (666.667 ms)"},
       0},
      // The controller stays enabled, so the second transfer's set-up writes are refused.
      {"never_disables",
       {"error: I2C disable wait ran to its limit: controller never disabled before the 666 ms "
        "deadline (666.667 ms)",
        "error: I2C disable wait ran to its limit: controller never disabled before the 666 ms "
        "deadline (666.667 ms)"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto world = test::Attach({{"i2c", {{"controllers", {{"4", {{"fault", c.fault}}}}}}}});
    ExpanderSetOutput(10, 0, 0);  // the output port reads 0xFF: a read, then a write
    const Json report = sim::BuildReport(*world);
    EXPECT_EQ(Of(report, "timeout"), c.timeouts);
    const auto errors = Of(report, "guest_error");
    ASSERT_EQ(errors.size(), 1u);
    if (c.guest_errors == 0) {
      EXPECT_EQ(errors[0], "info: no guest error");
    } else {
      EXPECT_EQ(errors[0].rfind("error: " + std::to_string(c.guest_errors) +
                                    " misuse(s) of a device model; the first: ",
                                0),
                0u)
          << errors[0];
    }
    // The wait points at its trace entry: a poll of IC_ENABLE_STATUS.
    for (const Json& f : report["findings"]) {
      if (f["kind"] != "timeout") continue;
      ASSERT_EQ(f["evidence"]["section"], "trace");
      const size_t index = f["evidence"]["index"].get<size_t>();
      ASSERT_LT(index, world->bus().trace().entries().size());
      const auto entry = world->bus().trace().entries()[index];
      EXPECT_STREQ(entry.reg, "IC_ENABLE_STATUS");
    }
  }
}

TEST(Findings, GuardViolationsAndCountsWhenNone) {
  sim::World world(sim::MakeComponents, Json::object());
  // A write one past a peer's memory, before the boot (as a misbehaving module would).
  static_cast<uint8_t*>(world.foundation().AllocatePeerMemory(20))[20] = 1;
  world.Boot();
  const Json report = sim::BuildReport(world);
  const auto guards = Of(report, "guard_violation");
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(guards[0].rfind("error: 1 write(s) outside the memory the module was given; the "
                            "first: peer memory",
                            0),
            0u)
      << guards[0];
  EXPECT_TRUE(sim::HasProblems(report["findings"]));
  // Nothing else is wrong on the built-in board, and each count is still reported.
  for (const char* kind : {"absent_function", "unclaimed_access", "guest_error"}) {
    const auto found = Of(report, kind);
    ASSERT_EQ(found.size(), 1u) << kind;
    EXPECT_EQ(found[0].rfind("info: no ", 0), 0u) << found[0];
  }
}

TEST(Findings, TextReportLeadsWithThemAndFoldsEmptyCounts) {
  auto world = test::Boot({{"thunderbolt", {{"mailbox", {{"done_after_polls", "never"}}}}}});
  const std::string text = sim::RenderText(sim::BuildReport(*world));
  EXPECT_EQ(text.rfind("== findings: what the boot did that needs reading first (1 error, 1 "
                       "warning, 1 info)\n"
                       "  ERROR    100.046 ms    mailbox command 0x32 ran to its limit: never "
                       "done after 10 polls (1.000 s)  [post_codes[1], trace at 100.046 ms]\n",
                       0),
            0u)
      << text.substr(0, 600);
  EXPECT_NE(text.find("  checked: no access to an absent PCI function; no unclaimed access; no "
                      "guest error; no guard violation\n"),
            std::string::npos);
  EXPECT_NE(text.find("== time_breakdown: virtual time by activity, 1.100251 s in all\n"
                      "  1.000200 s     90.9%  mailbox poll (10)             end_of_pei\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("0x52  TbtMailboxCommand     no done bit after 10 polls: the command "
                      "failed\n"),
            std::string::npos);
}

// --- The Chrome trace: named waits, folded groups, nesting.

std::map<std::string, std::vector<Json>> Spans(const Json& trace) {
  std::map<std::string, std::vector<Json>> out;
  for (const Json& e : trace["traceEvents"]) {
    if (e["ph"] == "X") out[e["name"].get<std::string>()].push_back(e);
  }
  return out;
}

TEST(ChromeTraceSpans, WaitsAreNamedByPurposeAndAnEcWaitIsOneSpan) {
  auto world = test::Boot({{"ec", {{"ibf_busy_reads", "forever"}}}});
  const Json trace = Json::parse(sim::TraceChrome(*world));
  const auto spans = Spans(trace);
  ASSERT_EQ(spans.count("EC input-buffer wait"), 1u);
  const Json& ec = spans.at("EC input-buffer wait")[0];
  EXPECT_EQ(ec["args"]["rounds"], 0x20000);
  EXPECT_EQ(ec["args"]["outcome"], "input buffer never cleared after 0x20000 polls");
  EXPECT_EQ(spans.at("force-power delay").size(), 1u);
  EXPECT_EQ(spans.at("mailbox poll").size(), 2u);
  EXPECT_EQ(spans.at("mailbox command 0x32").size(), 1u);
  EXPECT_EQ(spans.count("R PM1_TMR"), 0u) << "every timer poll is a named wait";
  // 262,000 trace entries of the EC wait are a handful of events.
  EXPECT_LT(trace["traceEvents"].size(), 1000u);
}

TEST(ChromeTraceSpans, RepeatingGroupsFoldIntoOneSpanWithACount) {
  auto world = test::Attach();
  IoWrite8(0x84, 1);
  for (int i = 0; i < 5; ++i) {
    (void)IoRead32(0x1880);  // GPE0 status, then the enable register, five times over
    (void)IoRead32(0x1890);
  }
  IoWrite8(0x84, 2);
  const auto spans = Spans(Json::parse(sim::TraceChrome(*world)));
  ASSERT_EQ(spans.count("R GPE0_STS_31_0 + R GPE0_EN_31_0"), 1u);
  const Json& group = spans.at("R GPE0_STS_31_0 + R GPE0_EN_31_0")[0];
  EXPECT_EQ(group["args"]["repeats"], 5);
  EXPECT_EQ(group["args"]["accesses"], 10);
  EXPECT_EQ(group["cat"], "group");
}

}  // namespace
