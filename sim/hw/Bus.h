// One bus routes each access by kind and address to a device model. An access no device claims
// reads all-ones, writes nothing, and is traced as unclaimed.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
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

  // Maps [base, base + size) of an address space to a device; later maps take precedence.
  void Map(AccessKind kind, uint64_t base, uint64_t size, Device* device);
  void Unmap(Device* device);

  uint64_t Read(AccessKind kind, uint64_t address, uint8_t width);
  void Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value);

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
  void MarkCacheable(std::vector<Mapping>& maps);
  void NoteUnclaimed(AccessKind kind, uint64_t address, uint8_t width, bool write);

  Clock clock_;
  Trace trace_;
  std::vector<Mapping> maps_[4];
  std::vector<Device*> io_ports_;  // 64 Ki entries: I/O routing is one lookup
  Mapping last_mmio_{0, 0, nullptr};
  CpuidHandler cpuid_handler_ = nullptr;
  void* cpuid_context_ = nullptr;
  uint32_t idt_base_ = 0;
  // The read being repeated, and how many times in a row (for the poll stride of AccessCosts).
  AccessKind poll_kind_ = AccessKind::kIo;
  uint64_t poll_address_ = 0;
  uint8_t poll_width_ = 0;
  uint64_t poll_run_ = 0;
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
