// What a boot spent its virtual time on, read off the trace: every busy wait the module's code
// makes, named by its purpose (force-power delay, mailbox poll, EC input-buffer wait, ...), the
// commands and passes that enclose the waits, and the two phases. Findings, the time breakdown
// and the Chrome trace all name time with these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class World;
struct TraceEntry;
class Clock;

struct Activity {
  std::string name;        // "mailbox poll", "EC input-buffer wait", "mailbox command 0x32"
  std::string phase;       // "entry" or "end_of_pei"; "" outside a boot
  uint64_t start_ns = 0;   // when its first access began
  uint64_t end_ns = 0;     // when its last access ended
  uint64_t rounds = 0;     // re-reads of a status, polls of a command, passes of a loop
  uint64_t limit = 0;      // the most rounds the module allows; 0: one wait of a fixed length
  bool timed_out = false;  // ran to its limit without seeing what it waited for
  std::string outcome;     // how it ended, for a reader: "done", "never cleared", ...
  // The trace entries a wait covers, [first_entry, last_entry]; enclosing spans cover none.
  size_t first_entry = 0;
  size_t last_entry = 0;
  bool covers_entries = false;
};

struct Activities {
  // Busy waits in time order. No two overlap, so their durations add up.
  std::vector<Activity> waits;
  // What encloses waits (mailbox commands, the resume wait, the power cycle) and the phases.
  std::vector<Activity> spans;
};

Activities FindActivities(const World& world);

// When the access of a trace entry began: its time is taken after the access's cost.
uint64_t EntryStartNs(const TraceEntry& e, const Clock& clock);

}  // namespace sim
