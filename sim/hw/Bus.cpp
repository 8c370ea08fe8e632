#include "sim/hw/Bus.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim {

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

namespace {

// The I/O routing table of a board that went, cleaned: a board is made for every test and fuzzed
// input, and a zeroed table of 64 Ki entries costs more to allocate than to clean.
std::unique_ptr<Device* []>& SpareIoTable() {
  static std::unique_ptr<Device*[]> spare;
  return spare;
}

}  // namespace

Bus::Bus()
    : io_ports_(SpareIoTable() ? std::move(SpareIoTable())
                               : std::unique_ptr<Device*[]>(new Device*[0x10000]())) {}

Bus::~Bus() {
  // Every entry set lies in a range Map recorded.
  for (const IoRange& r : io_ranges_) {
    for (uint64_t port = r.begin; port < r.end && port < 0x10000; ++port) io_ports_[port] = nullptr;
  }
  if (!SpareIoTable()) SpareIoTable() = std::move(io_ports_);
}

void Bus::Map(AccessKind kind, uint64_t base, uint64_t size, Device* device) {
  if (kind == AccessKind::kIo) {
    for (uint64_t port = base; port < base + size && port < 0x10000; ++port) {
      io_ports_[port] = device;
    }
    io_ranges_.push_back(IoRange{device, base, base + size});
    return;
  }
  auto& maps = maps_[static_cast<int>(kind)];
  maps.insert(maps.begin(), Mapping{base, size, device});
  MarkCacheable(maps);
}

// A mapping partly covered by a later (higher-priority) one may not be remembered as the last
// hit: the next access could fall in the covered part.
void Bus::MarkCacheable(std::vector<Mapping>& maps) {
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
  last_mmio_ = Mapping{0, 0, nullptr};
}

void Bus::Unmap(Device* device) {
  // Only the ports the device was mapped at: a board unmaps every model when it goes.
  for (const IoRange& r : io_ranges_) {
    if (r.device != device) continue;
    for (uint64_t port = r.begin; port < r.end && port < 0x10000; ++port) {
      if (io_ports_[port] == device) io_ports_[port] = nullptr;
    }
  }
  std::erase_if(io_ranges_, [device](const IoRange& r) { return r.device == device; });
  for (auto& maps : maps_) {
    std::erase_if(maps, [device](const Mapping& m) { return m.device == device; });
    MarkCacheable(maps);
  }
}

// Inlined into Read and Write: the lookup is most of an access.
[[gnu::always_inline]] inline Device* Bus::Find(AccessKind kind, uint64_t address) {
  if (kind == AccessKind::kIo) return address < 0x10000 ? io_ports_[address] : nullptr;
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

uint64_t Bus::Read(AccessKind kind, uint64_t address, uint8_t width) {
  if (--watchdog_countdown_ == 0) Watchdog(kind, address, width, false, false);
  clock_.AdvanceFor(kind);
  if (address == poll_address_ && kind == poll_kind_ && width == poll_width_) {
    const AccessCosts& costs = clock_.costs();
    if (++poll_run_ > costs.poll_warmup && costs.poll_warmup != 0) {
      const uint64_t cost = clock_.CostOf(kind);
      if (costs.poll_stride_ns > cost) clock_.Advance(costs.poll_stride_ns - cost);
    }
  } else {
    poll_kind_ = kind;
    poll_address_ = address;
    poll_width_ = width;
    poll_run_ = 1;
  }
  uint64_t value = WidthMask(width);
  const char* reg = nullptr;
  Device* device = Find(kind, address);
  bool claimed = false;
  if (device != nullptr) {
    uint64_t v = 0;
    claimed = device->Read(kind, address, width, &v, &reg);
    if (claimed) value = v & WidthMask(width);
  }
  if (!claimed) {
    NoteUnclaimed(kind, address, width, false);
    // Reading an MSR the board does not define gives 0 rather than all-ones.
    if (kind == AccessKind::kMsr) value = 0;
  }
  // A poll folds into its entry without asking the device its name.
  if (!trace_.Coalesce(clock_.now_ns(), kind, address, width, value)) {
    trace_.Record(clock_.now_ns(), kind, false, address, width, value,
                  claimed ? device->Name() : nullptr, reg, !claimed);
  }
  return value;
}

void Bus::Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value) {
  if (--watchdog_countdown_ == 0) Watchdog(kind, address, width, true, false);
  clock_.AdvanceFor(kind);
  poll_width_ = 0;  // any other access ends a poll
  value &= WidthMask(width);
  const char* reg = nullptr;
  Device* device = Find(kind, address);
  const bool claimed = device != nullptr && device->Write(kind, address, width, value, &reg);
  if (!claimed) NoteUnclaimed(kind, address, width, true);
  trace_.Record(clock_.now_ns(), kind, true, address, width, value,
                claimed ? device->Name() : nullptr, reg, !claimed);
}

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
  if (--watchdog_countdown_ == 0) Watchdog(AccessKind::kCpuid, leaf, 4, false, false);
  clock_.AdvanceFor(AccessKind::kCpuid);
  poll_width_ = 0;
  out[0] = out[1] = out[2] = out[3] = 0;
  if (cpuid_handler_ != nullptr) {
    cpuid_handler_(cpuid_context_, leaf, out);
  } else {
    NoteUnclaimed(AccessKind::kCpuid, leaf, 4, false);
  }
  trace_.Record(clock_.now_ns(), AccessKind::kCpuid, false, leaf, 4, out[0], "cpu", "CPUID.EAX",
                cpuid_handler_ == nullptr);
}

