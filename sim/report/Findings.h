// Findings: what an engineer should read first about a boot, computed from what the boot did.
// Each finding has a kind, a severity, the virtual time it happened and a pointer to its
// evidence (a report section and entry index, or a trace entry), so the report leads with the
// answer and the rest of it shows why.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/Format.h"

namespace sim {

class World;
struct Activities;

enum class Severity { kInfo, kWarning, kError };
const char* SeverityName(Severity severity);

// Every kind of finding, for the documentation and the command line: adding a kind is one entry
// of this list (in Findings.cpp) and the code that produces it.
struct FindingKind {
  const char* name;
  const char* summary;
};
const std::vector<FindingKind>& FindingKinds();

// A POST code of the Thunderbolt bring-up: the operation that writes it and what it means.
struct PostCodeMeaning {
  uint8_t code;
  const char* name;     // "TbtMailboxCommand"
  std::string meaning;  // "mailbox read all-ones: the controller does not answer"
  Severity severity;    // info for progress and success, warning for a failure
};
// Null for a code the module does not write.
const PostCodeMeaning* DecodePostCode(uint8_t code);

// One finding as the report holds it: {"kind", "severity", "time_us", "message", "evidence":
// {"section", "index", "trace_us"}}, and "duration_us" and "count" where they apply.
struct FindingEvidence {
  std::string section;               // a report section (dotted), or "trace"
  std::optional<uint64_t> index;     // the entry of that section's list (or trace entry)
  std::optional<uint64_t> trace_ns;  // where to look in the trace
};
Json MakeFinding(const char* kind, Severity severity, std::optional<uint64_t> time_ns,
                 const std::string& message, const FindingEvidence& evidence);

// The findings of a booted world: POST codes, time-outs, failed services, and the counts of
// absent-function accesses, unclaimed accesses, guest errors and guard violations. `report` is
// the report built so far (sections the findings point into).
Json FindFindings(const World& world, const Json& report, const Activities& activities);

// Findings in reading order: errors, then warnings, then information, each in time order;
// counts with nothing to count last.
void SortFindings(Json& findings);

// True when any finding is a warning or an error.
bool HasProblems(const Json& findings);
// True when any finding is a wait that ran to its limit.
bool HasTimeouts(const Json& findings);

}  // namespace sim
