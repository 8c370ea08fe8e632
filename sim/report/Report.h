// What the module produced, decoded: the JSON report, its text form, and trace exports.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/base/Format.h"
#include "sim/scenario/Records.h"

namespace sim {

class World;

inline constexpr int kReportSchemaVersion = 1;

// The whole report of a booted world.
Json BuildReport(const World& world);
// The report as text for a terminal.
std::string RenderText(const Json& report);
// The trace: Chrome trace-event JSON (nested, for Perfetto) or plain text, written to a stream
// event by event, or returned whole.
void WriteTraceChrome(const World& world, std::ostream& out);
void WriteTraceText(const World& world, std::ostream& out);
std::string TraceChrome(const World& world);
std::string TraceText(const World& world);
// Differences between two reports. List entries are matched by identity (a write by address
// and register, a HOB or record by name, a POST code by code and order); each change is shown at
// its most meaningful level.
struct DiffOptions {
  bool bytes = false;        // also the raw bytes of records and HOBs whose decoded fields differ
  bool ignore_time = false;  // leave virtual times out of the comparison
};
struct DiffChange {
  enum Kind { kChanged, kAdded, kRemoved, kMoved };
  Kind kind = kChanged;
  std::string path;  // "policy_mode", "records.CpuConfig.fields.Flags", "io_writes"
  std::optional<size_t> a_index, b_index;  // the list entry on each side
  std::string identity;                    // what the entry is: "0x0080 POST", "CpuInfoHob"
  std::string field;                       // the field of the entry that changed
  Json a, b;
  size_t count = 0;   // kMoved: entries equal but for their times
  bool raw = false;   // a and b are hex bytes
  std::string shown;  // an added or removed entry, less what its identity says
  std::string note;
  // "io_writes[7|8] 0x0080 POST", the place in the notation of the text diff.
  std::string Where() const;
};
std::vector<DiffChange> DiffChanges(const Json& a, const Json& b, const DiffOptions& options = {});
// One line per change: "~ path: a -> b", "+ path[-|7] id: entry", "- path[7|-] id: entry".
std::string FormatDiff(const std::vector<DiffChange>& changes);
Json DiffJson(const std::vector<DiffChange>& changes);
// FormatDiff of DiffChanges (empty when equal).
std::string DiffReports(const Json& a, const Json& b, const DiffOptions& options = {});

}  // namespace sim
