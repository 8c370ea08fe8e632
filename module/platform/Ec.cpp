#include "module/platform/Ec.h"

#include "module/platform/PchInfo.h"
#include "pi/HardwareAccess.h"
#include "regs/Ec.h"

namespace {

bool EcStatusIs(BitField flag, UINT8 wanted) {
  return flag.Get(IoRead8(regs::kEcStatusCommandPort)) == wanted;
}

// A status already right costs one read and no delay; otherwise every re-read follows a delay.
bool WaitForEcStatus(BitField flag, UINT8 wanted) {
  if (EcStatusIs(flag, wanted)) return true;
  for (UINT32 poll = 0; poll < regs::kEcPollLimit; ++poll) {
    (void)MicroSecondDelay(regs::kEcPollDelayUs);
    if (EcStatusIs(flag, wanted)) return true;
  }
  return false;
}

}  // namespace

EFI_STATUS EcSendCommand(UINT8 command) {
  if (!WaitForEcStatus(regs::kEcStatusIbf, 0)) return EFI_TIMEOUT;
  (void)IoWrite8(regs::kEcStatusCommandPort, command);
  return EFI_SUCCESS;
}

EFI_STATUS EcSendData(UINT8 data) {
  if (!WaitForEcStatus(regs::kEcStatusIbf, 0)) return EFI_DEVICE_ERROR;
  (void)IoWrite8(regs::kEcDataPort, data);
  return EFI_SUCCESS;
}

EFI_STATUS EcReadData(UINT8* data) {
  // The byte would be stored nowhere; the EC's output buffer is left as it is.
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  if (!WaitForEcStatus(regs::kEcStatusObf, 1)) return EFI_TIMEOUT;
  *data = IoRead8(regs::kEcDataPort);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EcAccess(void* context, UINT32 operation, UINT8 command, UINT8 data,
                           UINT8* data_out) {
  if (context == nullptr) return EFI_OUT_OF_RESOURCES;
  switch (operation) {
    case kEcAccessSendCommand:
      return EcSendCommand(command);
    case kEcAccessSendData:
      return EcSendData(data);
    case kEcAccessReadData:
      return EcReadData(data_out);
    default:
      return EFI_DEVICE_ERROR;
  }
}
