// The module's hardware-access entry points on the host: each call goes to the current board.
#include "pi/HardwareAccess.h"

#include <cstdio>
#include <cstdlib>

#include "sim/hw/Bus.h"

namespace {

sim::Bus& B() {
  sim::Bus* bus = sim::CurrentBus();
  if (bus == nullptr) {
    // A module call with no board attached is a bug of the simulator or a test, not the guest.
    std::fprintf(stderr, "peisim: hardware access with no simulated board attached\n");
    std::abort();
  }
  return *bus;
}

template <typename T>
T Rd(sim::AccessKind kind, UINTN address) {
  return static_cast<T>(B().Read(kind, address, sizeof(T)));
}
template <typename T>
T Wr(sim::AccessKind kind, UINTN address, T value) {
  B().Write(kind, address, sizeof(T), value);
  return value;
}

}  // namespace

extern "C" {
UINT8 MmioRead8(UINTN a) { return Rd<UINT8>(sim::AccessKind::kMmio, a); }
UINT16 MmioRead16(UINTN a) { return Rd<UINT16>(sim::AccessKind::kMmio, a); }
UINT32 MmioRead32(UINTN a) { return Rd<UINT32>(sim::AccessKind::kMmio, a); }
UINT8 MmioWrite8(UINTN a, UINT8 v) { return Wr(sim::AccessKind::kMmio, a, v); }
UINT16 MmioWrite16(UINTN a, UINT16 v) { return Wr(sim::AccessKind::kMmio, a, v); }
UINT32 MmioWrite32(UINTN a, UINT32 v) { return Wr(sim::AccessKind::kMmio, a, v); }
UINT8 IoRead8(UINTN p) { return Rd<UINT8>(sim::AccessKind::kIo, p); }
UINT16 IoRead16(UINTN p) { return Rd<UINT16>(sim::AccessKind::kIo, p); }
UINT32 IoRead32(UINTN p) { return Rd<UINT32>(sim::AccessKind::kIo, p); }
UINT8 IoWrite8(UINTN p, UINT8 v) { return Wr(sim::AccessKind::kIo, p, v); }
UINT16 IoWrite16(UINTN p, UINT16 v) { return Wr(sim::AccessKind::kIo, p, v); }
UINT32 IoWrite32(UINTN p, UINT32 v) { return Wr(sim::AccessKind::kIo, p, v); }
UINT64 AsmReadMsr64(UINT32 index) { return B().Read(sim::AccessKind::kMsr, index, 8); }
UINT64 AsmWriteMsr64(UINT32 index, UINT64 value) {
  B().Write(sim::AccessKind::kMsr, index, 8, value);
  return value;
}
void AsmCpuid(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  uint32_t out[4];
  B().Cpuid(leaf, out);
  if (eax != nullptr) *eax = out[0];
  if (ebx != nullptr) *ebx = out[1];
  if (ecx != nullptr) *ecx = out[2];
  if (edx != nullptr) *edx = out[3];
}
UINT64 AsmReadTsc(void) { return B().ReadTsc(); }
void AsmReadIdtr(IA32_DESCRIPTOR* idtr) {
  idtr->Limit = 0x7FF;
  idtr->Base = B().idt_base();
}
}
