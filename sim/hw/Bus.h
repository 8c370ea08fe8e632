// One bus routes each access by kind and address to a device model. An access no device claims
// reads all-ones, writes nothing, and is traced as unclaimed.
#pragma once
#include <array>
#include <cstdint>
#include <exception>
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

// The watchdog every boot runs under: a loop that makes no progress stops the boot instead of
// hanging it. Checked once per window of accesses, so an access costs one decrement and compare.
struct WatchdogLimits {
  // Accesses in a row with the virtual clock standing still (a busy wait whose reads cost no
  // time can never end).
  uint64_t still_accesses = 1u << 20;
  // Virtual time the board may run; 600 s is 30 times the longest wait the module can make on
  // the built-in board (18.5 s: every Thunderbolt mailbox command timing out on an S4 resume).
  uint64_t time_limit_ns = 600ull * 1000000000ull;
};

// Why the watchdog stopped a boot, and the access that was repeating when it did.
struct WatchdogStop {
  enum Reason { kClockStoodStill, kTimeLimit };
  Reason reason;
  uint64_t time_ns;
  uint64_t accesses;  // every access of the board until the stop
  AccessKind kind;
  bool write;
  bool tsc;  // the access was a time-stamp counter read (no address)
  uint64_t address;
  uint8_t width;
  std::string device;   // the model that claims the address, or "unclaimed"
  std::string reg;      // its register name, when it gives one
  std::string message;  // the whole finding in one line
};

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
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Maps [base, base + size) of an address space to a device; later maps take precedence.
  void Map(AccessKind kind, uint64_t base, uint64_t size, Device* device);
  void Unmap(Device* device);

  uint64_t Read(AccessKind kind, uint64_t address, uint8_t width);
  void Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value);
  // RDTSC: costs as an MSR access (a TSC poll must let time pass) and counts as an access.
  uint64_t ReadTsc();

  const WatchdogLimits& watchdog() const { return watchdog_; }
  void set_watchdog(const WatchdogLimits& limits) { watchdog_ = limits; }
  // Accesses the board has served.
  uint64_t access_count() const {
    return watchdog_windows_ * kWatchdogWindow + (kWatchdogWindow - watchdog_countdown_);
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
  Device* Find(AccessKind kind, uint64_t address);
  // Runs once per kWatchdogWindow accesses; throws BootStopped when a limit is passed.
  [[gnu::noinline]] void Watchdog(AccessKind kind, uint64_t address, uint8_t width, bool write,
                                  bool tsc);
  static constexpr uint32_t kWatchdogWindow = 1u << 16;
  void MarkCacheable(std::vector<Mapping>& maps);
  void NoteUnclaimed(AccessKind kind, uint64_t address, uint8_t width, bool write);

  Clock clock_;
  Trace trace_;
  std::vector<Mapping> maps_[4];
  std::unique_ptr<Device*[]> io_ports_;  // 64 Ki entries: I/O routing is one lookup
  struct IoRange {
    Device* device;
    uint64_t begin, end;
  };
  std::vector<IoRange> io_ranges_;  // what Map gave each device, for Unmap
  Mapping last_mmio_{0, 0, nullptr};
  CpuidHandler cpuid_handler_ = nullptr;
  void* cpuid_context_ = nullptr;
  uint32_t idt_base_ = 0;
  // The read being repeated, and how many times in a row (for the poll stride of AccessCosts).
  AccessKind poll_kind_ = AccessKind::kIo;
  uint64_t poll_address_ = 0;
  uint8_t poll_width_ = 0;
  uint64_t poll_run_ = 0;
  WatchdogLimits watchdog_;
  uint32_t watchdog_countdown_ = kWatchdogWindow;
  uint64_t watchdog_windows_ = 0;
  uint64_t watchdog_last_ns_ = 0;  // the clock at the last check
  uint64_t watchdog_still_ = 0;    // accesses since the clock last moved, in whole windows
  std::vector<GuestError> guest_errors_;
  uint64_t unclaimed_count_ = 0;
  std::vector<UnclaimedSite> unclaimed_sites_;
};

// The board the hardware-access functions of the module forward to. Set while a boot runs.
// Inline: every simulated access asks for it.
extern Bus* g_current_bus;
inline Bus* CurrentBus() { return g_current_bus; }
inline void SetCurrentBus(Bus* bus) { g_current_bus = bus; }

inline uint64_t WidthMask(uint8_t width) {
  return width >= 8 ? ~0ull : ((1ull << (8 * width)) - 1);
}

}  // namespace sim
