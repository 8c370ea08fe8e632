// One bus routes each access by kind and address to a device model. An access no device claims
// reads all-ones, writes nothing, and is traced as unclaimed.
#pragma once
#include <array>
#include <exception>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/hw/Clock.h"
#include "sim/hw/Trace.h"

namespace sim {

// Guest misuse of a device (a write to a read-only register, an unclaimed address): logged for
// tests to assert on, never fatal.
struct GuestError {
  uint64_t time_ns;
  std::string message;
};

// Where the module reached no device: one entry per kind, address, width and direction.
struct UnclaimedSite {
  AccessKind kind;
  uint64_t address;
  uint8_t width;
  bool write;
  uint64_t count;
  uint64_t first_ns;
};

inline uint64_t WidthMask(uint8_t width) {
  return width >= 8 ? ~0ull : ((1ull << (8 * width)) - 1);
}

// The watchdog every boot runs under: a loop that makes no progress stops the boot instead of
// hanging it. Checked once per window of accesses, so an access costs one decrement and compare.
struct WatchdogLimits {
  // Accesses in a row with the virtual clock standing still (a busy wait whose reads cost no
  // time can never end).
  uint64_t still_accesses = 1u << 20;
  // Virtual time the board may run; 600 s is 30 times the longest wait the module can make on
  // the built-in board (18.5 s: every Thunderbolt mailbox command timing out on an S4 resume).
  uint64_t time_limit_ns = 600ull * 1000000000ull;

  // Budgets of the work that grows with the guest's, far beyond what any board needs (the
  // largest boards of the suite and bench/ make 6,555,305 accesses, 262,806 trace entries and
  // 123 service calls; the suite's 100,000-file volume makes 100,080 calls): a boot past one
  // stops, so a loop that passes the watchdog still ends, in bounded host memory and time.
  // Accesses of the board (reads, writes, CPUID and RDTSC).
  uint64_t accesses = 1ull << 26;
  // Trace entries and events (each entry of a folded wait counts).
  uint64_t trace_entries = 1u << 22;
  // Guest errors logged by the device models.
  uint64_t guest_errors = 1u << 16;
  // Service and PPI calls the Foundation logs.
  uint64_t service_calls = 1u << 18;
  // PPIs and notifications in the PPI database, and notify callbacks run.
  uint64_t ppi_entries = 1u << 10;
};

// Why the watchdog stopped a boot, and the access that was repeating when it did.
struct WatchdogStop {
  enum Reason { kClockStoodStill, kTimeLimit, kBudget };
  Reason reason;
  // For kBudget: which budget ran out ("accesses", "trace entries", ...) and its limit.
  std::string budget;
  uint64_t limit = 0;
  // For a budget a service call ran out: the service (the access fields then say nothing).
  std::string service;
  uint64_t time_ns = 0;
  uint64_t accesses = 0;  // every access of the board until the stop
  AccessKind kind = AccessKind::kIo;
  bool write = false;
  bool tsc = false;  // the access was a time-stamp counter read (no address)
  uint64_t address = 0;
  uint8_t width = 0;
  std::string device;   // the model that claims the address, or "unclaimed"
  std::string reg;      // its register name, when it gives one
  std::string message;  // the whole finding in one line
};

// The one line of a stop past a budget: the budget, its limit, when, and where (`where` says
// what the boot was doing: "loop at <access>" or "call of <service>").
std::string BudgetStopMessage(const std::string& budget, uint64_t limit, uint64_t time_ns,
                              uint64_t accesses, const std::string& where);

// Thrown out of the access that tripped the watchdog; World::Boot catches it, so the module's
// frames (which hold nothing to release) are left as a real reset would leave them.
struct BootStopped : std::exception {
  explicit BootStopped(WatchdogStop s) : stop(std::move(s)) {}
  const char* what() const noexcept override { return stop.message.c_str(); }
  WatchdogStop stop;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual const char* Name() const = 0;
  // `address` is the full bus address. Return false when the address is not claimed after all
  // (for example an absent PCI function), which the bus then treats as unclaimed. *reg may be
  // set to a static register name for the trace.
  virtual bool Read(AccessKind kind, uint64_t address, uint8_t width, uint64_t* value,
                    const char** reg) = 0;
  virtual bool Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
                     const char** reg) = 0;
};

