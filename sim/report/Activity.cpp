/*
 * Turns a boot's recorded trace into named stretches of virtual time. One pass over the trace
 * entries recognises busy waits by their shape: status reads interleaved with timer reads, a
 * repeated timer read, or a repeated register poll. Later passes over the same entries and over
 * the POST codes build the spans that enclose those waits, and the phase events become spans too.
 * Phases and POST codes are collected first because they name and place what the entries alone
 * cannot. The waits must be complete before the POST-code pass, which counts them.
 */
#include "sim/report/Activity.h"

#include <algorithm>
#include <cstring>

#include "regs/Acpi.h"
#include "regs/Ec.h"
#include "regs/Thunderbolt.h"
#include "sim/base/Format.h"
#include "sim/components/Thunderbolt.h"
#include "sim/scenario/World.h"

namespace sim {
namespace {

constexpr uint64_t kHostToTbt = regs::kTbtConfigBase + regs::kHostToTbtMailbox;
constexpr uint64_t kTbtToHost = regs::kTbtConfigBase + regs::kTbtToHostMailbox;

bool IsRead(const TraceEntry& e, AccessKind kind, uint64_t address) {
  return !e.write && e.kind == kind && e.address == address;
}
bool IsEcStatusRead(const TraceEntry& e) {
  return IsRead(e, AccessKind::kIo, regs::kEcStatusCommandPort);
}
bool IsTimerRead(const TraceEntry& e) { return IsRead(e, AccessKind::kIo, regs::kAcpiPmTimerPort); }
// A register name can be null, and strcmp needs a string, so the null test comes first.
bool IsRegister(const TraceEntry& e, const char* name) {
  return e.reg != nullptr && std::strcmp(e.reg, name) == 0;
}

struct PhaseSpan {
  const char* name;
  uint64_t start;
  uint64_t end;
};

// Good for one Find() call. It holds a view of the trace, a clock reference and a pointer to the
// POST codes, all belonging to the world, so the world must outlive it and its trace must not
// change meanwhile.
class Finder {
 public:
  explicit Finder(const World& world)
      : entries_(world.bus().trace().entries()),
        clock_(world.bus().clock()),
        stopped_(world.result().stopped.has_value()) {
    for (const TraceEvent& e : world.bus().trace().events()) {
      if (e.category != "phase") continue;
      // The names are literals because PhaseSpan keeps a bare pointer. Any phase text other than
      // "entry" counts as the end-of-PEI phase.
      phases_.push_back(
          {e.text == "entry" ? "entry" : "end_of_pei", e.time_ns, e.time_ns + e.duration_ns});
    }
    // Without the component or its POST port, codes_ stays null: code lookups then give 0 and no
    // POST-code spans are made.
    if (const auto* tbt = world.Get<ThunderboltComponent>(); tbt != nullptr && tbt->post())
      codes_ = &tbt->post()->codes();
  }

  Activities Find() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      // Indexing returns an entry by value; binding it to a const reference keeps that copy alive
      // for the loop body.
      const TraceEntry& e = entries_[i];
      if (IsEcStatusRead(e)) {
        // EcWait returns the last entry it used, so the timer reads inside an EC wait are not
        // reported again as delays and the waits do not overlap.
        i = EcWait(i);
      } else if (IsTimerRead(e) && e.count >= 2) {
        // A delay shows as at least two timer reads in a row, merged into one entry; a lone timer
        // read is ignored.
        Delay(i);
      } else if (IsRegister(e, "IC_ENABLE_STATUS") && e.count >= 2) {
        I2cWait(i);
      }
    }
    MailboxCommands();
    // Has to follow the loop above: it counts the resume polls among the waits that loop stored.
    PostCodeSpans();
    for (const PhaseSpan& p : phases_) {
      Activity a;
      a.name = p.name;
      a.phase = p.name;
      a.start_ns = p.start;
      a.end_ns = p.end;
      out_.spans.push_back(a);
    }
    std::stable_sort(
        out_.spans.begin(), out_.spans.end(), [](const Activity& a, const Activity& b) {
          // With equal starts the longer span goes first, so an enclosing span precedes what it
          // encloses.
          return a.start_ns != b.start_ns ? a.start_ns < b.start_ns : a.end_ns > b.end_ns;
        });
    // Moves the result out, which leaves the Finder empty.
    return std::move(out_);
  }

