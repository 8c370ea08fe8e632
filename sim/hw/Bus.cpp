/*
 * Routes each simulated access to the device mapped at its address, charges its cost to the
 * virtual clock and records it in the trace. Repeated reads of one address form a poll, whose
 * device, costs and trace entry are worked out once and reused until another access or a routing
 * change intervenes. Time is charged before the device is asked, so the device and the trace both
 * see the time after the access. Watchdog ends boots that loop without progress or exceed a limit,
 * by throwing BootStopped.
 */
#include "sim/hw/Bus.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sim {

// The switch has no default, so a compiler can warn when a new kind lacks a name; the final return
// covers values outside the enumeration.
const char* AccessKindName(AccessKind kind) {
  switch (kind) {
    case AccessKind::kMmio:
      return "mmio";
    case AccessKind::kIo:
      return "io";
    case AccessKind::kMsr:
      return "msr";
    case AccessKind::kCpuid:
      return "cpuid";
  }
  return "?";
}

Bus::Bus() = default;

// I/O ports use a two-level table: port 0x0CF8 is slot 0xF8 of page 0x0C. A later device
// overwrites the slot, so unmapping it leaves the port empty. The other kinds keep a list with the
// newest mapping in front, so unmapping uncovers the older one beneath. Ports from 0x10000 up are
// ignored.
void Bus::Map(AccessKind kind, uint64_t base, uint64_t size, Device* device) {
  if (kind == AccessKind::kIo) {
    for (uint64_t port = base; port < base + size && port < 0x10000; ++port) {
      std::unique_ptr<IoPage>& page = io_pages_[port >> 8];
      if (!page) page = std::make_unique<IoPage>();
      (*page)[port & 0xFF] = device;
    }
  } else {
    auto& maps = maps_[static_cast<int>(kind)];
    maps.insert(maps.begin(), Mapping{base, size, device});
    MarkCacheable(maps);
  }
  RoutingChanged();
}

// Newest first, which is also the order of priority. I/O ports live in pages and not in these
// lists, so kIo yields nothing.
std::vector<Bus::MappedRange> Bus::Mappings(AccessKind kind) const {
  std::vector<MappedRange> out;
  for (const Mapping& m : maps_[static_cast<int>(kind)]) out.push_back({m.base, m.size, m.device});
  return out;
}

// A mapping partly covered by a later (higher-priority) one may not be remembered as the last
// hit: the next access could fall in the covered part.
void Bus::MarkCacheable(std::vector<Mapping>& maps) {
  // Entries before i were mapped later and take priority. Ranges are half-open: 0x1000 bytes at
  // 0x1000 and a range starting at 0x2000 only touch, so both stay cacheable.
  for (size_t i = 0; i < maps.size(); ++i) {
    maps[i].cacheable = true;
    for (size_t j = 0; j < i; ++j) {
      if (maps[j].base < maps[i].base + maps[i].size &&
          maps[i].base < maps[j].base + maps[j].size) {
        maps[i].cacheable = false;
        break;
      }
    }
  }
  // The remembered hit is a copy of a mapping and may now be covered or gone, so it is dropped
  // whenever the list changes.
  last_mmio_ = Mapping{0, 0, nullptr};
}

// Removes all traces of the device, across kinds. This must run before the device is destroyed,
// because the tables, the last hit and the poll state hold raw pointers to it.
void Bus::Unmap(Device* device) {
  for (auto& page : io_pages_) {
    if (!page) continue;
    for (Device*& port : *page) {
      if (port == device) port = nullptr;
    }
  }
  for (auto& maps : maps_) {
    const size_t before = maps.size();
    std::erase_if(maps, [device](const Mapping& m) { return m.device == device; });
    if (maps.size() != before) MarkCacheable(maps);
  }
  if (pm_timer_ == device) pm_timer_ = nullptr;
  RoutingChanged();
}

