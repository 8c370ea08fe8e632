// PCI configuration space through the ECAM window at 0xE0000000. Each function has its own 4 KiB
// space; absent functions read all-ones. A bus other than 0 answers only through the root port
// whose secondary..subordinate bus range covers it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sim/hw/Bus.h"
#include "sim/hw/Registers.h"

namespace sim {

inline constexpr uint64_t kEcamBase = 0xE0000000;
inline constexpr uint64_t kEcamSize = 0x10000000;

constexpr uint32_t Bdf(uint32_t bus, uint32_t device, uint32_t function) {
  return (bus << 8) | (device << 3) | function;
}

class PciFunction {
 public:
  PciFunction(uint32_t bdf, std::string name, uint16_t vendor_id, uint16_t device_id);
  uint32_t bdf() const { return bdf_; }
  const std::string& name() const { return name_; }
  RegisterFile& config() { return config_; }
  const RegisterFile& config() const { return config_; }

  // A function off bus 0 sits behind a root port on bus 0.
  void set_upstream(uint32_t bridge_bdf) { upstream_ = bridge_bdf; }
  int64_t upstream() const { return upstream_; }
  // While false (unpowered, held in reset) the function reads all-ones.
  std::function<bool()> answers;

 private:
  uint32_t bdf_;
  std::string name_;
  RegisterFile config_;
  int64_t upstream_ = -1;
};

class PciConfigSpace : public Device {
 public:
  explicit PciConfigSpace(Bus& bus);
  const char* Name() const override { return "pci"; }
  bool Read(AccessKind kind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override;
  bool Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
             const char** reg) override;

  PciFunction& AddFunction(uint32_t bus, uint32_t device, uint32_t function, std::string name,
                           uint16_t vendor_id, uint16_t device_id);
  // A root port: a bridge with its bus-number register at 0x18.
  PciFunction& AddRootPort(uint32_t device, uint32_t function, std::string name,
                           uint16_t device_id);
  PciFunction* Find(uint32_t bdf);
  // The function the module reaches at this bus/device/function now, routing applied.
  PciFunction* Route(uint32_t bdf);
  PciFunction* Target(uint64_t address, uint8_t width, uint32_t* where);
  const std::map<uint32_t, std::unique_ptr<PciFunction>>& functions() const { return functions_; }

 private:
  Bus& bus_;
  std::map<uint32_t, std::unique_ptr<PciFunction>> functions_;
  std::array<PciFunction*, 256> bus0_{};  // bus 0 looked up directly: most accesses go there
  std::string last_name_;
};

// Bridge registers the routing reads.
inline constexpr uint32_t kPciBusNumbers = 0x18;  // primary 7:0, secondary 15:8, subordinate 23:16

}  // namespace sim
