// Every access the module makes, in order. A run of identical reads of one register with nothing
// between them (a poll) is kept as one entry with a count and its first and last values, so a
// long wait stays a few entries and costs no allocation per access.
//
// A wait that alternates two reads (a status read, then a timer poll, round after round) is
// stored folded: its first round in full, and for every later round only what changes (the
// poll's time, count and values). Readers never see the folding: entries() gives every entry
// exactly as it was recorded.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "sim/hw/Clock.h"
#include "sim/hw/MappedArray.h"

namespace sim {

struct TraceEntry {
  uint64_t time_ns;       // of the first access
  uint64_t last_time_ns;  // of the last access of a coalesced poll
  uint64_t address;
  uint64_t value;       // the first value
  uint64_t last_value;  // the last value of a coalesced poll
  uint32_t count;
  AccessKind kind;
  bool write;
  uint8_t width;
  bool unclaimed;
  const char* device;  // static strings owned by the models
  const char* reg;
};

// A bus-level or phase event that is not a register access (an I2C start, a POST code, a phase).
struct TraceEvent {
  uint64_t time_ns;
  std::string category;
  std::string text;
  uint64_t duration_ns = 0;  // > 0 for spans (phases, waits)
};

class Trace;

// The entries of a trace, in order, as recorded. Entries are produced on reading (a folded
// round is unfolded), so they come by value; the view stays valid until the trace changes.
class TraceEntries {
 public:
  class Iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = TraceEntry;
    using difference_type = std::ptrdiff_t;
    using reference = TraceEntry;
    struct Arrow {
      TraceEntry entry;
      const TraceEntry* operator->() const { return &entry; }
    };
    using pointer = Arrow;

    Iterator() = default;
    Iterator(const Trace* trace, size_t index) : trace_(trace), index_(index) {}
    TraceEntry operator*() const;
    Arrow operator->() const { return Arrow{**this}; }
    TraceEntry operator[](difference_type n) const { return *(*this + n); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++index_;
      return old;
    }
    Iterator& operator--() {
      --index_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator old = *this;
      --index_;
      return old;
    }
    Iterator& operator+=(difference_type n) {
      index_ += n;
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      index_ -= n;
      return *this;
    }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

   private:
    const Trace* trace_ = nullptr;
    size_t index_ = 0;
  };

  explicit TraceEntries(const Trace* trace);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  TraceEntry operator[](size_t i) const { return *Iterator(trace_, i); }
  TraceEntry front() const { return (*this)[0]; }
  TraceEntry back() const { return (*this)[size_ - 1]; }
  Iterator begin() const { return Iterator(trace_, 0); }
  Iterator end() const { return Iterator(trace_, size_); }

 private:
  const Trace* trace_;
  size_t size_;
};

class Trace {
 public:
  Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void set_enabled(bool on) {
    enabled_ = on;
    open_tag_ = on && has_open_ ? Tag(open_.kind, open_.width) : 0;
    armed_ = 0;
  }
  bool enabled() const { return enabled_; }

  // What identifies a read for coalescing, besides its address.
  static constexpr uint16_t Tag(AccessKind kind, uint8_t width) {
    return static_cast<uint16_t>((static_cast<uint16_t>(kind) << 8 | width) + 1);
  }
  // True when a read continues the open entry (the same read as the last entry, tracing on):
  // Continue then folds it in. Otherwise Record adds it.
  bool Continues(uint16_t tag, uint64_t address) const {
    return open_tag_ == tag && open_.address == address;
  }
  void Continue(uint64_t time_ns, uint64_t value) { Continue(&open_, time_ns, value); }
  void Record(uint64_t time_ns, AccessKind kind, bool write, uint64_t address, uint8_t width,
              uint64_t value, const char* device, const char* reg, bool unclaimed) {
    if (!enabled_) return;
    if (!write && Continues(Tag(kind, width), address)) {
      Continue(time_ns, value);
      return;
    }
    Add(TraceEntry{time_ns, time_ns, address, value, value, 1, kind, write, width, unclaimed,
                   device, reg});
  }
  // Adds an entry that continues nothing (tracing on); a read becomes the open entry.
  void Add(const TraceEntry& entry);
  // The same for a read of a claimed register, made in place as the open entry.
  void AddRead(uint64_t time_ns, AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
               const char* device, const char* reg) {
    armed_ = 0;
    if (has_open_) Close(open_);
    open_ = TraceEntry{time_ns, time_ns, address, value, value,  1,
                       kind,    false,   width,   false, device, reg};
    has_open_ = true;
    open_tag_ = Tag(kind, width);
  }

  // For a caller that continues a poll without asking (the bus): Arm(tag) says the open entry
  // (or, tracing off, a stand-in) is where the read of that tag continues, and armed() keeps
  // the tag until the open entry may change (a new entry, Clear, set_enabled).
  void Arm(uint16_t tag) { armed_ = tag; }
  uint16_t armed() const { return armed_; }
  TraceEntry* continuation() { return enabled_ ? &open_ : &scratch_; }
  static void Continue(TraceEntry* entry, uint64_t time_ns, uint64_t value) {
    ++entry->count;
    entry->last_time_ns = time_ns;
    entry->last_value = value;
  }

  void AddEvent(uint64_t time_ns, std::string category, std::string text,
                uint64_t duration_ns = 0) {
    events_.push_back(TraceEvent{time_ns, std::move(category), std::move(text), duration_ns});
  }

  TraceEntries entries() const { return TraceEntries(this); }
  // Entries and events held: what the trace's budget counts.
  size_t recorded() const { return Size() + events_.size(); }
  const std::vector<TraceEvent>& events() const { return events_; }
  void Clear();

 private:
  friend class TraceEntries;
  // The later rounds of a folded pair: the second read's time, count and values (the first
  // read of a round is the template's, at a fixed gap before the second).
  struct Round {
    uint64_t time_ns;
    uint32_t count;
    uint32_t span_ns;  // last_time_ns - time_ns
    uint32_t value;
    uint32_t last_value;
  };
  // Two reads repeating: records_[first] and records_[first + 1] are the first round, and the
  // rounds_ from first_round follow it.
  struct PairRun {
    size_t first;
    size_t first_round;
    size_t rounds;
    size_t entries_before;  // entries before records_[first]
    uint64_t gap_ns;        // from a round's first read to its second
  };

  void Close(const TraceEntry& e);
  void FoldNewPair();
  size_t Size() const;
  TraceEntry At(size_t index) const;

  bool enabled_ = true;
  uint16_t armed_ = 0;
  TraceEntry scratch_{};
  // The entry the next read may continue: the last entry, when it is a read.
  TraceEntry open_{};
  bool has_open_ = false;
  uint16_t open_tag_ = 0;  // Tag of open_ while it may be continued, else 0
  // Closed entries; a folded pair keeps its first round here.
  MappedArray<TraceEntry> records_;
  MappedArray<Round> rounds_;
  std::vector<PairRun> runs_;
  size_t folded_entries_ = 0;  // entries held in rounds_
  // The last run may still grow; its next round's first read may already be closed.
  bool run_open_ = false;
  bool pending_first_ = false;
  uint64_t pending_first_ns_ = 0;
  std::vector<TraceEvent> events_;
};

inline TraceEntries::TraceEntries(const Trace* trace) : trace_(trace), size_(trace->Size()) {}
inline TraceEntry TraceEntries::Iterator::operator*() const { return trace_->At(index_); }

}  // namespace sim
