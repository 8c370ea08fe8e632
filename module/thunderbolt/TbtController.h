// The Thunderbolt host controller's primitives: its force-power line, the status of its event
// line, the configuration-space mailbox, the wait after a resume and the power-cycle recovery.
// Progress and outcomes go out as POST codes on port 0x80. None of these touches the root port:
// the callers open the bus window that routes the controller's bus 0x70.
#pragma once
#include "pi/PiTypes.h"

#pragma pack(push, 1)
// The two bytes of TbtHRStatusVar.
struct TbtHrStatus {
  UINT8 HrStatusCode;
  UINT8 HrResumeFlag;
};
#pragma pack(pop)
static_assert(sizeof(TbtHrStatus) == 2);

inline constexpr UINT8 kTbtEventClear = 0;
inline constexpr UINT8 kTbtEventRead = 1;

// access_type 0: GPIO pad `pad`; 1: expander pin (low byte of `pad`) of expander `expander`;
// any other type: no line.
void TbtSetForcePower(UINT8 access_type, UINT8 expander, UINT32 pad, UINT8 value);
// The line's level, 0 or 1; 0 for a failed read or an access type that names no line.
UINT8 TbtGetForcePower(UINT8 access_type, UINT8 expander, UINT32 pad);
// operation 0 clears the event status, 1 reads it (0 or 1, 0xFF when the GPIO read fails).
UINT8 TbtAccessEventStatus(UINT32 pad, UINT8 operation, UINT8 bit, UINT16 port);
// Sends a command through the mailbox; true when the controller reported it done.
bool TbtMailboxCommand(UINT8 command);
// Command 0x08, then waits up to 15 s for the controller to answer.
void TbtWaitForController();
// Recovery for a controller that signals an event but does not answer; the lines come from
// the HOB through mTbtInfoHob (nothing happens without it).
void TbtForcePowerCycle();
// True when TbtHRStatusVar can be read again and the caller's HrResumeFlag is not 0.
bool TbtGetHrStatus(const TbtHrStatus* status);