 private:
  const char* PhaseAt(uint64_t ns) const {
    for (const PhaseSpan& p : phases_) {
      // The start is excluded and the end included because access times are taken after the
      // access: one stamped exactly at a phase's start ended before that phase did anything.
      if (ns > p.start && ns <= p.end) return p.name;
    }
    return "";
  }
  // The last POST code written at or before `ns` (0 when none).
  uint8_t CodeBefore(uint64_t ns) const {
    uint8_t code = 0;
    if (codes_ == nullptr) return code;
    for (const PostCodePort::Code& c : *codes_) {
      // Stopping at the first later code relies on the codes being in time order.
      if (c.time_ns > ns) break;
      code = c.code;
    }
    return code;
  }
  Activity Wait(std::string name, size_t first, size_t last) const {
    Activity a;
    a.name = std::move(name);
    a.start_ns = EntryStartNs(entries_[first], clock_);
    a.end_ns = entries_[last].last_time_ns;
    // The phase is the one in which the wait ended.
    a.phase = PhaseAt(a.end_ns);
    a.first_entry = first;
    a.last_entry = last;
    a.covers_entries = true;
    return a;
  }

  // A status read of port 0x66, then rounds of a 15 us delay and another status read, until the
  // buffer flag is as wanted or the rounds run out. Returns the last entry of the wait.
  size_t EcWait(size_t i) {
    size_t last = i;
    uint64_t reads = entries_[i].count;
    // Takes one timer entry and one status entry per step; the bound keeps both lookups inside the
    // trace. Entries S T S T S, each status read once, give last = i + 4 and reads = 3, hence 2
    // rounds.
    while (last + 2 < entries_.size() && IsTimerRead(entries_[last + 1]) &&
           IsEcStatusRead(entries_[last + 2])) {
      last += 2;
      reads += entries_[last].count;
    }
    // A single status read found its flag at once or was no wait, so nothing is recorded and the
    // scan goes on from the next entry.
    if (reads < 2) return i;
    // The last value matters here: when status reads were merged, value would be the oldest of
    // them.
    const uint8_t status = static_cast<uint8_t>(entries_[last].last_value);
    const bool ibf = regs::kEcStatusIbf.Get(status) != 0;
    const bool obf = regs::kEcStatusObf.Get(status) != 0;
    // What followed tells which flag the module waited for; after a time-out nothing follows.
    std::string taken;
    // The fallback when the next entry does not settle it: a flag still set points to an
    // input-buffer wait, a clear one to an output-buffer wait.
    bool input = ibf;
    if (last + 1 < entries_.size()) {
      const TraceEntry& next = entries_[last + 1];
      if (next.kind == AccessKind::kIo && next.write &&
          (next.address == regs::kEcStatusCommandPort || next.address == regs::kEcDataPort)) {
        input = true;
        taken = std::string(next.address == regs::kEcDataPort ? "data " : "command ") +
                Hex(next.value, 2) + " written";
      } else if (IsRead(next, AccessKind::kIo, regs::kEcDataPort)) {
        input = false;
        taken = "byte " + Hex(next.value, 2) + " read";
      }
    }
    Activity a = Wait(input ? "EC input-buffer wait" : "EC output-buffer wait", i, last);
    a.rounds = reads - 1;
    a.limit = regs::kEcPollLimit;
    // The module gave up when its last status read still showed the flag wrong and it went on
    // to something else than the transfer the wait was for. A boot the watchdog stopped with
    // nothing after the wait but its delay's timer reads was cut inside the wait: it did not run
    // to its limit.
    bool moved_on = !stopped_;
    for (size_t j = last + 1; j < entries_.size() && !moved_on; ++j) {
      moved_on = !IsTimerRead(entries_[j]);
    }
    // An input wait wants its flag clear, an output wait wants its flag set.
    const bool flag_wrong = input ? ibf : !obf;
    a.timed_out = flag_wrong && taken.empty() && moved_on;
    if (a.timed_out) {
      a.outcome = std::string(input ? "input buffer never cleared" : "output buffer never filled") +
                  " after " + Hex(a.rounds) + " polls";
    } else if (flag_wrong && taken.empty()) {
      a.outcome = std::string(input ? "input buffer still set" : "output buffer still empty") +
                  " after " + std::to_string(a.rounds) + " polls when the boot stopped";
    } else {
      a.outcome = std::string(input ? "input buffer cleared" : "output buffer filled") + " after " +
                  std::to_string(a.rounds) + " polls" + (taken.empty() ? "" : "; " + taken);
    }
    out_.waits.push_back(std::move(a));
    return last;
  }

