// Scenario keys: "cpu".
// The boot processor and the host bridge: CPUID leaf 1, the board's MSRs, the core count and the
// host-bridge device id at 0:0.0. Also decodes the CPU policy records in the report.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "sim/hw/Cpu.h"
#include "sim/scenario/World.h"

namespace sim {

class CpuComponent : public Component {
 public:
  const char* Name() const override { return "cpu"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Report(const World& world, Json& report) const override;

  Cpu* cpu() const { return cpu_.get(); }
  uint16_t host_bridge_device_id() const { return host_bridge_device_id_; }

 private:
  Cpu::CpuidLeaf leaf1_{0x000406E3, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF};
  uint16_t cores_ = 2;
  uint16_t threads_ = 4;
  uint16_t host_bridge_device_id_ = 0x1904;
  std::map<uint32_t, uint64_t> msrs_;          // the board's MSRs other than MSR_CORE_THREAD_COUNT
  std::optional<uint64_t> core_thread_count_;  // an explicit "0x35" entry of msrs
  std::unique_ptr<Cpu> cpu_;
};

}  // namespace sim
