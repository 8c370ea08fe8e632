// Helpers of the Thunderbolt suites: POST codes, waits and root-port values as the board saw them.
#pragma once
#include <memory>
#include <vector>

#include "Harness.h"
#include "sim/components/Thunderbolt.h"

namespace test {

inline const sim::ThunderboltComponent& Tbt(const sim::World& world) {
  return *world.Get<sim::ThunderboltComponent>();
}

inline std::vector<int> PostCodes(const sim::World& world) {
  std::vector<int> out;
  for (const auto& c : Tbt(world).post()->codes()) out.push_back(c.code);
  return out;
}

// Every busy wait on the PM timer (port 0x1808) from `from_ns` on: its start and length.
struct Wait {
  uint64_t time_ns;
  uint64_t duration_ns;
};
inline std::vector<Wait> Waits(const sim::World& world, uint64_t from_ns = 0) {
  std::vector<Wait> out;
  for (const sim::TraceEntry& e : world.bus().trace().entries()) {
    if (e.kind == sim::AccessKind::kIo && !e.write && e.address == 0x1808 && e.count > 1 &&
        e.time_ns >= from_ns) {
      out.push_back({e.time_ns, e.last_time_ns - e.time_ns});
    }
  }
  return out;
}

// Values written to one register, in order.
inline std::vector<uint64_t> Written(const sim::World& world, sim::AccessKind kind,
                                     uint64_t address) {
  std::vector<uint64_t> out;
  for (const sim::TraceEntry& e : Accesses(world, kind, true, address)) out.push_back(e.value);
  return out;
}

// The controller powered and routed from reset, so primitives can be called directly.
inline Json RoutedController(Json extra = Json::object()) {
  Json patch = {{"thunderbolt",
                 {{"root_port", {{"bus_numbers", "0x00707000"}}},
                  {"controller", {{"powered_at_reset", true}}}}}};
  return Merge(patch, extra);
}

}  // namespace test