  // A microsecond delay on the PM timer, named by what it waits for: in the end-of-PEI callback,
  // by the POST code the Thunderbolt primitive wrote before it.
  void Delay(size_t i) {
    const TraceEntry& e = entries_[i];
    const char* phase = PhaseAt(e.last_time_ns);
    std::string name = "delay";
    if (std::strcmp(phase, "end_of_pei") == 0) {
      // Looks up the code in force at the delay's first read, so a code written later cannot
      // rename it. The default also covers no code at all.
      switch (CodeBefore(e.time_ns)) {
        case regs::kPostMailboxWritten:
          name = "mailbox poll";
          break;
        case regs::kPostResumeWaitBegins:
          name = "resume wait poll";
          break;
        case regs::kPostPowerCyclePass:
          name = "power-cycle pass";
          break;
        default:
          name = "force-power delay";
          break;
      }
    }
    Activity a = Wait(name, i, i);
    a.rounds = e.count;
    a.outcome = "waited";
    out_.waits.push_back(std::move(a));
  }

  // IC_ENABLE_STATUS polled after enabling (bit 0 wanted set) or disabling (wanted clear), one
  // TSC deadline for each.
  void I2cWait(size_t i) {
    const TraceEntry& e = entries_[i];
    // The first value shows the direction: bit 0 clear at the first poll means the wait is for it
    // to be set. First 0 and last 1 is a successful enable, 0 and 0 a timed-out enable, 1 and 1 a
    // timed-out disable.
    const bool enabling = (e.value & 1) == 0;
    Activity a = Wait(enabling ? "I2C enable wait" : "I2C disable wait", i, i);
    a.rounds = e.count - 1;
    a.timed_out = ((e.last_value & 1) != 0) != enabling;
    // The polls went on until the deadline passed: their span is the deadline.
    const uint64_t deadline_ms = (a.end_ns - a.start_ns) / 1000000;
    a.outcome = a.timed_out
                    ? std::string("controller never ") + (enabling ? "enabled" : "disabled") +
                          " before the " + std::to_string(deadline_ms) + " ms deadline"
                    : std::string(enabling ? "enabled" : "disabled");
    out_.waits.push_back(std::move(a));
  }

