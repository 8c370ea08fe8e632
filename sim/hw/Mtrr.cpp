/*
 * Converts between memory ranges and MTRR values in both directions. ProgramMtrrs computes
 * register values without touching the CPU, and StoreMtrrs copies them into its MSRs.
 * MemoryMapBelow4G works back from the MSRs alone, so it also describes values that came from
 * elsewhere. StoreMtrrs leaves IA32_MTRR_DEF_TYPE as it is, and until that register enables the
 * MTRRs the map is one uncached run.
 */
#include "sim/hw/Mtrr.h"

#include <algorithm>
#include <set>

#include "regs/Mtrr.h"
#include "sim/base/Format.h"

namespace sim {
namespace {

constexpr uint64_t k4G = 0x100000000ull;
constexpr uint64_t kAddressMask = ((1ull << kPhysicalAddressBits) - 1) & regs::kMtrrPhysAddressMask;

struct VariableRange {
  uint64_t base;
  uint64_t mask;
  uint32_t type;
};

// Base and mask registers alternate, hence the stride of 2. Pairs whose valid bit is clear are
// dropped, so they can neither match an address nor add a boundary.
std::vector<VariableRange> ValidVariable(const Cpu& cpu, uint32_t variable_count) {
  std::vector<VariableRange> out;
  for (uint32_t n = 0; n < variable_count; ++n) {
    const uint64_t base = cpu.Msr(regs::IA32_MTRR_PHYSBASE0 + 2 * n);
    const uint64_t mask = cpu.Msr(regs::IA32_MTRR_PHYSMASK0 + 2 * n);
    if (regs::kMtrrPhysMaskValid.Get(mask) == 0) continue;
    out.push_back({base & kAddressMask, mask & kAddressMask,
                   static_cast<uint32_t>(regs::kMtrrPhysBaseType.Get(base))});
  }
  return out;
}

// The processor's rule for an address no fixed MTRR decides.
uint32_t VariableType(const std::vector<VariableRange>& ranges, uint64_t address, uint32_t def) {
  // A set, so overlapping ranges of the same type count as one hit and keep that type.
  std::set<uint32_t> hits;
  for (const VariableRange& r : ranges) {
    if ((address & r.mask) == (r.base & r.mask)) hits.insert(r.type);
  }
  if (hits.empty()) return def;
  // Must come before the other checks: uncacheable wins over any combination of types.
  if (hits.count(regs::kMemoryTypeUncacheable)) return regs::kMemoryTypeUncacheable;
  if (hits.size() == 1) return *hits.begin();
  if (hits == std::set<uint32_t>{regs::kMemoryTypeWriteThrough, regs::kMemoryTypeWriteBack}) {
    return regs::kMemoryTypeWriteThrough;
  }
  return kMemoryTypeMixed;
}

}  // namespace

std::string MemoryTypeName(uint32_t type) {
  switch (type) {
    case regs::kMemoryTypeUncacheable:
      return "UC";
    case regs::kMemoryTypeWriteCombining:
      return "WC";
    case regs::kMemoryTypeWriteThrough:
      return "WT";
    case regs::kMemoryTypeWriteProtected:
      return "WP";
    case regs::kMemoryTypeWriteBack:
      return "WB";
    case kMemoryTypeMixed:
      return "mixed";
    default:
      return Hex(type, 2);
  }
}

uint32_t FixedMtrrIndex(uint32_t i) {
  if (i == 0) return regs::IA32_MTRR_FIX64K_00000;
  if (i <= 2) return regs::IA32_MTRR_FIX16K_80000 + (i - 1);
  return regs::IA32_MTRR_FIX4K_C0000 + (i - 3);
}

uint64_t FixedMtrrBase(uint32_t i) {
  if (i == 0) return 0;
  // Index 2 gives 0xA0000. The 4K registers follow at indexes 3 to 10, the last starting at
  // 0xF8000 and ending at 1 MB.
  if (i <= 2) return 0x80000 + (i - 1) * 0x20000ull;
  return 0xC0000 + (i - 3) * 0x8000ull;
}

uint64_t FixedMtrrStep(uint32_t i) { return i == 0 ? 0x10000 : i <= 2 ? 0x4000 : 0x1000; }

MtrrSettings ProgramMtrrs(const std::vector<MemoryRange>& ranges, uint32_t variable_count) {
  MtrrSettings s;
  for (uint32_t i = 0; i < kFixedMtrrCount; ++i) {
    for (uint32_t k = 0; k < 8; ++k) {
      const uint64_t start = FixedMtrrBase(i) + k * FixedMtrrStep(i);
      const uint64_t end = start + FixedMtrrStep(i);
      uint32_t type = regs::kMemoryTypeUncacheable;
      for (const MemoryRange& r : ranges) {
        // There is no break, so a later range overwrites the type of an earlier one. A partial
        // overlap is enough to set the whole sub-range.
        if (r.length != 0 && r.base < end && r.base + r.length > start) type = r.type;
      }
      s.fixed[i] |= static_cast<uint64_t>(type & 0xFF) << (8 * k);
    }
  }
  for (const MemoryRange& r : ranges) {
    // The part below the fixed limit is already covered above; a range wholly below it leaves base
    // at or past end and needs no pair.
    uint64_t base = std::max<uint64_t>(r.base, regs::kFixedMtrrLimit);
    // A range running past the top of the 64-bit space is cut off there instead of wrapping to a
    // low end.
    const uint64_t end = r.base + r.length < r.base ? ~0ull : r.base + r.length;
    // The range 1 MB to 8 MB splits into 1 MB at 1 MB, 2 MB at 2 MB and 4 MB at 4 MB, so it takes
    // three pairs.
    while (base < end) {
      // The largest block that is aligned at base and fits before end.
      uint64_t size = base == 0 ? (1ull << 63) : (base & (~base + 1));
      while (size > end - base) size >>= 1;
      // Counted before the capacity check, so the caller can tell when pairs were left out.
      ++s.variable_needed;
      if (s.variable.size() < variable_count) {
        // A 2 MB block gives the mask 0x7FFFE00000: an address matches when all bits from 21 to 38
        // equal those of the base.
        const uint64_t mask = (~(size - 1)) & kAddressMask;
        s.variable.emplace_back(base | (r.type & 0xFF), regs::kMtrrPhysMaskValid.Set(mask, 1));
      }
      base += size;
    }
  }
  return s;
}

void StoreMtrrs(Cpu& cpu, const MtrrSettings& settings, uint32_t variable_count) {
  for (uint32_t i = 0; i < kFixedMtrrCount; ++i) cpu.SetMsr(FixedMtrrIndex(i), settings.fixed[i]);
  for (uint32_t n = 0; n < variable_count; ++n) {
    // Surplus pairs are written as 0, which clears their valid bit and keeps ranges from an
    // earlier call from lingering.
    const bool set = n < settings.variable.size();
    cpu.SetMsr(regs::IA32_MTRR_PHYSBASE0 + 2 * n, set ? settings.variable[n].first : 0);
    cpu.SetMsr(regs::IA32_MTRR_PHYSMASK0 + 2 * n, set ? settings.variable[n].second : 0);
  }
}

// Cuts the space wherever the type can change, then looks up the type at the start of each piece,
// which holds for the whole piece.
std::vector<MemoryMapEntry> MemoryMapBelow4G(const Cpu& cpu, uint32_t variable_count) {
  const uint64_t def_type = cpu.Msr(regs::IA32_MTRR_DEF_TYPE);
  std::vector<MemoryMapEntry> map;
  auto add = [&map](uint64_t base, uint64_t end, uint32_t type) {
    if (base >= end) return;
    // Limits are inclusive, so a run continues only when the new base is exactly one past the last
    // limit.
    if (!map.empty() && map.back().type == type && map.back().limit + 1 == base) {
      map.back().limit = end - 1;
    } else {
      map.push_back({base, end - 1, type});
    }
  };
  if (regs::kMtrrDefTypeEnable.Get(def_type) == 0) {
    add(0, k4G, regs::kMemoryTypeUncacheable);  // MTRRs disabled: everything is uncached
    return map;
  }
  const auto def = static_cast<uint32_t>(regs::kMtrrDefTypeType.Get(def_type));
  const std::vector<VariableRange> variable = ValidVariable(cpu, variable_count);
  // Boundaries where the type may change: the fixed sub-ranges, and the ends of every variable
  // range (masks are contiguous, so each pair covers one block).
  std::set<uint64_t> cuts = {0, k4G};
  const bool fixed = regs::kMtrrDefTypeFixedEnable.Get(def_type) != 0;
  if (fixed) {
    for (uint32_t i = 0; i < kFixedMtrrCount; ++i) {
      // k runs to 8 inclusive to add the end of the last sub-range as well.
      for (uint32_t k = 0; k <= 8; ++k) cuts.insert(FixedMtrrBase(i) + k * FixedMtrrStep(i));
    }
  }
  for (const VariableRange& r : variable) {
    // The clear mask bits give the size: a 2 MB mask leaves 0x1FF000, and adding 0x1000 makes
    // 0x200000.
    const uint64_t size = (~r.mask & kAddressMask) + 0x1000;
    const uint64_t base = r.base & r.mask;
    if (base < k4G) cuts.insert(base);
    // An end at or above 4 GB needs no cut, as the map stops there anyway.
    if (base + size < k4G) cuts.insert(base + size);
  }
  for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
    const uint64_t start = *it;
    uint32_t type = def;
    bool decided = false;
    if (fixed && start < regs::kFixedMtrrLimit) {
      for (uint32_t i = 0; i < kFixedMtrrCount && !decided; ++i) {
        const uint64_t base = FixedMtrrBase(i);
        if (start >= base && start < base + 8 * FixedMtrrStep(i)) {
          // Address 0xC9000 falls in register 4, based at 0xC8000 with 0x1000 steps, so k is 1 and
          // its type is in bits 8 to 15.
          const uint32_t k = static_cast<uint32_t>((start - base) / FixedMtrrStep(i));
          type = static_cast<uint32_t>((cpu.Msr(FixedMtrrIndex(i)) >> (8 * k)) & 0xFF);
          decided = true;
        }
      }
    }
    // Variable ranges count only where no fixed register decided; below the fixed limit, enabled
    // fixed MTRRs override them.
    if (!decided) type = VariableType(variable, start, def);
    add(start, *std::next(it), type);
  }
  return map;
}

}  // namespace sim
