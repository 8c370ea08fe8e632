// The hardware-access entry points on the board: one IA-32 instruction or one volatile access of
// the stated width each. Only the firmware image links this file; the host build forwards the
// same calls to the simulated board. Each instruction appears once, in the function named for
// it, so a CPU emulator can find the rdmsr, wrmsr, rdtsc and cpuid sites by their opcodes.
#include "pi/HardwareAccess.h"

extern "C" {

UINT8 MmioRead8(UINTN address) { return *reinterpret_cast<volatile UINT8*>(address); }

UINT16 MmioRead16(UINTN address) { return *reinterpret_cast<volatile UINT16*>(address); }

UINT32 MmioRead32(UINTN address) { return *reinterpret_cast<volatile UINT32*>(address); }

UINT8 MmioWrite8(UINTN address, UINT8 value) {
  *reinterpret_cast<volatile UINT8*>(address) = value;
  return value;
}

UINT16 MmioWrite16(UINTN address, UINT16 value) {
  *reinterpret_cast<volatile UINT16*>(address) = value;
  return value;
}

UINT32 MmioWrite32(UINTN address, UINT32 value) {
  *reinterpret_cast<volatile UINT32*>(address) = value;
  return value;
}

// I/O ports are 16 bits wide; the port goes in DX.
UINT8 IoRead8(UINTN port) {
  UINT8 value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "d"(static_cast<UINT16>(port)));
  return value;
}

UINT16 IoRead16(UINTN port) {
  UINT16 value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(value) : "d"(static_cast<UINT16>(port)));
  return value;
}

UINT32 IoRead32(UINTN port) {
  UINT32 value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(value) : "d"(static_cast<UINT16>(port)));
  return value;
}

UINT8 IoWrite8(UINTN port, UINT8 value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "d"(static_cast<UINT16>(port)));
  return value;
}

UINT16 IoWrite16(UINTN port, UINT16 value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(value), "d"(static_cast<UINT16>(port)));
  return value;
}

UINT32 IoWrite32(UINTN port, UINT32 value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(value), "d"(static_cast<UINT16>(port)));
  return value;
}

// rdmsr and wrmsr take the index in ECX and the value in EDX:EAX.
UINT64 AsmReadMsr64(UINT32 index) {
  UINT32 low;
  UINT32 high;
  __asm__ __volatile__("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
  return (static_cast<UINT64>(high) << 32) | low;
}

UINT64 AsmWriteMsr64(UINT32 index, UINT64 value) {
  __asm__ __volatile__("wrmsr"
                       :
                       : "c"(index), "a"(static_cast<UINT32>(value)),
                         "d"(static_cast<UINT32>(value >> 32)));
  return value;
}

// The sub-leaf in ECX is 0: the leaves the module reads have none.
void AsmCpuid(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  UINT32 a;
  UINT32 b;
  UINT32 c;
  UINT32 d;
  __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(0));
  if (eax != nullptr) *eax = a;
  if (ebx != nullptr) *ebx = b;
  if (ecx != nullptr) *ecx = c;
  if (edx != nullptr) *edx = d;
}

UINT64 AsmReadTsc(void) {
  UINT32 low;
  UINT32 high;
  __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
  return (static_cast<UINT64>(high) << 32) | low;
}

void AsmReadIdtr(IA32_DESCRIPTOR* idtr) { __asm__ __volatile__("sidt %0" : "=m"(*idtr)); }

}  // extern "C"