// A poll's device is looked up once; a change of routing looks it up again.
void Bus::RoutingChanged() {
  // The current poll keeps its address and step count and only looks its device up again. The
  // previous poll is dropped outright through tag 0, which stands for no poll, and disarming the
  // trace closes the shortcut that uses hot_device_.
  poll_->located = false;
  last_poll_->tag = 0;
  trace_.Arm(0);
}

// The timer shortcut applies only to port reads that reach the registered timer device; the same
// device mapped as MMIO takes the ordinary path.
void Bus::Locate(Poll& poll) {
  poll.device = Find(poll.kind, poll.address);
  poll.pm_timer =
      poll.kind == AccessKind::kIo && poll.device != nullptr && poll.device == pm_timer_;
  poll.name = poll.device != nullptr ? poll.device->Name() : nullptr;
  poll.located = true;
}

// Unsigned subtraction tests both ends at once: for base 0x1000, address 0x0FFF wraps to a huge
// offset and fails the size comparison. The first match wins, so the list order decides between
// overlapping mappings.
Device* Bus::FindMapped(AccessKind kind, uint64_t address) {
  if (kind == AccessKind::kMmio && last_mmio_.device != nullptr &&
      address - last_mmio_.base < last_mmio_.size) {
    return last_mmio_.device;
  }
  for (const Mapping& m : maps_[static_cast<int>(kind)]) {
    if (address - m.base < m.size) {
      if (kind == AccessKind::kMmio && m.cacheable) last_mmio_ = m;
      return m.device;
    }
  }
  return nullptr;
}

// Two poll records are kept, so a loop that alternates between two registers swaps them instead of
// repeating the lookup. The older record is reusable only if its routing is still valid and the
// clock's costs have not changed since it was filled.
void Bus::StartPoll(AccessKind kind, uint64_t address, uint16_t tag) {
  if (last_poll_->tag == tag && last_poll_->address == address && last_poll_->located &&
      last_poll_->costs_generation == clock_.costs_generation()) {
    std::swap(poll_, last_poll_);
  } else {
    // The current poll is saved only if it is a real one; with tag 0 it would push out a record
    // still worth reusing.
    if (poll_->tag != 0) std::swap(poll_, last_poll_);
    const AccessCosts& costs = clock_.costs();
    const uint64_t cost = clock_.CostOf(kind);
    Poll& poll = *poll_;
    poll.address = address;
    poll.tag = tag;
    poll.kind = kind;
    Locate(poll);
    poll.costs_generation = clock_.costs_generation();
    poll.cost_ns = cost;
    poll.warmup = costs.poll_warmup;
    // The stride never falls below the plain cost, and a warmup of 0 turns striding off.
    poll.stride_ns =
        costs.poll_warmup != 0 && costs.poll_stride_ns > cost ? costs.poll_stride_ns : cost;
    // PmStepOf takes 32-bit times. The cost is at most the stride, so one test covers both; beyond
    // it the steps stay unset and ReadImpl keeps the timer shortcut off by the same test.
    if (poll.pm_timer && poll.stride_ns <= UINT32_MAX) {
      poll.pm_cost = Clock::PmStepOf(static_cast<uint32_t>(poll.cost_ns));
      poll.pm_stride = Clock::PmStepOf(static_cast<uint32_t>(poll.stride_ns));
    }
  }
  // poll_warmup reads at their own cost, this one included; 0: every read, however many.
  const uint64_t budget = poll_->warmup == 0 ? 0 : poll_->warmup - 1;
  // A 64-bit budget is split into two 32-bit counters: 2^32 becomes low 0 and high 1.
  poll_budget_ = static_cast<uint32_t>(budget);
  poll_budget_high_ = static_cast<uint32_t>(budget >> 32);
  // A budget of 0 has two meanings. With warmup 1 the read in progress used it up, so the next one
  // costs the stride; with warmup 0 every read keeps its own cost.
  const bool strided = poll_->warmup != 0 && budget == 0;
  poll_step_ns_ = strided ? poll_->stride_ns : poll_->cost_ns;
  poll_pm_step_ = strided ? &poll_->pm_stride : &poll_->pm_cost;
}

