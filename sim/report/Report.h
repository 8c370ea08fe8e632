// What the module produced, decoded: the JSON report, its text form, and trace exports.
#pragma once
#include <cstdint>
#include <string>

#include "sim/base/Format.h"
#include "sim/scenario/Records.h"

namespace sim {

class World;

inline constexpr int kReportSchemaVersion = 1;

// The whole report of a booted world.
Json BuildReport(const World& world);
// The report as text for a terminal.
std::string RenderText(const Json& report);
// The trace: Chrome trace-event JSON (nested, for Perfetto) or plain text.
std::string TraceChrome(const World& world);
std::string TraceText(const World& world);
// Human-readable differences between two reports (empty when equal).
std::string DiffReports(const Json& a, const Json& b);

}  // namespace sim
