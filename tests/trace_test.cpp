// The trace reads back every access exactly as a plain list of entries would hold it, however
// it stores them (repeating pairs of reads folded), and the bus times a poll by its warm-up and
// stride.
#include "sim/hw/Trace.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sim/hw/Bus.h"

namespace {

using sim::AccessKind;
using sim::TraceEntry;

// The trace as a plain list: a read continues the last entry when that is the same read.
class ReferenceTrace {
 public:
  void Record(uint64_t time, AccessKind kind, bool write, uint64_t address, uint8_t width,
              uint64_t value, const char* device, const char* reg, bool unclaimed) {
    if (!enabled_) return;
    if (!write && !entries_.empty()) {
      TraceEntry& last = entries_.back();
      if (!last.write && last.kind == kind && last.address == address && last.width == width) {
        ++last.count;
        last.last_time_ns = time;
        last.last_value = value;
        return;
      }
    }
    entries_.push_back(TraceEntry{time, time, address, value, value, 1, kind, write, width,
                                  unclaimed, device, reg});
  }
  void set_enabled(bool on) { enabled_ = on; }
  void Clear() { entries_.clear(); }
  const std::vector<TraceEntry>& entries() const { return entries_; }

 private:
  bool enabled_ = true;
  std::vector<TraceEntry> entries_;
};

bool Same(const TraceEntry& a, const TraceEntry& b) {
  return a.time_ns == b.time_ns && a.last_time_ns == b.last_time_ns && a.address == b.address &&
         a.value == b.value && a.last_value == b.last_value && a.count == b.count &&
         a.kind == b.kind && a.write == b.write && a.width == b.width &&
         a.unclaimed == b.unclaimed && a.device == b.device && a.reg == b.reg;
}

void ExpectSame(const ReferenceTrace& want, const sim::Trace& got, const char* when) {
  const auto entries = got.entries();
  ASSERT_EQ(entries.size(), want.entries().size()) << when;
  size_t i = 0;
  for (const TraceEntry& e : entries) {
    ASSERT_TRUE(Same(e, want.entries()[i])) << when << ": entry " << i << " read in order";
    ++i;
  }
  // Random access, back to front, lands on the same entries.
  for (size_t j = entries.size(); j-- > 0;) {
    ASSERT_TRUE(Same(entries[j], want.entries()[j])) << when << ": entry " << j << " by index";
  }
  if (!entries.empty()) {
    EXPECT_TRUE(Same(entries.back(), want.entries().back())) << when;
  }
}

// A status read, then a timer poll, round after round, as a wait loop makes them; each case
// breaks the pattern its own way now and then.
struct PairCase {
  const char* name;
  int status_value_change;  // one round in n reads another status value (0: never)
  int gap_change;           // one round in n has a longer gap before the poll
  int wide_value;           // one round in n polls a value above 32 bits
  int long_span;            // one round in n polls for more than 2^32 ns
  int write_between;        // one round in n is followed by a write
  int clear;                // one round in n clears the trace first
  int toggle;               // one round in n is recorded with tracing off
};

TEST(Trace, FoldedRoundsReadBackExactlyAsRecorded) {
  const PairCase cases[] = {
      {"steady", 0, 0, 0, 0, 0, 0, 0},
      {"status value changes", 7, 0, 0, 0, 0, 0, 0},
      {"gap changes", 0, 5, 0, 0, 0, 0, 0},
      {"wide values", 0, 0, 6, 0, 0, 0, 0},
      {"long spans", 0, 0, 0, 9, 0, 0, 0},
      {"writes between", 0, 0, 0, 0, 4, 0, 0},
      {"cleared", 0, 0, 0, 0, 0, 40, 0},
      {"tracing toggled", 0, 0, 0, 0, 0, 0, 11},
      {"everything", 13, 17, 19, 23, 29, 97, 31},
  };
  static const char kEc[] = "ec";
  static const char kTimer[] = "timer";
  static const char kStatus[] = "EC_SC";
  static const char kCount[] = "PM1_TMR";
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(5);
    auto one_in = [&](int n) { return n != 0 && random() % n == 0; };
    sim::Trace trace;
    ReferenceTrace reference;
    auto record = [&](uint64_t time, AccessKind kind, bool write, uint64_t address, uint8_t width,
                      uint64_t value, const char* device, const char* reg) {
      trace.Record(time, kind, write, address, width, value, device, reg, false);
      reference.Record(time, kind, write, address, width, value, device, reg, false);
    };
    uint64_t now = 0;
    for (int round = 0; round < 3000; ++round) {
      if (one_in(c.clear)) {
        trace.Clear();
        reference.Clear();
      }
      const bool off = one_in(c.toggle);
      if (off) {
        trace.set_enabled(false);
        reference.set_enabled(false);
      }
      now += 1000;
      record(now, AccessKind::kIo, false, 0x66, 1, one_in(c.status_value_change) ? 0 : 2, kEc,
             kStatus);
      now += one_in(c.gap_change) ? 3000 : 1000;
      const uint64_t base = one_in(c.wide_value) ? 0x100000000ull : 0;
      const int polls = 1 + static_cast<int>(random() % 17);
      for (int p = 0; p < polls; ++p) {
        record(now, AccessKind::kIo, false, 0x1808, 4, base + now / 279, kTimer, kCount);
        now += (p == 0 && one_in(c.long_span)) ? 0x100000000ull : 1000;
      }
      if (one_in(c.write_between))
        record(now, AccessKind::kIo, true, 0x80, 1, round & 0xFF, "post", "POST");
      if (off) {
        trace.set_enabled(true);
        reference.set_enabled(true);
      }
      // Read back mid-wait too: the open entry and a round's closed first read are entries.
      if (round % 500 == 0) ExpectSame(reference, trace, "mid-run");
    }
    ExpectSame(reference, trace, "at the end");
  }
}