uint64_t Bus::Read(AccessKind kind, uint64_t address, uint8_t width) {
  // Turns a run-time kind and width into the matching template, which takes a 32-bit address.
  // Higher addresses and combinations not listed, such as an MSR read of 4 bytes, take the general
  // path with the same semantics.
  if (address <= UINT32_MAX) {
    const auto a = static_cast<uint32_t>(address);
    switch (Trace::Tag(kind, width)) {
      case Trace::Tag(AccessKind::kIo, 1):
        return ReadAs<AccessKind::kIo, 1>(a);
      case Trace::Tag(AccessKind::kIo, 2):
        return ReadAs<AccessKind::kIo, 2>(a);
      case Trace::Tag(AccessKind::kIo, 4):
        return ReadAs<AccessKind::kIo, 4>(a);
      case Trace::Tag(AccessKind::kMmio, 1):
        return ReadAs<AccessKind::kMmio, 1>(a);
      case Trace::Tag(AccessKind::kMmio, 2):
        return ReadAs<AccessKind::kMmio, 2>(a);
      case Trace::Tag(AccessKind::kMmio, 4):
        return ReadAs<AccessKind::kMmio, 4>(a);
      case Trace::Tag(AccessKind::kMmio, 8):
        return ReadAs<AccessKind::kMmio, 8>(a);
      case Trace::Tag(AccessKind::kMsr, 8):
        return ReadAs<AccessKind::kMsr, 8>(a);
      default:
        break;
    }
  }
  return ReadSlow(kind, address, width);
}

uint64_t Bus::ReadSlow(AccessKind kind, uint64_t address, uint8_t width) {
  return ReadImpl(kind, address, width);
}

[[gnu::always_inline]] inline uint64_t Bus::ReadImpl(AccessKind kind, uint64_t address,
                                                     uint8_t width) {
  const uint16_t tag = Trace::Tag(kind, width);
  // Disarmed first and armed again only at the end, so a read that turns out unclaimed leaves no
  // shortcut behind.
  trace_.Arm(0);
  // A repeat of the current poll pays the step prepared for it, and the next step is set up
  // afterwards. The device may need locating again if the routing changed between the two reads.
  if (address == poll_->address && tag == poll_->tag) [[unlikely]] {
    Tick(poll_step_ns_);
    NextPollStep();
    if (!poll_->located) Locate(*poll_);
  } else {
    Watch(kind, address, width, false);
    // Must come before the charge, since it puts the cost of this address into poll_.
    StartPoll(kind, address, tag);
    Tick(poll_->cost_ns);
  }
  Device* const device = poll_->device;
  if (device == nullptr) return ReadUnclaimed(kind, address, width, nullptr);
  uint64_t value = 0;
  const char* reg = nullptr;
  if (poll_->pm_timer) {
    // The timer value is computed by the bus without calling the device, so the register name has
    // to be supplied here too.
    value = PmTimerValue(address, width);
    reg = kPmTimerRegister;
  } else {
    // A mapped device can still decline an offset or width; the read then counts as unclaimed, but
    // keeps any register name the device gave.
    if (!device->Read(kind, address, width, &value, &reg)) {
      return ReadUnclaimed(kind, address, width, reg);
    }
    value &= WidthMask(width);
  }
  // A poll folds into its entry without asking the device its name.
  if (trace_.Continues(tag, address)) {
    trace_.Continue(clock_.now_ns(), value);
  } else if (trace_.enabled()) {
    trace_.AddRead(clock_.now_ns(), kind, address, width, value, poll_->name, reg);
  }
  // The next read of this poll may go straight to the device and the trace entry.
  if (kind != AccessKind::kCpuid && address <= UINT32_MAX &&
      (!trace_.enabled() || trace_.Continues(tag, address))) {
    // These fields describe one read and are used together by the shortcut, so they are set as a
    // group, with the arming last. The address field has 32 bits, hence the range test above.
    hot_address_ = static_cast<uint32_t>(address);
    // The timer's own path needs its steps worked out (below 2^32 ns, as the costs allow).
    hot_pm_timer_ = poll_->pm_timer && address == pm_timer_port_ && poll_->stride_ns <= UINT32_MAX;
    hot_device_ = device;
    hot_entry_ = trace_.continuation();
    trace_.Arm(tag);
  }
  return value;
}