class Bus {
 public:
  Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Maps [base, base + size) of an address space to a device; later maps take precedence.
  void Map(AccessKind kind, uint64_t base, uint64_t size, Device* device);
  void Unmap(Device* device);
  // The ranges of an address space (not I/O) that devices answer, latest first.
  struct MappedRange {
    uint64_t base;
    uint64_t size;
    const Device* device;
  };
  std::vector<MappedRange> Mappings(AccessKind kind) const;

  uint64_t Read(AccessKind kind, uint64_t address, uint8_t width);
  void Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value);
  // Read with the kind and width fixed, for the hardware-access entry points: a read that
  // continues a poll is answered inline.
  template <AccessKind kKind, uint8_t kWidth>
  uint64_t ReadAs(uint32_t address);
  // RDTSC: costs as an MSR access (a TSC poll must let time pass) and counts as an access.
  uint64_t ReadTsc();

  const WatchdogLimits& watchdog() const { return watchdog_; }
  void set_watchdog(const WatchdogLimits& limits) { watchdog_ = limits; }
  // Accesses the board has served.
  uint64_t access_count() const {
    return watchdog_windows_ * kWatchdogWindow + (kWatchdogWindow - watchdog_countdown_);
  }

  // The ACPI PM timer's count is a function of the clock: the bus answers its reads itself.
  // `timer` (mapped at [port, port + 4)) names them in the trace and takes its writes.
  void AttachPmTimer(Device* timer, uint16_t port) {
    pm_timer_ = timer;
    pm_timer_port_ = port;
  }
  static constexpr const char* kPmTimerRegister = "PM1_TMR";
  uint64_t PmTimerValue(uint64_t address, uint8_t width) const {
    const uint32_t count = clock_.PmTimerTicks() & 0xFFFFFF;
    return (count >> (8 * static_cast<uint32_t>(address - pm_timer_port_))) & WidthMask(width);
  }

  // CPUID: the four registers of a leaf. Traced with EAX as the value.
  using CpuidHandler = void (*)(void* context, uint32_t leaf, uint32_t out[4]);
  void SetCpuid(CpuidHandler handler, void* context) {
    cpuid_handler_ = handler;
    cpuid_context_ = context;
  }
  void Cpuid(uint32_t leaf, uint32_t out[4]);

  uint32_t idt_base() const { return idt_base_; }
  void set_idt_base(uint32_t base) { idt_base_ = base; }

  Clock& clock() { return clock_; }
  const Clock& clock() const { return clock_; }
  Trace& trace() { return trace_; }
  const Trace& trace() const { return trace_; }

  void GuestErrorf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const std::vector<GuestError>& guest_errors() const { return guest_errors_; }
  uint64_t unclaimed_count() const { return unclaimed_count_; }
  // The distinct unclaimed sites, in the order first reached (at most kMaxUnclaimedSites; the
  // count above still counts every access).
  static constexpr size_t kMaxUnclaimedSites = 256;
  const std::vector<UnclaimedSite>& unclaimed_sites() const { return unclaimed_sites_; }

 private:
  struct Mapping {
    uint64_t base;
    uint64_t size;
    Device* device;
    bool cacheable = true;
  };
  // I/O routing: 256 pages of 256 ports, a page allocated when something maps into it.
  using IoPage = std::array<Device*, 256>;

  // Every access (read, write, CPUID) passes here once, as the clock advances by what it takes.
  // A check that must run on every access belongs here.
  // The watchdog counts them here: one decrement and compare an access.
  void Tick(uint64_t ns) {
    clock_.Advance(ns);
    if (--watchdog_countdown_ == 0) [[unlikely]] Watchdog();
  }
  // Runs once per kWatchdogWindow accesses; throws BootStopped when a limit is passed, naming
  // the access being made (watched_).
  [[gnu::noinline]] void Watchdog();
  // True, with the stop's reason, budget and limit set, when the boot passed a budget.
  bool OverBudget(WatchdogStop& stop) const;
  // Fills the stop's access fields from watched_; returns the access in words.
  std::string NameWatched(WatchdogStop& stop);
  static constexpr uint32_t kWatchdogWindow = 1u << 16;
  struct Watched {
    AccessKind kind = AccessKind::kIo;
    uint64_t address = 0;
    uint8_t width = 0;
    bool write = false;
    bool tsc = false;
  };
  void Watch(AccessKind kind, uint64_t address, uint8_t width, bool write, bool tsc = false) {
    watched_ = Watched{kind, address, width, write, tsc};
  }
  // Any read: the poll it continues or starts, the device's answer, the trace. ReadFirst is the
  // same, specialised: a read the hot path did not take, out of line.
  uint64_t ReadSlow(AccessKind kind, uint64_t address, uint8_t width);
  template <AccessKind kKind, uint8_t kWidth>
  uint64_t ReadFirst(uint32_t address);
  uint64_t ReadImpl(AccessKind kind, uint64_t address, uint8_t width);
  uint64_t ReadUnclaimed(AccessKind kind, uint64_t address, uint8_t width, const char* reg);
  // A read repeated with nothing between (a poll): who answers it, and how its reads advance
  // the clock: the access's cost up to the costs' poll_warmup reads, then the stride (when
  // longer). The costs are those in force when the poll began.
  struct Poll {
    uint64_t address = 0;
    uint16_t tag = 0;  // 0: none
    AccessKind kind = AccessKind::kIo;
    bool pm_timer = false;  // answered by the bus's PM timer
    bool located = false;   // device, pm_timer and name are those of the routing now
    Device* device = nullptr;
    const char* name = nullptr;  // the device's, for a new trace entry
    // From the costs (of costs_generation): a read's cost, the step after the warm-up and the
    // warm-up; for the PM timer, the count each step carries.
    uint32_t costs_generation = 0;
    uint64_t cost_ns = 0;
    uint64_t stride_ns = 0;
    uint64_t warmup = 0;
    Clock::PmStep pm_cost{};
    Clock::PmStep pm_stride{};
  };
  // The poll a read starts: the one before the current one again (a wait alternating two reads)
  // or a new one; its warm-up begins.
  void StartPoll(AccessKind kind, uint64_t address, uint16_t tag);
  void EndPoll() {
    if (poll_->tag != 0) std::swap(poll_, last_poll_);
    poll_->tag = 0;
  }
  void Locate(Poll& poll);
  // The step of the current poll's next read: its cost until the warm-up is counted down (the
  // high half of the count apart: on IA-32 the count is one 32-bit word), then the stride.
  void NextPollStep() {
    if (poll_budget_ != 0) [[likely]] {
      if (--poll_budget_ == 0 && poll_budget_high_ == 0) {
        poll_step_ns_ = poll_->stride_ns;
        poll_pm_step_ = &poll_->pm_stride;
      }
    } else if (poll_budget_high_ != 0) {
      --poll_budget_high_;
      poll_budget_ = UINT32_MAX;
    }
  }
  Device* IoDevice(uint64_t port) const {
    if (port >= 0x10000) return nullptr;
    const IoPage* page = io_pages_[port >> 8].get();
    return page == nullptr ? nullptr : (*page)[port & 0xFF];
  }
  Device* Find(AccessKind kind, uint64_t address) {
    return kind == AccessKind::kIo ? IoDevice(address) : FindMapped(kind, address);
  }
  Device* FindMapped(AccessKind kind, uint64_t address);
  void MarkCacheable(std::vector<Mapping>& maps);
  void RoutingChanged();
  void NoteUnclaimed(AccessKind kind, uint64_t address, uint8_t width, bool write);

  Clock clock_;
  Trace trace_;
  std::vector<Mapping> maps_[4];
  std::array<std::unique_ptr<IoPage>, 256> io_pages_;
  Mapping last_mmio_{0, 0, nullptr};
  Device* pm_timer_ = nullptr;
  uint16_t pm_timer_port_ = 0;
  CpuidHandler cpuid_handler_ = nullptr;
  void* cpuid_context_ = nullptr;
  uint32_t idt_base_ = 0;
  // The current poll and the one before, switched by pointer.
  Poll polls_[2];
  Poll* poll_ = &polls_[0];
  Poll* last_poll_ = &polls_[1];
  uint64_t poll_step_ns_ = 0;
  const Clock::PmStep* poll_pm_step_ = nullptr;  // the PM timer's count for that step
  uint32_t poll_budget_ = 0;
  uint32_t poll_budget_high_ = 0;
  // The poll's next read needs no check but its address while the trace stays armed for it: the
  // device answered the last one, and the trace entry it continues is hot_entry_.
  uint32_t hot_address_ = 0;
  bool hot_pm_timer_ = false;  // the PM timer at its first port
  Device* hot_device_ = nullptr;
  TraceEntry* hot_entry_ = nullptr;
  std::vector<GuestError> guest_errors_;
  uint64_t unclaimed_count_ = 0;
  std::vector<UnclaimedSite> unclaimed_sites_;
  WatchdogLimits watchdog_;
  uint32_t watchdog_countdown_ = kWatchdogWindow;
  uint64_t watchdog_windows_ = 0;
  uint64_t watchdog_last_ns_ = 0;  // the clock at the last check
  uint64_t watchdog_still_ = 0;    // accesses since the clock last moved, in whole windows
  Watched watched_;
};