class Register : public sim::Device {
 public:
  const char* Name() const override { return "register"; }
  bool Read(AccessKind, uint64_t, uint8_t, uint64_t* value, const char** reg) override {
    *value = 0x5A;
    *reg = "R";
    return true;
  }
  bool Write(AccessKind, uint64_t, uint8_t, uint64_t, const char**) override { return true; }
};

// The virtual time of each read of a poll: the access's cost up to poll_warmup reads, then the
// stride (when longer); another access in between starts a new poll.
TEST(BusPoll, ReadsTakeTheirCostThenTheStride) {
  struct Case {
    uint64_t warmup;
    uint64_t stride;
    bool fixed_width_path;  // through the entry-point path rather than the general one
  };
  const Case cases[] = {{0, 10000, false}, {1, 10000, true}, {3, 10000, false},  {3, 10000, true},
                        {5, 500, true},    {5, 0, false},    {1000, 10000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "warmup " << c.warmup << " stride " << c.stride);
    sim::Bus bus;
    Register device;
    bus.Map(AccessKind::kIo, 0x500, 4, &device);
    sim::AccessCosts costs;
    costs.poll_warmup = c.warmup;
    costs.poll_stride_ns = c.stride;
    bus.clock().set_costs(costs);
    const uint64_t cost = bus.clock().costs().io_ns;
    uint64_t expected = 0;
    for (int pass = 0; pass < 2; ++pass) {
      for (uint64_t n = 1; n <= c.warmup + 4; ++n) {
        const uint64_t value = c.fixed_width_path ? bus.ReadAs<AccessKind::kIo, 4>(0x500)
                                                  : bus.Read(AccessKind::kIo, 0x500, 4);
        EXPECT_EQ(value, 0x5Au);
        const bool strided = c.warmup != 0 && n > c.warmup && c.stride > cost;
        expected += strided ? c.stride : cost;
        ASSERT_EQ(bus.clock().now_ns(), expected) << "read " << n << " of pass " << pass;
      }
      bus.Write(AccessKind::kIo, 0x504, 1, 0);  // unclaimed; ends the poll
      expected += cost;
    }
    // Two polls, each one entry, and the writes between them.
    const auto entries = bus.trace().entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].count, c.warmup + 4);
    EXPECT_EQ(entries[2].count, c.warmup + 4);
    EXPECT_STREQ(entries[0].reg, "R");
    EXPECT_TRUE(entries[1].unclaimed);
  }
}

}  // namespace