template <AccessKind kKind, uint8_t kWidth>
uint64_t Bus::ReadFirst(uint32_t address) {
  return ReadImpl(kKind, address, kWidth);
}
// The template body is in this source file, so a combination used from elsewhere links only if it
// is instantiated here. The list matches the cases of Read.
template uint64_t Bus::ReadFirst<AccessKind::kIo, 1>(uint32_t);
template uint64_t Bus::ReadFirst<AccessKind::kIo, 2>(uint32_t);
template uint64_t Bus::ReadFirst<AccessKind::kIo, 4>(uint32_t);
template uint64_t Bus::ReadFirst<AccessKind::kMmio, 1>(uint32_t);
template uint64_t Bus::ReadFirst<AccessKind::kMmio, 2>(uint32_t);
template uint64_t Bus::ReadFirst<AccessKind::kMmio, 4>(uint32_t);
template uint64_t Bus::ReadFirst<AccessKind::kMmio, 8>(uint32_t);
template uint64_t Bus::ReadFirst<AccessKind::kMsr, 8>(uint32_t);

// Also serves reads that a device declined, so the trace entry carries no device name even though
// one may be mapped there. A 2-byte port read gives 0xFFFF.
uint64_t Bus::ReadUnclaimed(AccessKind kind, uint64_t address, uint8_t width, const char* reg) {
  trace_.Arm(0);
  NoteUnclaimed(kind, address, width, false);
  // Reading an MSR the board does not define gives 0 rather than all-ones.
  const uint64_t value = kind == AccessKind::kMsr ? 0 : WidthMask(width);
  trace_.Record(clock_.now_ns(), kind, false, address, width, value, nullptr, reg, true);
  return value;
}

void Bus::Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value) {
  Watch(kind, address, width, true);
  Tick(clock_.CostOf(kind));
  EndPoll();  // any other access ends a poll
  trace_.Arm(0);
  value &= WidthMask(width);
  const char* reg = nullptr;
  // The device is looked up afresh for each write, as the poll record serves reads only. A write
  // nobody accepts has no effect beyond the charge, the note and the trace entry.
  Device* device = Find(kind, address);
  const bool claimed = device != nullptr && device->Write(kind, address, width, value, &reg);
  if (!claimed) NoteUnclaimed(kind, address, width, true);
  trace_.Record(clock_.now_ns(), kind, true, address, width, value,
                claimed ? device->Name() : nullptr, reg, !claimed);
}

// The total always rises, but the list of sites is bounded. Once it is full, new sites appear in
// the total alone, so the counts per site may add up to less. The stored time is that of the first
// access.
void Bus::NoteUnclaimed(AccessKind kind, uint64_t address, uint8_t width, bool write) {
  ++unclaimed_count_;
  // Most repeats are a poll of the site reached last: search from the newest.
  for (auto it = unclaimed_sites_.rbegin(); it != unclaimed_sites_.rend(); ++it) {
    UnclaimedSite& s = *it;
    if (s.kind == kind && s.address == address && s.width == width && s.write == write) {
      ++s.count;
      return;
    }
  }
  if (unclaimed_sites_.size() < kMaxUnclaimedSites) {
    unclaimed_sites_.push_back(UnclaimedSite{kind, address, width, write, 1, clock_.now_ns()});
  }
}

