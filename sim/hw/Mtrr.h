// The processor's memory-type range registers as a model: turning a list of ranges into fixed
// and variable MTRR values, and reading back the memory type of every address below 4 GB.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/hw/Cpu.h"

namespace sim {

struct MemoryRange {
  uint64_t base;
  uint64_t length;
  uint32_t type;
};

struct MemoryMapEntry {
  uint64_t base;
  uint64_t limit;  // last byte, inclusive
  uint32_t type;   // kMemoryTypeMixed when overlapping variable MTRRs give no defined type
};
inline constexpr uint32_t kMemoryTypeMixed = 0xFF;

// "UC", "WC", "WT", "WP", "WB", or the number.
std::string MemoryTypeName(uint32_t type);

inline constexpr uint32_t kPhysicalAddressBits = 39;
inline constexpr uint32_t kFixedMtrrCount = 11;

struct MtrrSettings {
  uint64_t fixed[kFixedMtrrCount] = {};
  std::vector<std::pair<uint64_t, uint64_t>> variable;  // (PHYSBASE, PHYSMASK) per pair
  uint32_t variable_needed = 0;  // pairs the ranges need, whether or not they all fit
};

// The MSR index of fixed MTRR i (0..10), and the first byte and size of its eight sub-ranges.
uint32_t FixedMtrrIndex(uint32_t i);
uint64_t FixedMtrrBase(uint32_t i);
uint64_t FixedMtrrStep(uint32_t i);

// The cache PPI's way of programming ranges:
// - below 1 MB, each fixed sub-range takes the type of the last range that overlaps it, UC when
//   none does;
// - from 1 MB up, each range becomes naturally aligned power-of-two blocks, one variable pair
//   each, in call order; overlaps resolve by the processor's precedence (UC wins), not by call
//   order. Only the first `variable_count` pairs are programmed.
MtrrSettings ProgramMtrrs(const std::vector<MemoryRange>& ranges, uint32_t variable_count);

// Writes the fixed and variable MTRRs into the CPU's MSR map (not traced: the cache PPI's own
// accesses are not the module's). Pairs beyond the settings are cleared.
void StoreMtrrs(Cpu& cpu, const MtrrSettings& settings, uint32_t variable_count);

// The memory type map of [0, 4 GB) that the CPU's MTRR MSRs give, merged into runs.
std::vector<MemoryMapEntry> MemoryMapBelow4G(const Cpu& cpu, uint32_t variable_count);

}  // namespace sim
