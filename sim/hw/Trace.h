// Every access the module makes, in order. A run of identical reads of one register with nothing
// between them (a poll) is kept as one entry with a count and its first and last values, so a
// long wait stays a few entries and costs no allocation per access.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/hw/Clock.h"

namespace sim {

struct TraceEntry {
  uint64_t time_ns;       // of the first access
  uint64_t last_time_ns;  // of the last access of a coalesced poll
  uint64_t address;
  uint64_t value;        // the first value
  uint64_t last_value;   // the last value of a coalesced poll
  uint32_t count;
  AccessKind kind;
  bool write;
  uint8_t width;
  bool unclaimed;
  const char* device;    // static strings owned by the models
  const char* reg;
};

// A bus-level or phase event that is not a register access (an I2C start, a POST code, a phase).
struct TraceEvent {
  uint64_t time_ns;
  std::string category;
  std::string text;
  uint64_t duration_ns = 0;  // > 0 for spans (phases, waits)
};

class Trace {
 public:
  Trace() { entries_.reserve(4096); }
  void set_enabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }

  // Folds a read into the poll it continues (the same read as the last entry); false when it
  // starts a new entry, which Record then adds.
  bool Coalesce(uint64_t time_ns, AccessKind kind, uint64_t address, uint8_t width, uint64_t value) {
    if (!enabled_) return true;
    if (entries_.empty()) return false;
    TraceEntry& last = entries_.back();
    if (last.write || last.kind != kind || last.address != address || last.width != width) return false;
    ++last.count;
    last.last_time_ns = time_ns;
    last.last_value = value;
    return true;
  }
  void Record(uint64_t time_ns, AccessKind kind, bool write, uint64_t address, uint8_t width,
              uint64_t value, const char* device, const char* reg, bool unclaimed) {
    if (!enabled_) return;
    if (!write && Coalesce(time_ns, kind, address, width, value)) return;
    entries_.push_back(TraceEntry{time_ns, time_ns, address, value, value, 1, kind, write, width,
                                  unclaimed, device, reg});
  }
  void AddEvent(uint64_t time_ns, std::string category, std::string text, uint64_t duration_ns = 0) {
    events_.push_back(TraceEvent{time_ns, std::move(category), std::move(text), duration_ns});
  }

  const std::vector<TraceEntry>& entries() const { return entries_; }
  const std::vector<TraceEvent>& events() const { return events_; }
  void Clear() {
    entries_.clear();
    events_.clear();
  }

 private:
  bool enabled_ = true;
  std::vector<TraceEntry> entries_;
  std::vector<TraceEvent> events_;
};

}  // namespace sim