void Bus::Cpuid(uint32_t leaf, uint32_t out[4]) {
  Watch(AccessKind::kCpuid, leaf, 4, false);
  Tick(clock_.CostOf(AccessKind::kCpuid));
  EndPoll();
  trace_.Arm(0);
  // Cleared first, so registers the handler does not set, or all four without a handler, read as
  // 0.
  out[0] = out[1] = out[2] = out[3] = 0;
  if (cpuid_handler_ != nullptr) {
    cpuid_handler_(cpuid_context_, leaf, out);
  } else {
    NoteUnclaimed(AccessKind::kCpuid, leaf, 4, false);
  }
  // The leaf stands in for the address, and only EAX is recorded; the other three registers do not
  // appear in the trace.
  trace_.Record(clock_.now_ns(), AccessKind::kCpuid, false, leaf, 4, out[0], "cpu", "CPUID.EAX",
                cpuid_handler_ == nullptr);
}

// Runs once per window of accesses, so limits are noticed at the next check and not at the exact
// access that crosses them.
void Bus::Watchdog() {
  watchdog_countdown_ = kWatchdogWindow;
  ++watchdog_windows_;
  const uint64_t now = clock_.now_ns();
  // Progress is judged by comparing the time at successive checks. After a check that saw the
  // clock move, a limit of three windows is reached at the third further check with the same time;
  // any movement starts again from 0.
  if (now == watchdog_last_ns_) {
    watchdog_still_ += kWatchdogWindow;
  } else {
    watchdog_still_ = 0;
    watchdog_last_ns_ = now;
  }
  WatchdogStop stop;
  // When several conditions hold at once, only the first is reported: a standing clock, then the
  // time limit, then the budgets.
  if (watchdog_still_ >= watchdog_.still_accesses) {
    stop.reason = WatchdogStop::kClockStoodStill;
  } else if (now > watchdog_.time_limit_ns) {
    stop.reason = WatchdogStop::kTimeLimit;
  } else if (!OverBudget(stop)) {
    return;
  }
  stop.time_ns = now;
  stop.accesses = access_count();
  // Besides returning the text, this fills in the access fields of stop, so it must run before the
  // throw.
  const std::string what = NameWatched(stop);
  if (stop.reason == WatchdogStop::kBudget) {
    stop.message =
        BudgetStopMessage(stop.budget, stop.limit, now, stop.accesses, "loop at " + what);
  } else {
    char text[320];
    if (stop.reason == WatchdogStop::kClockStoodStill) {
      std::snprintf(text, sizeof(text),
                    "watchdog: %llu accesses with the virtual clock standing still at %.3f us; "
                    "the boot stopped in a loop at %s",
                    static_cast<unsigned long long>(watchdog_still_),
                    static_cast<double>(now) / 1e3, what.c_str());
    } else {
      std::snprintf(text, sizeof(text),
                    "watchdog: the virtual-time limit of %.3f s passed (at %.6f s, %llu "
                    "accesses); the boot stopped in a loop at %s",
                    static_cast<double>(watchdog_.time_limit_ns) / 1e9,
                    static_cast<double>(now) / 1e9,
                    static_cast<unsigned long long>(stop.accesses), what.c_str());
    }
    stop.message = text;
  }
  // The access that triggered the check never returns to its caller; the exception carries both
  // the message and the separate fields.
  throw BootStopped(std::move(stop));
}

// `where` follows the words "in a", so callers pass a phrase such as "loop at ...". It is appended
// outside the fixed buffer and is therefore not cut short. Times are given in nanoseconds and
// printed in seconds: 1500000 becomes 0.001500.
std::string BudgetStopMessage(const std::string& budget, uint64_t limit, uint64_t time_ns,
                              uint64_t accesses, const std::string& where) {
  char text[128];
  std::snprintf(text, sizeof(text), "budget: more than %llu %s (at %.6f s, %llu accesses)",
                static_cast<unsigned long long>(limit), budget.c_str(),
                static_cast<double>(time_ns) / 1e9, static_cast<unsigned long long>(accesses));
  return text + ("; the boot stopped in a " + where);
}

