// The access trace for people and tools: plain text, or Chrome trace-event JSON for Perfetto.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/report/Report.h"
#include "sim/scenario/World.h"

namespace sim {
namespace {

double Us(uint64_t ns) {
  return static_cast<double>(ns / 1000) + static_cast<double>(ns % 1000) / 1000.0;
}

// Microseconds for the trace file. The tenth of a nanosecond added makes a reader that truncates
// ts * 1000 to whole nanoseconds (as trace importers do) get back exactly `ns`, so nested
// spans stay nested after import.
double TraceUs(uint64_t ns) { return Us(ns) + 0.0001; }

struct Span {
  uint64_t start;
  uint64_t end;
  Json event;  // without pid, tid, ts, dur
};

struct Lane {
  std::vector<uint64_t> open_ends;  // ends of the spans open at the current point, outermost first
};

}  // namespace

std::string TraceText(const World& world) {
  std::ostringstream out;
  for (const TraceEntry& e : world.bus().trace().entries()) {
    char text[256];
    std::snprintf(text, sizeof(text), "%14.3f us  %-5s %s %-10s w%u %-18s %s %s", Us(e.time_ns),
                  AccessKindName(e.kind), e.write ? "W" : "R", Hex(e.address).c_str(), e.width,
                  Hex(e.value, e.width * 2).c_str(), e.device != nullptr ? e.device : "UNCLAIMED",
                  e.reg != nullptr ? e.reg : "");
    out << text;
    if (e.count > 1) {
      out << "  x" << e.count << " until " << Us(e.last_time_ns) << " us, last "
          << Hex(e.last_value, e.width * 2);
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
    if (e->duration_ns) out << " (" << Us(e->duration_ns) << " us)";
    out << "\n";
  }
  return out.str();
}

// Spans (phases, waits, polls) are complete events ("X") on the boot processor's track; a span
// that would cross another is moved to the next track, so every track nests strictly, which is
// what trace viewers require. Single accesses, POST codes and bus events are instant events.
std::string TraceChrome(const World& world) {
  constexpr int kCpuTid = 1;
  constexpr int kBusTid = 2;
  constexpr int kOverflowTid = 3;
  std::vector<Span> spans;
  Json instants = Json::array();
  for (const TraceEvent& e : world.bus().trace().events()) {
    Json event = {{"name", e.text}, {"cat", e.category}};
    if (e.duration_ns != 0 || e.category == "phase") {
      spans.push_back({e.time_ns, e.time_ns + e.duration_ns, event});
    } else {
      event.update(
          {{"ph", "i"}, {"s", "t"}, {"pid", 1}, {"tid", kBusTid}, {"ts", TraceUs(e.time_ns)}});
      instants.push_back(event);
    }
  }
  for (const TraceEntry& e : world.bus().trace().entries()) {
    const std::string name =
        std::string(e.write ? "W " : "R ") + (e.reg != nullptr ? e.reg : Hex(e.address));
    Json args = {{"address", Hex(e.address)},
                 {"value", Hex(e.value, e.width * 2)},
                 {"width", e.width},
                 {"device", e.device != nullptr ? e.device : "unclaimed"}};
    Json event = {{"name", name}, {"cat", AccessKindName(e.kind)}};
    if (e.count > 1) {
      args["count"] = e.count;
      args["last_value"] = Hex(e.last_value, e.width * 2);
      event["args"] = args;
      spans.push_back({e.time_ns, e.last_time_ns, event});
    } else {
      event["args"] = args;
      event.update(
          {{"ph", "i"}, {"s", "t"}, {"pid", 1}, {"tid", kCpuTid}, {"ts", TraceUs(e.time_ns)}});
      instants.push_back(event);
    }
  }
  // Outer spans first: by start, then the longer first.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<Lane> lanes(1);
  Json events = Json::array();
  events.push_back({{"name", "process_name"},
                    {"ph", "M"},
                    {"pid", 1},
                    {"ts", 0},
                    {"args", {{"name", "peisim"}}}});
  events.push_back({{"name", "thread_name"},
                    {"ph", "M"},
                    {"pid", 1},
                    {"tid", kCpuTid},
                    {"ts", 0},
                    {"args", {{"name", "boot processor"}}}});
  events.push_back({{"name", "thread_name"},
                    {"ph", "M"},
                    {"pid", 1},
                    {"tid", kBusTid},
                    {"ts", 0},
                    {"args", {{"name", "bus events"}}}});
  for (Span& s : spans) {
    size_t lane = 0;
    for (;; ++lane) {
      if (lane == lanes.size()) lanes.emplace_back();
      auto& open = lanes[lane].open_ends;
      while (!open.empty() && open.back() <= s.start) open.pop_back();
      if (open.empty() || s.end <= open.back()) break;
    }
    lanes[lane].open_ends.push_back(s.end);
    const int tid = lane == 0 ? kCpuTid : kOverflowTid + static_cast<int>(lane) - 1;
    s.event.update({{"ph", "X"},
                    {"pid", 1},
                    {"tid", tid},
                    {"ts", TraceUs(s.start)},
                    {"dur", TraceUs(s.end - s.start)}});
    events.push_back(std::move(s.event));
  }
  for (size_t lane = 1; lane < lanes.size(); ++lane) {
    const int tid = kOverflowTid + static_cast<int>(lane) - 1;
    events.push_back({{"name", "thread_name"},
                      {"ph", "M"},
                      {"pid", 1},
                      {"tid", tid},
                      {"ts", 0},
                      {"args", {{"name", "overlapping spans " + std::to_string(lane)}}}});
  }
  for (Json& e : instants) events.push_back(std::move(e));
  Json doc = {{"traceEvents", events}, {"displayTimeUnit", "ns"}};
  return doc.dump(1);
}

}  // namespace sim
