/*
 * Works a Thunderbolt controller through a force-power line, an event status bit and a pair of
 * mailbox registers in its configuration space. The line and event helpers pick the hardware to
 * use from their arguments, while the mailbox routines use fixed addresses and keep no state
 * between calls. The resume wait starts with a mailbox command and goes on only if that was
 * reported done. The power cycle joins the parts: it flips the line, polls until the controller
 * answers with its event quiet or the passes run out, and then flips the line again.
 */
#include "module/thunderbolt/TbtController.h"

#include "module/core/ModuleState.h"
#include "module/core/SetupVariables.h"
#include "module/platform/Gpio.h"
#include "module/platform/PchInfo.h"
#include "module/platform/SerialIo.h"
#include "module/thunderbolt/TbtInfo.h"
#include "pi/HardwareAccess.h"
#include "regs/Thunderbolt.h"

namespace {

void PostCode(UINT8 code) { IoWrite8(regs::kPostCodePort, code); }

UINT32 ReadTbtToHostMailbox() { return MmioRead32(regs::kTbtConfigBase + regs::kTbtToHostMailbox); }

UINT8 ReadEventStatus(const TbtInfoHob* hob) {
  return TbtAccessEventStatus(hob->EventPad, kTbtEventRead, hob->GpeStatusBit, hob->GpeStatusPort);
}

void ClearEventStatus(const TbtInfoHob* hob) {
  (void)TbtAccessEventStatus(hob->EventPad, kTbtEventClear, hob->GpeStatusBit, hob->GpeStatusPort);
}

// Drives the force-power line to the opposite of the level it reads.
void ToggleForcePower(const TbtInfoHob* hob) {
  const UINT8 level =
      TbtGetForcePower(hob->ForcePowerAccessType, hob->ForcePowerExpander, hob->ForcePowerPad);
  TbtSetForcePower(hob->ForcePowerAccessType, hob->ForcePowerExpander, hob->ForcePowerPad,
                   level == 0 ? 1 : 0);
}

}  // namespace

void TbtSetForcePower(UINT8 access_type, UINT8 expander, UINT32 pad, UINT8 value) {
  if (access_type == kTbtAccessGpio) {
    (void)GpioSetPadOutput(pad, value);
  } else if (access_type == kTbtAccessExpander) {
    ExpanderSetOutput(static_cast<UINT8>(pad), expander, value);
  }
}

UINT8 TbtGetForcePower(UINT8 access_type, UINT8 expander, UINT32 pad) {
  if (access_type == kTbtAccessGpio) {
    UINT32 level = 0;  // a failed read counts as 0
    (void)GpioGetPadInput(pad, &level);
    return static_cast<UINT8>(level);
  }
  if (access_type == kTbtAccessExpander) {
    return ExpanderPinAccess(static_cast<UINT8>(pad), kExpanderSerialIoController, expander, 0,
                             ExpanderOpInput);
  }
  return 0;
}

UINT8 TbtAccessEventStatus(UINT32 pad, UINT8 operation, UINT8 bit, UINT16 port) {
  const bool shared = GpioIsSharedGpe(pad);
  // A bit index of 8 or more addresses a later byte of the status block.
  const UINT16 byte_port = static_cast<UINT16>(port + bit / 8);
  // Bit 13 lands in the byte at port + 1, as its bit 5.
  const UINT8 byte_bit = static_cast<UINT8>(bit % 8);
  if (operation == kTbtEventClear) {
    // A shared pad records the event in two places, so both are cleared, the pad's own status
    // first.
    if (shared) (void)GpioClearPadGpeStatus(pad);
    // GPE0 status bits are write-one-to-clear: only this bit is written as 1.
    IoWrite8(byte_port, static_cast<UINT8>(1u << byte_bit));
    return 0;
  }
  if (operation == kTbtEventRead) {
    if (shared) {
      UINT32 status = 0xFFFFFFFF;  // all-ones when the read fails
      (void)GpioGetPadGpeStatus(pad, &status);
      return static_cast<UINT8>(status);
    }
    return static_cast<UINT8>((IoRead8(byte_port) >> byte_bit) & 1);
  }
  return 0;
}