uint64_t Bus::ReadTsc() {
  if (--watchdog_countdown_ == 0) Watchdog(AccessKind::kMsr, 0, 8, false, true);
  clock_.Advance(clock_.costs().msr_ns);
  return clock_.Tsc();
}

void Bus::Watchdog(AccessKind kind, uint64_t address, uint8_t width, bool write, bool tsc) {
  watchdog_countdown_ = kWatchdogWindow;
  ++watchdog_windows_;
  const uint64_t now = clock_.now_ns();
  if (now == watchdog_last_ns_) {
    watchdog_still_ += kWatchdogWindow;
  } else {
    watchdog_still_ = 0;
    watchdog_last_ns_ = now;
  }
  const bool still = watchdog_still_ >= watchdog_.still_accesses;
  if (!still && now <= watchdog_.time_limit_ns) return;

  WatchdogStop stop;
  stop.reason = still ? WatchdogStop::kClockStoodStill : WatchdogStop::kTimeLimit;
  stop.time_ns = now;
  stop.accesses = access_count();
  stop.kind = kind;
  stop.write = write;
  stop.tsc = tsc;
  stop.address = address;
  stop.width = width;
  stop.device = "unclaimed";
  if (tsc || kind == AccessKind::kCpuid) {
    stop.device = "cpu";
    stop.reg = tsc ? "TSC" : "CPUID";
  } else if (Device* device = Find(kind, address)) {
    stop.device = device->Name();
    // The register name, as the trace took it from the model on this access's earlier reads.
    const auto& entries = trace_.entries();
    if (!entries.empty() && entries.back().kind == kind && entries.back().address == address &&
        entries.back().reg != nullptr) {
      stop.reg = entries.back().reg;
    }
  }
  char what[128];
  if (tsc) {
    std::snprintf(what, sizeof(what), "a time-stamp counter read (RDTSC)");
  } else {
    const char* space = kind == AccessKind::kIo     ? "I/O port"
                        : kind == AccessKind::kMmio ? "MMIO"
                        : kind == AccessKind::kMsr  ? "MSR"
                                                    : "CPUID leaf";
    std::snprintf(what, sizeof(what), "%s of %s 0x%0*llX (%s%s%s, %u bytes)",
                  write ? "a write" : "a read", space, kind == AccessKind::kIo ? 4 : 8,
                  static_cast<unsigned long long>(address), stop.device.c_str(),
                  stop.reg.empty() ? "" : " ", stop.reg.c_str(), width);
  }
  char text[320];
  if (still) {
    std::snprintf(text, sizeof(text),
                  "watchdog: %llu accesses with the virtual clock standing still at %.3f us; the "
                  "boot stopped in a loop at %s",
                  static_cast<unsigned long long>(watchdog_still_), static_cast<double>(now) / 1e3,
                  what);
  } else {
    std::snprintf(text, sizeof(text),
                  "watchdog: the virtual-time limit of %.3f s passed (at %.6f s, %llu accesses); "
                  "the boot stopped in a loop at %s",
                  static_cast<double>(watchdog_.time_limit_ns) / 1e9,
                  static_cast<double>(now) / 1e9, static_cast<unsigned long long>(stop.accesses),
                  what);
  }
  stop.message = text;
  throw BootStopped(std::move(stop));
}

void Bus::GuestErrorf(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  guest_errors_.push_back(GuestError{clock_.now_ns(), buffer});
}

Bus* g_current_bus = nullptr;

}  // namespace sim
