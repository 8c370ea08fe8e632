/*
 * Rejects flash volumes and register windows that would collide with other parts of the simulated
 * address space. Both checks consult the emulated engine's reserved ranges. The volume check also
 * walks the MMIO mappings on the bus, so it sees only devices already mapped when it is called.
 */
#include "sim/scenario/Placement.h"

#include "sim/base/Format.h"
#include "sim/engine/EmulatedEngine.h"

namespace sim {
namespace {

constexpr uint64_t kPage = 0x1000;

std::string Span(uint64_t begin, uint64_t end) { return Hex(begin, 8) + ".." + Hex(end, 8); }

// The reserved range [base, base + size) overlaps, or null.
const char* ReservedOverlap(uint64_t base, uint64_t size, std::string* where) {
  for (const ReservedRange& r : EmulatedEngine::ReservedRanges()) {
    // Both ranges exclude their end, so neighbours may touch: 0x1000 to 0x2000 does not overlap a
    // range that begins at 0x2000.
    if (base < r.end && r.begin < base + size) {
      *where = Span(r.begin, r.end);
      return r.what;
    }
  }
  return nullptr;
}

}  // namespace

void CheckDeviceWindow(const ConfigSection& section, const char* key, uint64_t base,
                       uint64_t size) {
  std::string where;
  if (const char* what = ReservedOverlap(base, size, &where)) {
    section.Fail(key, "the registers at " + Span(base, base + size) + " overlap " + what + " (" +
                          where + "), which the emulated engine reserves");
  }
}

void CheckVolumePlacement(const Bus& bus, const std::string& what, uint64_t base, uint64_t size) {
  // The size is rounded up to whole pages, so 0x1801 bytes count as 0x2000 and the unused tail of
  // the last page must be free as well.
  const uint64_t length = (size + kPage - 1) & ~(kPage - 1);
  const std::string volume = what + ": the volume at " + Span(base, base + length);
  if (base < kPage) throw ScenarioError(volume + " covers the first page (null pointers)");
  std::string where;
  if (const char* reserved = ReservedOverlap(base, length, &where)) {
    throw ScenarioError(volume + " overlaps " + reserved + " (" + where +
                        "), which the emulated engine reserves");
  }
  for (const Bus::MappedRange& m : bus.Mappings(AccessKind::kMmio)) {
    if (base < m.base + m.size && m.base < base + length) {
      throw ScenarioError(volume + " overlaps the " + m.device->Name() + " registers at " +
                          Span(m.base, m.base + m.size));
    }
  }
}

}  // namespace sim