bool TbtMailboxCommand(UINT8 command) {
  const UINT32 mailbox = regs::kTbtConfigBase + regs::kHostToTbtMailbox;
  MmioWrite32(mailbox, regs::kTbtMailboxStart.Set(static_cast<UINT32>(command), 1));
  PostCode(regs::kPostMailboxWritten);
  UINT8 code = regs::kPostMailboxTimeout;
  bool done = false;
  for (UINT32 poll = 0; poll < regs::kTbtMailboxPolls; ++poll) {
    const UINT32 reply = ReadTbtToHostMailbox();
    // Tested before the done bit, because the no-answer value is not a reply and its bits carry no
    // meaning.
    if (reply == regs::kTbtMailboxNoAnswer) {
      code = regs::kPostMailboxNoAnswer;
      break;
    }
    if (regs::kTbtMailboxDone.Get(reply) != 0) {
      code = regs::kPostMailboxDone;
      done = true;
      break;
    }
    MicroSecondDelay(regs::kTbtPollWaitUs);
  }
  MmioWrite32(mailbox, 0);  // the mailbox is left cleared after every command
  PostCode(code);
  return done;
}

void TbtWaitForController() {
  if (!TbtMailboxCommand(regs::kTbtCommandResume)) return;
  PostCode(regs::kPostResumeWaitBegins);
  UINT8 code = regs::kPostResumeTimeout;
  for (UINT32 poll = 0; poll < regs::kTbtResumePolls; ++poll) {
    if (ReadTbtToHostMailbox() == regs::kTbtMailboxNoAnswer) {
      code = regs::kPostResumeNoAnswer;
      break;
    }
    // Configuration reads return all ones while no device responds, so another value means the
    // controller is back.
    if (MmioRead32(regs::kTbtConfigBase + regs::kTbtVendorDeviceId) != 0xFFFFFFFF) {
      code = regs::kPostResumeAnswered;
      break;
    }
    MicroSecondDelay(regs::kTbtPollWaitUs);
  }
  PostCode(code);
}

void TbtForcePowerCycle() {
  const TbtInfoHob* hob = mTbtInfoHob;
  if (hob == nullptr) return;
  if (ReadTbtToHostMailbox() != regs::kTbtMailboxNoAnswer) return;  // the controller answers
  ClearEventStatus(hob);
  // The status was cleared just before, so a 1 here is an event raised again since then and not an
  // old latched one.
  if (ReadEventStatus(hob) != 1) return;

  UINT8 code = regs::kPostPowerCycleDone;
  ToggleForcePower(hob);
  // At most regs::kTbtPowerCyclePasses passes: the first and the rest counted down.
  for (UINT32 counter = regs::kTbtPowerCyclePasses - 1;;) {
    // Both conditions must hold to finish: the mailbox answers and the event has not come back
    // since the last clear.
    if (ReadTbtToHostMailbox() != regs::kTbtMailboxNoAnswer && ReadEventStatus(hob) != 1) break;
    PostCode(regs::kPostPowerCyclePass);
    MicroSecondDelay(regs::kTbtPollWaitUs);
    ClearEventStatus(hob);
    // Checked before the decrement: a limit of 3 starts the counter at 2 and leaves on the third
    // pass without wrapping below 0.
    if (counter == 0) {
      code = regs::kPostPowerCycleTimeout;
      break;
    }
    --counter;
  }
  ToggleForcePower(hob);
  PostCode(code);
}

bool TbtGetHrStatus(const TbtHrStatus* status) {
  TbtHrStatus again;
  // The variable is read again just to prove it is still readable; the fresh copy is dropped and
  // the caller's flag decides.
  if (ReadSetupVariable(kTbtHRStatusVarName, &TbtStatusVariableGuid, sizeof(again), &again) !=
      EFI_SUCCESS) {
    return false;
  }
  return status->HrResumeFlag != 0;
}
