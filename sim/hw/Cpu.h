// The boot processor as the module sees it: CPUID leaves and model-specific registers. The MSRs
// the board defines form a settable map; an access to any other MSR is left unclaimed, so the bus
// traces it as such and a read gives 0.
#pragma once
#include <array>
#include <cstdint>
#include <map>

#include "sim/hw/Bus.h"

namespace sim {

class Cpu : public Device {
 public:
  explicit Cpu(Bus& bus);
  ~Cpu() override;
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  const char* Name() const override { return "cpu"; }
  bool Read(AccessKind kind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override;
  bool Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
             const char** reg) override;

  // CPUID: EAX, EBX, ECX, EDX of a leaf. Leaves never set read all zero.
  using CpuidLeaf = std::array<uint32_t, 4>;
  void SetCpuidLeaf(uint32_t leaf, const CpuidLeaf& registers) { cpuid_[leaf] = registers; }
  CpuidLeaf cpuid_leaf(uint32_t leaf) const;

  // Defines an MSR (or sets its value).
  void SetMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }
  bool HasMsr(uint32_t index) const { return msrs_.count(index) != 0; }
  // The value of a defined MSR, 0 for an undefined one.
  uint64_t Msr(uint32_t index) const;
  const std::map<uint32_t, uint64_t>& msrs() const { return msrs_; }

 private:
  static void CpuidHandler(void* context, uint32_t leaf, uint32_t out[4]);

  Bus& bus_;
  std::map<uint32_t, CpuidLeaf> cpuid_;
  std::map<uint32_t, uint64_t> msrs_;
};

// The architectural name of an MSR for the trace, or null.
const char* MsrName(uint32_t index);

}  // namespace sim
