/*
 * Reads the services pointer through IDTR, needing no writable global.
 */
#include "pi/HardwareAccess.h"
#include "pi/PeiServices.h"

const EFI_PEI_SERVICES** GetPeiServicesTablePointer() {
  IA32_DESCRIPTOR idtr;
  AsmReadIdtr(&idtr);
  // An IDT base of 0x1000 gives the word at 0xFFC.
  return *reinterpret_cast<const EFI_PEI_SERVICES***>(idtr.Base - sizeof(UINT32));
}
