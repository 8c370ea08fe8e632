#include "sim/hw/Trace.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace sim {

namespace {

// Kind, direction, width and the unclaimed flag lie side by side: compared as one word.
static_assert(offsetof(TraceEntry, write) == offsetof(TraceEntry, kind) + 1 &&
              offsetof(TraceEntry, width) == offsetof(TraceEntry, kind) + 2 &&
              offsetof(TraceEntry, unclaimed) == offsetof(TraceEntry, kind) + 3);
uint32_t Flags(const TraceEntry& e) {
  uint32_t flags;
  std::memcpy(&flags, &e.kind, sizeof(flags));
  return flags;
}

bool SameRead(const TraceEntry& a, const TraceEntry& b) {
  return Flags(a) == Flags(b) && !a.write && a.address == b.address && a.device == b.device &&
         a.reg == b.reg;
}

// A single read that gave the same value.
bool SameSingleRead(const TraceEntry& a, const TraceEntry& b) {
  return SameRead(a, b) && a.count == 1 && b.count == 1 && a.value == b.value;
}

// A round's second read is kept in 32 bits.
bool FitsRound(const TraceEntry& e) {
  return e.value <= UINT32_MAX && e.last_value <= UINT32_MAX &&
         e.last_time_ns - e.time_ns <= UINT32_MAX;
}

}  // namespace

void Trace::Add(const TraceEntry& entry) {
  armed_ = 0;
  if (has_open_) Close(open_);
  if (entry.write) {
    Close(entry);
    has_open_ = false;
    open_tag_ = 0;
  } else {
    open_ = entry;
    has_open_ = true;
    open_tag_ = Tag(entry.kind, entry.width);
  }
}

// Stores an entry that can no longer change, folding it into the pair that repeats when it is
// the next read of its next round.
void Trace::Close(const TraceEntry& e) {
  if (run_open_) {
    PairRun& run = runs_.back();
    const TraceEntry& first = records_[run.first];
    const TraceEntry& second = records_[run.first + 1];
    if (!pending_first_) {
      if (SameSingleRead(first, e)) {
        pending_first_ = true;
        pending_first_ns_ = e.time_ns;
        return;
      }
    } else if (SameRead(second, e) && e.time_ns - pending_first_ns_ == run.gap_ns && FitsRound(e)) {
      rounds_.push_back(Round{e.time_ns, e.count, static_cast<uint32_t>(e.last_time_ns - e.time_ns),
                              static_cast<uint32_t>(e.value), static_cast<uint32_t>(e.last_value)});
      ++run.rounds;
      folded_entries_ += 2;
      pending_first_ = false;
      return;
    }
    // The pattern is broken: the run ends, and a first read already closed is stored as it is.
    run_open_ = false;
    if (pending_first_) {
      TraceEntry read = first;
      read.time_ns = read.last_time_ns = pending_first_ns_;
      records_.push_back(read);
      pending_first_ = false;
    }
  }
  records_.push_back(e);
  FoldNewPair();
}

// The last four stored entries (after any earlier run) as a pair seen twice: they become a run.
void Trace::FoldNewPair() {
  if (records_.back().write) return;
  const size_t n = records_.size();
  const size_t floor = runs_.empty() ? 0 : runs_.back().first + 2;
  if (n < floor + 4) return;
  const TraceEntry& a0 = records_[n - 4];
  const TraceEntry& b0 = records_[n - 3];
  const TraceEntry& a1 = records_[n - 2];
  const TraceEntry& b1 = records_[n - 1];
  if (!SameSingleRead(a0, a1) || !SameRead(b0, b1) || !FitsRound(b1)) return;
  const uint64_t gap = b0.time_ns - a0.time_ns;
  if (b1.time_ns - a1.time_ns != gap) return;
  runs_.push_back(PairRun{n - 4, rounds_.size(), 1, n - 4 + folded_entries_, gap});
  rounds_.push_back(Round{b1.time_ns, b1.count, static_cast<uint32_t>(b1.last_time_ns - b1.time_ns),
                          static_cast<uint32_t>(b1.value), static_cast<uint32_t>(b1.last_value)});
  folded_entries_ += 2;
  records_.pop_back();
  records_.pop_back();
  run_open_ = true;
}

void Trace::Clear() {
  records_.clear();
  rounds_.clear();
  runs_.clear();
  folded_entries_ = 0;
  run_open_ = false;
  pending_first_ = false;
  has_open_ = false;
  open_tag_ = 0;
  armed_ = 0;
  events_.clear();
}

size_t Trace::Size() const {
  return records_.size() + folded_entries_ + (pending_first_ ? 1 : 0) + (has_open_ ? 1 : 0);
}

TraceEntry Trace::At(size_t index) const {
  size_t record = index;
  // The last run whose later rounds start at or before the index.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                             [](size_t i, const PairRun& r) { return i < r.entries_before + 2; });
  if (it != runs_.begin()) {
    const PairRun& run = *(it - 1);
    const size_t rel = index - (run.entries_before + 2);
    if (rel < 2 * run.rounds) {
      const Round& round = rounds_[run.first_round + rel / 2];
      if (rel % 2 == 0) {
        TraceEntry read = records_[run.first];
        read.time_ns = read.last_time_ns = round.time_ns - run.gap_ns;
        return read;
      }
      TraceEntry read = records_[run.first + 1];
      read.time_ns = round.time_ns;
      read.last_time_ns = round.time_ns + round.span_ns;
      read.count = round.count;
      read.value = round.value;
      read.last_value = round.last_value;
      return read;
    }
    record = run.first + 2 + (rel - 2 * run.rounds);
  }
  if (record < records_.size()) return records_[record];
  // The entries not stored yet: a closed first read of the open run's next round, then the open
  // entry.
  if (pending_first_ && record == records_.size()) {
    TraceEntry read = records_[runs_.back().first];
    read.time_ns = read.last_time_ns = pending_first_ns_;
    return read;
  }
  return open_;
}

}  // namespace sim