// Inlined into the hardware-access entry points: a read that continues a poll costs no call but
// the device's, and none for the PM timer.
template <AccessKind kKind, uint8_t kWidth>
[[gnu::always_inline]] inline uint64_t Bus::ReadAs(uint32_t address) {
  constexpr uint16_t kTag = Trace::Tag(kKind, kWidth);
  if (address != hot_address_ || trace_.armed() != kTag) [[unlikely]] {
    return ReadFirst<kKind, kWidth>(address);
  }
  const Clock::PmStep* pm_step = poll_pm_step_;
  Tick(poll_step_ns_);
  NextPollStep();
  if (kKind == AccessKind::kIo && hot_pm_timer_) {
    // The timer at its first port, read a step after its last read: the count itself.
    const uint64_t value = (clock_.PmTimerTicksAfter(*pm_step) & 0xFFFFFF) & WidthMask(kWidth);
    Trace::Continue(hot_entry_, clock_.now_ns(), value);
    return value;
  }
  uint64_t value = 0;
  const char* reg = nullptr;
  if (!hot_device_->Read(kKind, address, kWidth, &value, &reg)) [[unlikely]] {
    return ReadUnclaimed(kKind, address, kWidth, reg);
  }
  value &= WidthMask(kWidth);
  Trace::Continue(hot_entry_, clock_.now_ns(), value);
  return value;
}

// ReadFirst is made in Bus.cpp for the entry points' kinds and widths.
extern template uint64_t Bus::ReadFirst<AccessKind::kIo, 1>(uint32_t);
extern template uint64_t Bus::ReadFirst<AccessKind::kIo, 2>(uint32_t);
extern template uint64_t Bus::ReadFirst<AccessKind::kIo, 4>(uint32_t);
extern template uint64_t Bus::ReadFirst<AccessKind::kMmio, 1>(uint32_t);
extern template uint64_t Bus::ReadFirst<AccessKind::kMmio, 2>(uint32_t);
extern template uint64_t Bus::ReadFirst<AccessKind::kMmio, 4>(uint32_t);
extern template uint64_t Bus::ReadFirst<AccessKind::kMmio, 8>(uint32_t);
extern template uint64_t Bus::ReadFirst<AccessKind::kMsr, 8>(uint32_t);

}  // namespace sim
