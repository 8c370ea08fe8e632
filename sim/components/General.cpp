/*
 * Reads the scenario's description, boot mode, timing and foundation keys into member structs and
 * passes them on in stages. Configure gives each scalar read the current value as its fallback, so
 * defaults live in the members and an absent key leaves them alone. Describe writes the same keys
 * back out. Build pushes access costs, TSC rate, tracing and watchdog limits to the world's bus,
 * while Install arms the injected failures and so needs the Foundation to exist. The foundation
 * options travel separately, through ConfigureFoundation.
 */
#include "sim/components/General.h"

namespace sim {

// Known names map to fixed codes, so "s3" gives 0x11 and both "normal" and "full" give 0x00. Other
// text is wrapped as a JSON string and left to ParseNumber, which gets 0xFF as the upper bound.
uint32_t ParseBootMode(const std::string& text) {
  if (text == "normal" || text == "full") return 0x00;
  if (text == "s3") return 0x11;
  if (text == "s4") return 0x05;
  return static_cast<uint32_t>(ParseNumber(Json(text), "boot_mode", 0xFF));
}

void BootComponent::Configure(ConfigSection& root) {
  description_ = root.String("description", description_);
  if (const Json* mode = root.Raw("boot_mode")) {
    if (mode->is_string()) {
      try {
        // A failed parse is caught and reported again through root, so the user sees the accepted
        // words and the rejected value.
        options_.boot_mode = ParseBootMode(mode->get<std::string>());
      } catch (const ScenarioError&) {
        root.Fail("boot_mode", "expected normal, s3, s4 or a number, got " + Shown(*mode));
      }
    } else {
      options_.boot_mode = static_cast<uint32_t>(ParseNumber(*mode, "boot_mode", 0xFF));
    }
  }
  ConfigSection timing = root.Child("timing");
  costs_.io_ns = timing.Number("io_ns", costs_.io_ns, 1000000000);
  costs_.mmio_ns = timing.Number("mmio_ns", costs_.mmio_ns, 1000000000);
  costs_.msr_ns = timing.Number("msr_ns", costs_.msr_ns, 1000000000);
  costs_.cpuid_ns = timing.Number("cpuid_ns", costs_.cpuid_ns, 1000000000);
  costs_.poll_warmup = timing.Number("poll_warmup", costs_.poll_warmup, 1000000000);
  costs_.poll_stride_ns = timing.Number("poll_stride_ns", costs_.poll_stride_ns, 1000000);
  tsc_khz_ = timing.Number("tsc_khz", tsc_khz_, 10000000);
  if (tsc_khz_ == 0) timing.Fail("tsc_khz", "must not be 0");
  trace_ = timing.Bool("trace", trace_);
  // The limit is given in whole seconds but kept in nanoseconds. The largest accepted value,
  // 1000000000 s, becomes 10^18 ns, which still fits in 64 bits.
  const uint64_t limit_s =
      timing.Number("time_limit_s", watchdog_.time_limit_ns / 1000000000ull, 1000000000);
  if (limit_s == 0) timing.Fail("time_limit_s", "must not be 0");
  watchdog_.time_limit_ns = limit_s * 1000000000ull;
  // A busy wait ends only once virtual time passes while it polls. The PM-timer delay re-reads
  // one I/O port: it needs a cost per read, or a stride that starts before the watchdog's budget
  // of reads with the clock standing still runs out.
  const bool strides = costs_.poll_warmup != 0 && costs_.poll_stride_ns != 0 &&
                       costs_.poll_warmup < watchdog_.still_accesses;
  // The warmup comparison is strict, so a poll_warmup equal to still_accesses counts as no stride.
  // A non-zero io_ns passes whatever the stride settings are.
  if (costs_.io_ns == 0 && !strides) {
    timing.Fail("io_ns",
                "0 stops the virtual clock in a PM-timer delay, which would never end; give "
                "io_ns above 0, or poll_warmup (below " +
                    std::to_string(watchdog_.still_accesses) + ") and poll_stride_ns above 0");
  }
  // The I2C transfer waits on the time-stamp counter while it reads several registers in turn:
  // MMIO reads or TSC reads must cost time.
  if (costs_.mmio_ns == 0 && costs_.msr_ns == 0) {
    timing.Fail("mmio_ns",
                "0 with msr_ns 0 stops the virtual clock in a time-stamp-counter wait, which "
                "would never end; give one of them above 0");
  }

  ConfigSection f = root.Child("foundation");
  options_.hob_arena_size =
      static_cast<uint32_t>(f.Number("hob_arena_size", options_.hob_arena_size, 0x100000));
  options_.pool_limit =
      static_cast<uint32_t>(f.Number("pool_limit", options_.pool_limit, 0xE00000));
  options_.variable_ppi = f.Bool("variable_ppi", options_.variable_ppi);
  options_.fv_ppi = f.Bool("fv_ppi", options_.fv_ppi);
  // GUIDs are appended to the list already in options_, unlike the scalar keys, which overwrite.
  if (const Json* v = f.Raw("withhold")) {
    if (!v->is_array()) f.Fail("withhold", "expected a list of PPI or HOB GUIDs");
    for (const Json& g : *v) {
      // A non-string entry and an unparsable string both end up as nullopt, so one check rejects
      // either.
      const auto guid = g.is_string() ? ParseGuid(g.get<std::string>()) : std::nullopt;
      if (!guid) f.Fail("withhold", "expected a GUID, got " + Shown(g));
      options_.withheld.push_back(*guid);
    }
  }
  for (const char* key : {"fail_allocation", "fail_create_hob"}) {
    // The loop variable is a char pointer, so strcmp compares the text; == would compare
    // addresses.
    auto& list = std::strcmp(key, "fail_allocation") == 0 ? fail_allocations_ : fail_create_hobs_;
    if (const Json* v = f.Raw(key)) {
      if (!v->is_array()) f.Fail(key, "expected a list of 1-based call numbers");
      for (const Json& n : *v) {
        // ParseNumber sees only the bare element, not its section, so the full key path is spelled
        // out for its messages.
        list.push_back(
            static_cast<uint32_t>(ParseNumber(n, "foundation." + std::string(key), 0xFFFFFFFF)));
      }
    }
  }
}

void BootComponent::Describe(Json& root) const {
  root["description"] = description_;
  root["boot_mode"] = BootModeName(options_.boot_mode);
  root["timing"] = {{"io_ns", costs_.io_ns},
                    {"mmio_ns", costs_.mmio_ns},
                    {"msr_ns", costs_.msr_ns},
                    {"cpuid_ns", costs_.cpuid_ns},
                    {"poll_warmup", costs_.poll_warmup},
                    {"poll_stride_ns", costs_.poll_stride_ns},
                    {"tsc_khz", tsc_khz_},
                    {"trace", trace_},
                    {"time_limit_s", watchdog_.time_limit_ns / 1000000000ull}};
  root["foundation"] = {{"hob_arena_size", Hex(options_.hob_arena_size)},
                        {"pool_limit", Hex(options_.pool_limit)},
                        {"variable_ppi", options_.variable_ppi},
                        {"fv_ppi", options_.fv_ppi},
                        {"fail_allocation", fail_allocations_},
                        {"fail_create_hob", fail_create_hobs_},
                        {"withhold", Json::array()}};
  // The array was created empty above, so "withhold" appears even when no GUID is withheld.
  for (const EFI_GUID& g : options_.withheld)
    root["foundation"]["withhold"].push_back(GuidToString(g));
}

void BootComponent::Build(World& world) {
  world.bus().clock().set_costs(costs_);
  world.bus().clock().set_tsc_khz(tsc_khz_);
  world.bus().trace().set_enabled(trace_);
  world.bus().set_watchdog(watchdog_);
}

void BootComponent::Install(World& world) {
  // Each listed call number is armed separately, so several calls in one run can be made to fail.
  for (uint32_t n : fail_allocations_) world.foundation().FailAllocation(n);
  for (uint32_t n : fail_create_hobs_) world.foundation().FailCreateHob(n);
}

}  // namespace sim
