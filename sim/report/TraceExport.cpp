// The access trace for people and tools: plain text, or Chrome trace-event JSON for Perfetto.
// Both are written event by event as the trace is read, so a boot of millions of accesses costs
// no more memory than its trace already holds.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/base/Format.h"
#include "sim/report/Activity.h"
#include "sim/report/Report.h"
#include "sim/scenario/World.h"

namespace sim {
namespace {

// Microseconds for the trace file, exact to the nanosecond. The tenth of a nanosecond added
// makes a reader that truncates ts * 1000 to whole nanoseconds (as trace importers do) get back
// exactly `ns`, so nested spans stay nested after import.
std::string TraceUs(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof(text), "%llu.%03u1", static_cast<unsigned long long>(ns / 1000),
                static_cast<unsigned>(ns % 1000));
  return text;
}

void Quoted(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

// Arguments of an event, written as they are added.
class Args {
 public:
  Args& Add(const char* key, const std::string& value) {
    Key(key);
    Quoted(text_, value);
    return *this;
  }
  Args& Add(const char* key, uint64_t value) {
    Key(key);
    text_ += std::to_string(value);
    return *this;
  }
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void Key(const char* key) {
    if (!text_.empty()) text_ += ',';
    text_ += '"';
    text_ += key;
    text_ += "\":";
  }
  std::string text_;
};

constexpr int kCpuTid = 1;
constexpr int kBusTid = 2;
constexpr int kOverflowTid = 3;

// Writes the events one by one, placing each span on the first track where it nests.
class ChromeWriter {
 public:
  explicit ChromeWriter(std::ostream& out) : out_(out) {
    out_ << "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[";
    Metadata("process_name", -1, "peisim");
    Metadata("thread_name", kCpuTid, "boot processor");
    Metadata("thread_name", kBusTid, "bus events");
  }
  // Spans must come in order of start, the longer first where two start together.
  void Span(const std::string& name, const char* category, uint64_t start, uint64_t end,
            const Args& args) {
    size_t lane = 0;
    for (;; ++lane) {
      if (lane == lanes_.size()) lanes_.emplace_back();
      auto& open = lanes_[lane];
      while (!open.empty() && open.back() <= start) open.pop_back();
      if (open.empty() || end <= open.back()) break;
    }
    lanes_[lane].push_back(end);
    const int tid = lane == 0 ? kCpuTid : kOverflowTid + static_cast<int>(lane) - 1;
    Begin(name, category);
    out_ << ",\"ph\":\"X\",\"pid\":1,\"tid\":" << tid << ",\"ts\":" << TraceUs(start)
         << ",\"dur\":" << TraceUs(end - start);
    End(args);
  }
  void Instant(const std::string& name, const char* category, int tid, uint64_t time,
               const Args& args) {
    Begin(name, category);
    out_ << ",\"ph\":\"i\",\"s\":\"t\",\"pid\":1,\"tid\":" << tid << ",\"ts\":" << TraceUs(time);
    End(args);
  }
  void Finish() {
    for (size_t lane = 1; lane < lanes_.size(); ++lane) {
      Metadata("thread_name", kOverflowTid + static_cast<int>(lane) - 1,
               "overlapping spans " + std::to_string(lane));
    }
    out_ << "\n]}\n";
  }

 private:
  void Begin(const std::string& name, const char* category) {
    out_ << (first_ ? "\n{" : ",\n{");
    first_ = false;
    std::string quoted;
    Quoted(quoted, name);
    out_ << "\"name\":" << quoted << ",\"cat\":\"" << category << '"';
  }
  void End(const Args& args) {
    if (!args.empty()) out_ << ",\"args\":{" << args.str() << '}';
    out_ << '}';
  }
  void Metadata(const char* what, int tid, const std::string& name) {
    out_ << (first_ ? "\n{" : ",\n{");
    first_ = false;
    out_ << "\"name\":\"" << what << "\",\"ph\":\"M\",\"pid\":1";
    if (tid >= 0) out_ << ",\"tid\":" << tid;
    std::string quoted;
    Quoted(quoted, name);
    out_ << ",\"ts\":0,\"args\":{\"name\":" << quoted << "}}";
  }

  std::ostream& out_;
  bool first_ = true;
  std::vector<std::vector<uint64_t>> lanes_;  // per track, the ends of the spans open there
};

std::string AccessName(const TraceEntry& e) {
  return std::string(e.write ? "W " : "R ") + (e.reg != nullptr ? e.reg : Hex(e.address));
}

Args AccessArgs(const TraceEntry& e) {
  Args args;
  args.Add("address", Hex(e.address))
      .Add("value", Hex(e.value, e.width * 2))
      .Add("width", e.width)
      .Add("device", e.device != nullptr ? e.device : "unclaimed");
  if (e.count > 1) args.Add("count", e.count).Add("last_value", Hex(e.last_value, e.width * 2));
  return args;
}

// Entries that repeat as a group: the same accesses (same kind, direction, address, width, and
// value for a write) in the same order, again and again.
bool SameAccess(const TraceEntry& a, const TraceEntry& b) {
  return a.kind == b.kind && a.write == b.write && a.address == b.address && a.width == b.width &&
         (!a.write || a.value == b.value);
}

constexpr size_t kMaxGroup = 4;
constexpr size_t kMinRepeats = 3;

}  // namespace

void WriteTraceText(const World& world, std::ostream& out) {
  for (const TraceEntry& e : world.bus().trace().entries()) {
    char text[256];
    std::snprintf(text, sizeof(text), "%14.3f us  %-5s %s %-10s w%u %-18s %s %s", Us(e.time_ns),
                  AccessKindName(e.kind), e.write ? "W" : "R", Hex(e.address).c_str(), e.width,
                  Hex(e.value, e.width * 2).c_str(), e.device != nullptr ? e.device : "UNCLAIMED",
                  e.reg != nullptr ? e.reg : "");
    out << text;
    if (e.count > 1) {
      // To the nanosecond, as the first time: a stream's default precision would round.
      std::snprintf(text, sizeof(text), "  x%u until %.3f us, last %s", e.count, Us(e.last_time_ns),
                    Hex(e.last_value, e.width * 2).c_str());
      out << text;
    }
    out << "\n";
  }
  std::vector<const TraceEvent*> events;
  for (const TraceEvent& e : world.bus().trace().events()) events.push_back(&e);
  std::stable_sort(events.begin(), events.end(), [](const TraceEvent* a, const TraceEvent* b) {
    return a->time_ns < b->time_ns;
  });
  if (!events.empty()) out << "\nevents:\n";
  for (const TraceEvent* e : events) {
    char text[64];
    std::snprintf(text, sizeof(text), "%14.3f us  ", Us(e->time_ns));
    out << text << e->category << ": " << e->text;
    if (e->duration_ns) {
      std::snprintf(text, sizeof(text), " (%.3f us)", Us(e->duration_ns));
      out << text;
    }
    out << "\n";
  }
}

// Spans (phases, named waits, the commands and loops around them, polls, repeating groups) are
// complete events ("X") on the boot processor's track; a span that would cross another goes to
// the next track, so every track nests strictly, as trace viewers require. Single accesses are
// instants on the same track; POST codes and bus events are instants on their own track.
void WriteTraceChrome(const World& world, std::ostream& out) {
  const Clock& clock = world.bus().clock();
  const auto& entries = world.bus().trace().entries();
  const Activities activities = FindActivities(world);

  // The spans that are not made of trace entries, in the order the writer needs.
  struct Outer {
    uint64_t start, end;
    std::string name;
    const char* category;
    Args args;
  };
  std::vector<Outer> outer;
  for (const TraceEvent& e : world.bus().trace().events()) {
    if (e.category == "phase") continue;  // the activities carry the phases
    if (e.duration_ns != 0) {
      outer.push_back({e.time_ns, e.time_ns + e.duration_ns, e.text, "bus", Args()});
    }
  }
  for (const Activity& a : activities.spans) {
    const bool phase = a.name == a.phase;
    Args args;
    if (!phase) {
      args.Add("outcome", a.outcome).Add("rounds", a.rounds);
      if (a.limit != 0) args.Add("limit", a.limit);
    }
    outer.push_back({a.start_ns, a.end_ns, a.name, phase ? "phase" : "tbt", std::move(args)});
  }
  std::stable_sort(outer.begin(), outer.end(), [](const Outer& a, const Outer& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });

  ChromeWriter writer(out);
  size_t next_outer = 0;
  auto span = [&](const std::string& name, const char* category, uint64_t start, uint64_t end,
                  const Args& args) {
    while (next_outer < outer.size() &&
           (outer[next_outer].start < start ||
            (outer[next_outer].start == start && outer[next_outer].end >= end))) {
      const Outer& o = outer[next_outer++];
      writer.Span(o.name, o.category, o.start, o.end, o.args);
    }
    writer.Span(name, category, start, end, args);
  };

  size_t next_wait = 0;
  const auto& waits = activities.waits;
  for (size_t i = 0; i < entries.size();) {
    while (next_wait < waits.size() && waits[next_wait].last_entry < i) ++next_wait;
    // A named wait: one span for all of its accesses.
    if (next_wait < waits.size() && waits[next_wait].first_entry == i) {
      const Activity& w = waits[next_wait];
      const TraceEntry& first = entries[w.first_entry];
      Args args;
      args.Add("outcome", w.outcome).Add("rounds", w.rounds);
      if (w.limit != 0) args.Add("limit", w.limit);
      uint64_t accesses = 0;
      for (size_t k = w.first_entry; k <= w.last_entry; ++k) accesses += entries[k].count;
      args.Add("accesses", accesses).Add("first", AccessName(first));
      span(w.name, "wait", w.start_ns, w.end_ns, args);
      i = w.last_entry + 1;
      continue;
    }
    const size_t limit = next_wait < waits.size() ? waits[next_wait].first_entry : entries.size();
    // A repeating group of accesses folded into one span.
    size_t period = 0, repeats = 0;
    for (size_t p = 2; p <= kMaxGroup && period == 0; ++p) {
      size_t r = 1;
      while (i + (r + 1) * p <= limit) {
        bool same = true;
        for (size_t k = 0; k < p && same; ++k)
          same = SameAccess(entries[i + k], entries[i + r * p + k]);
        if (!same) break;
        ++r;
      }
      if (r >= kMinRepeats) {
        period = p;
        repeats = r;
      }
    }
    if (period != 0) {
      std::string name;
      uint64_t accesses = 0;
      for (size_t k = 0; k < period; ++k) name += (k ? " + " : "") + AccessName(entries[i + k]);
      for (size_t k = 0; k < period * repeats; ++k) accesses += entries[i + k].count;
      Args args;
      args.Add("repeats", repeats).Add("accesses", accesses);
      span(name, "group", EntryStartNs(entries[i], clock),
           entries[i + period * repeats - 1].last_time_ns, args);
      i += period * repeats;
      continue;
    }
    const TraceEntry& e = entries[i];
    if (e.count > 1) {
      span(AccessName(e), AccessKindName(e.kind), e.time_ns, e.last_time_ns, AccessArgs(e));
    } else {
      // Spans that begin before this access still open first, so it lands inside them.
      while (next_outer < outer.size() && outer[next_outer].start <= e.time_ns) {
        const Outer& o = outer[next_outer++];
        writer.Span(o.name, o.category, o.start, o.end, o.args);
      }
      writer.Instant(AccessName(e), AccessKindName(e.kind), kCpuTid, e.time_ns, AccessArgs(e));
    }
    ++i;
  }
  while (next_outer < outer.size()) {
    const Outer& o = outer[next_outer++];
    writer.Span(o.name, o.category, o.start, o.end, o.args);
  }
  for (const TraceEvent& e : world.bus().trace().events()) {
    if (e.duration_ns == 0 && e.category != "phase")
      writer.Instant(e.text, e.category.c_str(), kBusTid, e.time_ns, Args());
  }
  writer.Finish();
}

std::string TraceText(const World& world) {
  std::ostringstream out;
  WriteTraceText(world, out);
  return out.str();
}

std::string TraceChrome(const World& world) {
  std::ostringstream out;
  WriteTraceChrome(world, out);
  return out.str();
}

}  // namespace sim
