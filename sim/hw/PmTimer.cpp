#include "sim/hw/PmTimer.h"

#include "regs/Acpi.h"

namespace sim {

PmTimer::PmTimer(Bus& bus) : bus_(bus) {
  bus_.Map(AccessKind::kIo, regs::kAcpiPmTimerPort, 4, this);
}

bool PmTimer::Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value, const char** reg) {
  *reg = "PM1_TMR";
  // 24 bits: 32-bit arithmetic is enough (and cheaper on IA-32).
  const uint32_t ticks = bus_.clock().PmTimerTicks() & regs::kAcpiPmTimerMask;
  *value =
      (ticks >> (8 * static_cast<uint32_t>(address - regs::kAcpiPmTimerPort))) & WidthMask(width);
  return true;
}

bool PmTimer::Write(AccessKind, uint64_t, uint8_t, uint64_t, const char** reg) {
  *reg = "PM1_TMR";
  bus_.GuestErrorf("write to the read-only PM timer");
  return true;
}

}  // namespace sim