bool Bus::OverBudget(WatchdogStop& stop) const {
  const struct {
    const char* name;
    uint64_t used;
    uint64_t limit;
  } budgets[] = {
      {"accesses", access_count(), watchdog_.accesses},
      {"trace entries", trace_.recorded(), watchdog_.trace_entries},
      {"guest errors", guest_errors_.size(), watchdog_.guest_errors},
  };
  for (const auto& b : budgets) {
    // Reaching a limit exactly is allowed; only going past it stops the boot. The first exceeded
    // row names the reason.
    if (b.used <= b.limit) continue;
    stop.reason = WatchdogStop::kBudget;
    stop.budget = b.name;
    stop.limit = b.limit;
    return true;
  }
  return false;
}

// Describes the access last noted in watched_, once as fields of stop and once as text for the
// message.
std::string Bus::NameWatched(WatchdogStop& stop) {
  const Watched& w = watched_;
  stop.kind = w.kind;
  stop.write = w.write;
  stop.tsc = w.tsc;
  stop.address = w.address;
  stop.width = w.width;
  stop.device = "unclaimed";
  // The time-stamp counter must be tested first: ReadTsc notes itself as an MSR access at address
  // 0, which would otherwise be looked up as a real MSR.
  if (w.tsc || w.kind == AccessKind::kCpuid) {
    stop.device = "cpu";
    stop.reg = w.tsc ? "TSC" : "CPUID";
  } else if (Device* device = Find(w.kind, w.address)) {
    stop.device = device->Name();
    // The register name, as the trace took it from the model on this access's earlier reads.
    const auto& entries = trace_.entries();
    // The name is borrowed from the newest trace entry only if that entry is for the same place;
    // otherwise it stays empty. Reading the device again to learn it could change the device's
    // state.
    if (!entries.empty() && entries.back().kind == w.kind && entries.back().address == w.address &&
        entries.back().reg != nullptr) {
      stop.reg = entries.back().reg;
    }
  }
  char what[128];
  if (w.tsc) {
    std::snprintf(what, sizeof(what), "a time-stamp counter read (RDTSC)");
  } else {
    const char* space = w.kind == AccessKind::kIo     ? "I/O port"
                        : w.kind == AccessKind::kMmio ? "MMIO"
                        : w.kind == AccessKind::kMsr  ? "MSR"
                                                      : "CPUID leaf";
    // Ports are padded to four hex digits and the rest to eight, so port 0x64 prints as 0x0064.
    std::snprintf(what, sizeof(what), "%s of %s 0x%0*llX (%s%s%s, %u bytes)",
                  w.write ? "a write" : "a read", space, w.kind == AccessKind::kIo ? 4 : 8,
                  static_cast<unsigned long long>(w.address), stop.device.c_str(),
                  stop.reg.empty() ? "" : " ", stop.reg.c_str(), w.width);
  }
  return what;
}

// Charged like an MSR read so that a loop waiting on the counter moves time forward. Unlike Cpuid,
// it does not call EndPoll and adds no trace entry.
uint64_t Bus::ReadTsc() {
  Watch(AccessKind::kMsr, 0, 8, false, /*tsc=*/true);
  Tick(clock_.CostOf(AccessKind::kMsr));
  return clock_.Tsc();
}

// Text beyond 511 characters is cut off. Recording an error does not stop the boot by itself; the
// number of errors counts against a budget that Watchdog checks.
void Bus::GuestErrorf(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  guest_errors_.push_back(GuestError{clock_.now_ns(), buffer});
}

}  // namespace sim
