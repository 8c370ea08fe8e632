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

extern "C" {
UINT8 MmioRead8(UINTN address);
UINT16 MmioRead16(UINTN address);
UINT32 MmioRead32(UINTN address);
UINT8 MmioWrite8(UINTN address, UINT8 value);
UINT16 MmioWrite16(UINTN address, UINT16 value);
UINT32 MmioWrite32(UINTN address, UINT32 value);
UINT8 IoRead8(UINTN port);
UINT16 IoRead16(UINTN port);
UINT32 IoRead32(UINTN port);
UINT8 IoWrite8(UINTN port, UINT8 value);
UINT16 IoWrite16(UINTN port, UINT16 value);
UINT32 IoWrite32(UINTN port, UINT32 value);
UINT64 AsmReadMsr64(UINT32 index);
UINT64 AsmWriteMsr64(UINT32 index, UINT64 value);
// Any output pointer may be null.
void AsmCpuid(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx);
UINT64 AsmReadTsc(void);
void AsmReadIdtr(IA32_DESCRIPTOR* idtr);
}