  // From the command written to HostToTbtMailbox to the 0 written after it.
  void MailboxCommands() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const TraceEntry& e = entries_[i];
      // Bit 0 set marks a command. It is masked out of the name, so a written 0x33 is called 0x32.
      if (!e.write || e.kind != AccessKind::kMmio || e.address != kHostToTbt || (e.value & 1) == 0)
        continue;
      Activity a;
      a.name = "mailbox command " + Hex(e.value & ~1ull, 2);
      a.start_ns = EntryStartNs(e, clock_);
      a.end_ns = e.time_ns;
      size_t j = i + 1;
      for (; j < entries_.size(); ++j) {
        const TraceEntry& n = entries_[j];
        // Adds the entry's count, since merged polls share one entry.
        if (IsRead(n, AccessKind::kMmio, kTbtToHost)) a.rounds += n.count;
        if (n.write && n.kind == AccessKind::kMmio && n.address == kHostToTbt) break;
      }
      // If no later mailbox write exists, the span covers just the command's own write.
      if (j < entries_.size()) a.end_ns = entries_[j].time_ns;
      a.phase = PhaseAt(a.end_ns);
      a.limit = regs::kTbtMailboxPolls;
      switch (CodeAfter(a.end_ns)) {
        case regs::kPostMailboxDone:
          a.outcome = "done after " + std::to_string(a.rounds) + " poll(s)";
          break;
        case regs::kPostMailboxTimeout:
          a.timed_out = true;
          a.outcome = "never done after " + std::to_string(a.rounds) + " polls";
          break;
        case regs::kPostMailboxNoAnswer:
          a.outcome = "mailbox read all-ones: the controller does not answer";
          break;
        default:
          a.outcome = "ended without a result code";
          break;
      }
      out_.spans.push_back(std::move(a));
      // Resumes after the closing write.
      i = j < entries_.size() ? j : i;
    }
  }
  uint8_t CodeAfter(uint64_t ns) const {
    if (codes_ == nullptr) return 0;
    for (const PostCodePort::Code& c : *codes_) {
      // Accepts a code stamped at the very time of the closing write, and skips the
      // mailbox-written code because it reports no result.
      if (c.time_ns >= ns && c.code != regs::kPostMailboxWritten) return c.code;
    }
    return 0;
  }

  // The resume wait (0x60 to its result code) and the power cycle (its passes, 0x74, to 0x71 or
  // 0x75), from the POST codes.
  void PostCodeSpans() {
    if (codes_ == nullptr) return;
    const auto& codes = *codes_;
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i].code == regs::kPostResumeWaitBegins) {
        size_t j = i + 1;
        while (j < codes.size() && codes[j].code != regs::kPostResumeAnswered &&
               codes[j].code != regs::kPostResumeTimeout &&
               codes[j].code != regs::kPostResumeNoAnswer) {
          ++j;
        }
        Activity a;
        a.name = "resume wait";
        a.start_ns = codes[i].time_ns;
        // With no result code the span has zero length.
        a.end_ns = j < codes.size() ? codes[j].time_ns : a.start_ns;
        a.phase = PhaseAt(a.end_ns);
        a.limit = regs::kTbtResumePolls;
        // The name must match the one Delay gives, or the count is 0.
        a.rounds = CountWaits("resume wait poll", a.start_ns, a.end_ns);
        const uint8_t result = j < codes.size() ? codes[j].code : 0;
        a.timed_out = result == regs::kPostResumeTimeout;
        a.outcome = result == regs::kPostResumeAnswered ? "the controller answered"
                    : a.timed_out ? "no answer after " + std::to_string(a.rounds) + " polls"
                    : result == regs::kPostResumeNoAnswer
                        ? "mailbox read all-ones: the controller does not answer"
                        : "ended without a result code";
        out_.spans.push_back(std::move(a));
        i = j < codes.size() ? j : i;
      } else if (codes[i].code == regs::kPostPowerCyclePass) {
        size_t j = i;
        uint64_t passes = 0;
        while (j < codes.size() && codes[j].code == regs::kPostPowerCyclePass) {
          ++passes;
          ++j;
        }
        Activity a;
        a.name = "power cycle";
        a.start_ns = codes[i].time_ns;
        // Ends at the code after the last pass, or at the last pass itself when the log stops
        // there.
        a.end_ns = j < codes.size() ? codes[j].time_ns : codes[j - 1].time_ns;
        a.phase = PhaseAt(a.end_ns);
        a.rounds = passes;
        a.limit = regs::kTbtPowerCyclePasses;
        const uint8_t result = j < codes.size() ? codes[j].code : 0;
        a.timed_out = result == regs::kPostPowerCycleTimeout;
        a.outcome = a.timed_out ? "still not ready after " + std::to_string(passes) + " passes"
                    : result == regs::kPostPowerCycleDone
                        ? "the controller answered after " + std::to_string(passes) + " pass(es)"
                        : "ended without a result code";
        out_.spans.push_back(std::move(a));
        // Steps back to the last pass so that the loop's increment lands on the code that ended
        // the run, which may open a span of its own. Three passes from i = 4 give j = 7 and i = 6,
        // and code 7 is examined next.
        i = j > i ? j - 1 : i;
      }
    }
  }
  uint64_t CountWaits(const std::string& name, uint64_t from, uint64_t to) const {
    uint64_t n = 0;
    for (const Activity& w : out_.waits)
      n += w.name == name && w.start_ns >= from && w.end_ns <= to;
    // Both ends must lie within the range, so a wait that straddles a limit is not counted.
    return n;
  }

  const TraceEntries entries_;
  const Clock& clock_;
  const bool stopped_;  // the watchdog ended the boot inside whatever ran last
  std::vector<PhaseSpan> phases_;
  const std::vector<PostCodePort::Code>* codes_ = nullptr;
  Activities out_;
};

}  // namespace

uint64_t EntryStartNs(const TraceEntry& e, const Clock& clock) {
  const uint64_t cost = clock.CostOf(e.kind);
  // An access stamped 1200 ns that cost 500 began at 700; one stamped earlier than its cost gives
  // 0 instead of wrapping around.
  return e.time_ns >= cost ? e.time_ns - cost : 0;
}

Activities FindActivities(const World& world) { return Finder(world).Find(); }

}  // namespace sim
