/*
 * Answers the bus's MSR accesses and CPUID queries from two maps that the board fills. The
 * constructor claims the MSR range and installs a static CPUID handler with this object as its
 * context; the destructor takes both back. Read and Write look up the index and decline one the
 * board has not defined, so the guest cannot create an MSR by writing to it.
 */
#include "sim/hw/Cpu.h"

#include "regs/Msr.h"
#include "regs/Mtrr.h"

namespace sim {

namespace {

struct NamedMsr {
  uint32_t index;
  const char* name;
};
constexpr NamedMsr kMsrNames[] = {
    {regs::MSR_CORE_THREAD_COUNT, "MSR_CORE_THREAD_COUNT"},
    {regs::MSR_PLATFORM_INFO, "MSR_PLATFORM_INFO"},
    {regs::MSR_FLEX_RATIO, "MSR_FLEX_RATIO"},
    {regs::MSR_TURBO_RATIO_LIMIT, "MSR_TURBO_RATIO_LIMIT"},
    {regs::IA32_MTRRCAP, "IA32_MTRRCAP"},
    {regs::IA32_MTRR_DEF_TYPE, "IA32_MTRR_DEF_TYPE"},
    {regs::MSR_VR_CURRENT_CONFIG, "MSR_VR_CURRENT_CONFIG"},
    {regs::MSR_RAPL_POWER_UNIT, "MSR_RAPL_POWER_UNIT"},
    {regs::MSR_PKG_POWER_LIMIT, "MSR_PKG_POWER_LIMIT"},
};
}  // namespace

const char* MsrName(uint32_t index) {
  for (const NamedMsr& m : kMsrNames) {
    if (m.index == index) return m.name;
  }
  return nullptr;
}

Cpu::Cpu(Bus& bus) : bus_(bus) {
  // The size is 2^32, so each 32-bit index comes to this device, and Read and Write decide which
  // ones exist.
  bus_.Map(AccessKind::kMsr, 0, 0x100000000ull, this);
  bus_.SetCpuid(&Cpu::CpuidHandler, this);
}

Cpu::~Cpu() {
  // The bus was given this pointer twice, for the mapping and for CPUID, so both must go.
  bus_.Unmap(this);
  bus_.SetCpuid(nullptr, nullptr);
}

Cpu::CpuidLeaf Cpu::cpuid_leaf(uint32_t leaf) const {
  auto it = cpuid_.find(leaf);
  return it == cpuid_.end() ? CpuidLeaf{0, 0, 0, 0} : it->second;
}

void Cpu::CpuidHandler(void* context, uint32_t leaf, uint32_t out[4]) {
  const CpuidLeaf regs = static_cast<Cpu*>(context)->cpuid_leaf(leaf);
  for (int i = 0; i < 4; ++i) out[i] = regs[i];
}

uint64_t Cpu::Msr(uint32_t index) const {
  auto it = msrs_.find(index);
  return it == msrs_.end() ? 0 : it->second;
}

bool Cpu::Read(AccessKind, uint64_t address, uint8_t, uint64_t* value, const char** reg) {
  auto it = msrs_.find(static_cast<uint32_t>(address));
  if (it == msrs_.end()) return false;
  *value = it->second;
  *reg = MsrName(it->first);
  return true;
}

bool Cpu::Write(AccessKind, uint64_t address, uint8_t, uint64_t value, const char** reg) {
  const auto index = static_cast<uint32_t>(address);
  auto it = msrs_.find(index);
  // Inserting here instead would define the MSR, and later reads would claim it.
  if (it == msrs_.end()) return false;
  it->second = value;
  *reg = MsrName(index);
  return true;
}

}  // namespace sim
