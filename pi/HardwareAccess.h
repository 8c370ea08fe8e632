// The module's only way to the hardware. On the board these are instructions; on the host the
// simulated world implements them and forwards each access to the current board.
#pragma once
#include "pi/PiTypes.h"

#pragma pack(push, 1)
struct IA32_DESCRIPTOR {
  UINT16 Limit;
  UINT32 Base;
};
#pragma pack(pop)
static_assert(sizeof(IA32_DESCRIPTOR) == 6);

// The module's own calling convention for these functions: arguments in EAX, EDX and ECX, the
// rest on the stack. They are never reached through a PI interface, so the choice is ours; it
// makes each of the module's call sites shorter and keeps a polling loop's port number and
// value off the stack.
#define HARDWARE_ACCESS __attribute__((regparm(3)))

extern "C" {
HARDWARE_ACCESS UINT8 MmioRead8(UINTN address);
HARDWARE_ACCESS UINT16 MmioRead16(UINTN address);
HARDWARE_ACCESS UINT32 MmioRead32(UINTN address);
HARDWARE_ACCESS UINT8 MmioWrite8(UINTN address, UINT8 value);
HARDWARE_ACCESS UINT16 MmioWrite16(UINTN address, UINT16 value);
HARDWARE_ACCESS UINT32 MmioWrite32(UINTN address, UINT32 value);
HARDWARE_ACCESS UINT8 IoRead8(UINTN port);
HARDWARE_ACCESS UINT16 IoRead16(UINTN port);
HARDWARE_ACCESS UINT32 IoRead32(UINTN port);
HARDWARE_ACCESS UINT8 IoWrite8(UINTN port, UINT8 value);
HARDWARE_ACCESS UINT16 IoWrite16(UINTN port, UINT16 value);
HARDWARE_ACCESS UINT32 IoWrite32(UINTN port, UINT32 value);
HARDWARE_ACCESS UINT64 AsmReadMsr64(UINT32 index);
HARDWARE_ACCESS UINT64 AsmWriteMsr64(UINT32 index, UINT64 value);
// Any output pointer may be null.
HARDWARE_ACCESS void AsmCpuid(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx);
HARDWARE_ACCESS UINT64 AsmReadTsc(void);
HARDWARE_ACCESS void AsmReadIdtr(IA32_DESCRIPTOR* idtr);
}
