// The module's hardware-access entry points on the host: each call goes to the board of the
// active context.
#include "pi/HardwareAccess.h"

#include <cstdio>
#include <cstdlib>

#include "sim/hw/Bus.h"
#include "sim/hw/Context.h"

namespace {

// A module call with no board attached is a bug of the simulator or a test, not the guest.
[[noreturn, gnu::cold, gnu::noinline]] void NoBoard() {
  std::fprintf(stderr, "peisim: hardware access with no simulated board attached\n");
  std::abort();
}

sim::Bus& B() {
  const sim::SimContext* context = sim::ActiveContext();
  if (context == nullptr || context->host_bus() == nullptr) [[unlikely]]
    NoBoard();
  return *context->host_bus();
}

// Reads are specialised by kind and width, so a read that continues a poll runs inline here.
template <sim::AccessKind kKind, typename T>
T Rd(UINTN address) {
  return static_cast<T>(B().ReadAs<kKind, sizeof(T)>(address));
}
template <typename T>
T Wr(sim::AccessKind kind, UINTN address, T value) {
  B().Write(kind, address, sizeof(T), value);
  return value;
}

}  // namespace

extern "C" {
UINT8 MmioRead8(UINTN a) { return Rd<sim::AccessKind::kMmio, UINT8>(a); }
UINT16 MmioRead16(UINTN a) { return Rd<sim::AccessKind::kMmio, UINT16>(a); }
UINT32 MmioRead32(UINTN a) { return Rd<sim::AccessKind::kMmio, UINT32>(a); }
UINT8 MmioWrite8(UINTN a, UINT8 v) { return Wr(sim::AccessKind::kMmio, a, v); }
UINT16 MmioWrite16(UINTN a, UINT16 v) { return Wr(sim::AccessKind::kMmio, a, v); }
UINT32 MmioWrite32(UINTN a, UINT32 v) { return Wr(sim::AccessKind::kMmio, a, v); }
// The port is DX: a port number beyond 16 bits reaches the bus truncated, as on the processor.
UINT8 IoRead8(UINTN p) { return Rd<sim::AccessKind::kIo, UINT8>(p & 0xFFFF); }
UINT16 IoRead16(UINTN p) { return Rd<sim::AccessKind::kIo, UINT16>(p & 0xFFFF); }
UINT32 IoRead32(UINTN p) { return Rd<sim::AccessKind::kIo, UINT32>(p & 0xFFFF); }
UINT8 IoWrite8(UINTN p, UINT8 v) { return Wr(sim::AccessKind::kIo, p & 0xFFFF, v); }
UINT16 IoWrite16(UINTN p, UINT16 v) { return Wr(sim::AccessKind::kIo, p & 0xFFFF, v); }
UINT32 IoWrite32(UINTN p, UINT32 v) { return Wr(sim::AccessKind::kIo, p & 0xFFFF, v); }
UINT64 AsmReadMsr64(UINT32 index) { return B().ReadAs<sim::AccessKind::kMsr, 8>(index); }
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
