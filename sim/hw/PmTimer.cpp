#include "sim/hw/PmTimer.h"

#include "regs/Acpi.h"

namespace sim {

PmTimer::PmTimer(Bus& bus) : bus_(bus) {
  bus_.Map(AccessKind::kIo, regs::kAcpiPmTimerPort, 4, this);
  bus_.AttachPmTimer(this, regs::kAcpiPmTimerPort);
}

bool PmTimer::Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value, const char** reg) {
  // The bus answers the timer's reads itself; this is the same answer for a direct call.
  *reg = Bus::kPmTimerRegister;
  *value = bus_.PmTimerValue(address, width);
  return true;
}

bool PmTimer::Write(AccessKind, uint64_t, uint8_t, uint64_t, const char** reg) {
  *reg = Bus::kPmTimerRegister;
  bus_.GuestErrorf("write to the read-only PM timer");
  return true;
}

}  // namespace sim
