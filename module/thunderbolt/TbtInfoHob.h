// TbtInfoHob: the Thunderbolt settings the module publishes for later phases, a GUID HOB.
#pragma once
#include <stddef.h>

#include "pi/Hob.h"
#include "pi/PiTypes.h"

#pragma pack(push, 1)
// A GUID HOB of 0x69 bytes, header included; the layout is shared with later phases.
struct TbtInfoHob {
  // These 24 bytes push the first setting to offset 0x18; a reader holding a pointer to the HOB's
  // data, not to the HOB, must subtract 0x18 from every offset asserted below.
  EFI_HOB_GUID_TYPE Header;
  UINT8 InfoRevision;
  // Lies at the odd offset 0x19, so only packing keeps it there: natural alignment would move it
  // to 0x1C and shift everything after it.
  UINT32 SeriesBitMask;
  UINT8 InfoField1D;
  UINT8 InfoField1E;
  // Coded as kTbtAccessGpio (0) or kTbtAccessExpander (1), which decides whether the line is a PCH
  // pad or an expander pin. EventAccessType uses the same coding for the event line.
  UINT8 ForcePowerAccessType;
  UINT8 ForcePowerExpander;
  UINT32 ForcePowerPad;
  UINT8 Reserved25;
  UINT8 ForcePowerActiveValue;
  UINT8 Reserved27[12];
  UINT8 EventAccessType;
  UINT8 EventExpander;
  UINT32 EventPad;
  UINT8 InfoField39;
  UINT8 Reserved3A;
  // Exactly four characters with no terminating NUL: GpeStatusPort follows directly, so string
  // functions would run on into it.
  UINT8 AcpiEventMethod[4];  // ASCII, in this byte order
  UINT16 GpeStatusPort;
  UINT8 GpeStatusBit;
  UINT32 GpeNumber;
  UINT8 InfoField46;
  UINT8 TbtMode;
  // 1-based, unlike the zero-based PCI numbers below; 0 names no port.
  UINT8 TbtRootPort;
  // kTbtNoRootPort (0xFF) here covers two cases: no port at all, and a processor port. Only the
  // device and function tell them apart.
  UINT8 RootPortIndex;
  UINT8 RootPortBus;
  // Holds kTbtNoRootPort when TbtRootPort names no port, so compare with 0xFF before forming a
  // configuration address; a real device number is at most 31 and a function at most 7.
  UINT8 RootPortDevice;
  UINT8 RootPortFunction;
  UINT8 TbtOptionFF5;
  UINT8 TbtPwrmConfig;
  UINT8 TbtPowerOnCommand;
  UINT8 Reserved50;
  UINT8 TbtOptionFF0;
  UINT8 TbtOptionFF1;
  UINT16 ForcePowerGroup;
  UINT16 ForcePowerPadNumber;
  UINT16 EventGroup;
  UINT16 EventPadNumber;
  UINT8 TbtOptionFE4;
  UINT8 TbtOption1002;
  UINT8 TbtOptionFFF;
  UINT8 TbtOption1000;
  UINT8 TbtOption100E;
  UINT8 TbtOptionFFA;
  UINT8 TbtOptionFFB;
  UINT8 TbtOption1005;
  // This and TbtOption1013 are 16 bits wide, like their Setup counterparts; the other options
  // named by offset take one byte each.
  UINT16 TbtOption1011;
  UINT16 TbtOption1013;
  UINT8 TbtOptionFF7;
  UINT8 TbtOption1015;
};
#pragma pack(pop)

// The last field is one byte at 0x68, which gives 0x69. A field inserted anywhere earlier breaks
// the offsets after it, and with them any reader built against this layout.
static_assert(sizeof(TbtInfoHob) == 0x69);
static_assert(offsetof(TbtInfoHob, Header) == 0x00);
static_assert(offsetof(TbtInfoHob, Header.Name) == 0x08);
static_assert(offsetof(TbtInfoHob, InfoRevision) == 0x18);
static_assert(offsetof(TbtInfoHob, SeriesBitMask) == 0x19);
static_assert(offsetof(TbtInfoHob, InfoField1D) == 0x1D);
static_assert(offsetof(TbtInfoHob, InfoField1E) == 0x1E);
static_assert(offsetof(TbtInfoHob, ForcePowerAccessType) == 0x1F);
static_assert(offsetof(TbtInfoHob, ForcePowerExpander) == 0x20);
static_assert(offsetof(TbtInfoHob, ForcePowerPad) == 0x21);
static_assert(offsetof(TbtInfoHob, Reserved25) == 0x25);
static_assert(offsetof(TbtInfoHob, ForcePowerActiveValue) == 0x26);
static_assert(offsetof(TbtInfoHob, Reserved27) == 0x27);
// Twelve reserved bytes from 0x27 end here: 0x27 + 0x0C = 0x33.
static_assert(offsetof(TbtInfoHob, EventAccessType) == 0x33);
static_assert(offsetof(TbtInfoHob, EventExpander) == 0x34);
static_assert(offsetof(TbtInfoHob, EventPad) == 0x35);
static_assert(offsetof(TbtInfoHob, InfoField39) == 0x39);
static_assert(offsetof(TbtInfoHob, Reserved3A) == 0x3A);
static_assert(offsetof(TbtInfoHob, AcpiEventMethod) == 0x3B);
static_assert(offsetof(TbtInfoHob, GpeStatusPort) == 0x3F);
static_assert(offsetof(TbtInfoHob, GpeStatusBit) == 0x41);
static_assert(offsetof(TbtInfoHob, GpeNumber) == 0x42);
static_assert(offsetof(TbtInfoHob, InfoField46) == 0x46);
static_assert(offsetof(TbtInfoHob, TbtMode) == 0x47);
static_assert(offsetof(TbtInfoHob, TbtRootPort) == 0x48);
static_assert(offsetof(TbtInfoHob, RootPortIndex) == 0x49);
static_assert(offsetof(TbtInfoHob, RootPortBus) == 0x4A);
static_assert(offsetof(TbtInfoHob, RootPortDevice) == 0x4B);
static_assert(offsetof(TbtInfoHob, RootPortFunction) == 0x4C);
static_assert(offsetof(TbtInfoHob, TbtOptionFF5) == 0x4D);
static_assert(offsetof(TbtInfoHob, TbtPwrmConfig) == 0x4E);
static_assert(offsetof(TbtInfoHob, TbtPowerOnCommand) == 0x4F);
static_assert(offsetof(TbtInfoHob, Reserved50) == 0x50);
static_assert(offsetof(TbtInfoHob, TbtOptionFF0) == 0x51);
static_assert(offsetof(TbtInfoHob, TbtOptionFF1) == 0x52);
static_assert(offsetof(TbtInfoHob, ForcePowerGroup) == 0x53);
static_assert(offsetof(TbtInfoHob, ForcePowerPadNumber) == 0x55);
static_assert(offsetof(TbtInfoHob, EventGroup) == 0x57);
static_assert(offsetof(TbtInfoHob, EventPadNumber) == 0x59);
static_assert(offsetof(TbtInfoHob, TbtOptionFE4) == 0x5B);
static_assert(offsetof(TbtInfoHob, TbtOption1002) == 0x5C);
static_assert(offsetof(TbtInfoHob, TbtOptionFFF) == 0x5D);
static_assert(offsetof(TbtInfoHob, TbtOption1000) == 0x5E);
static_assert(offsetof(TbtInfoHob, TbtOption100E) == 0x5F);
static_assert(offsetof(TbtInfoHob, TbtOptionFFA) == 0x60);
static_assert(offsetof(TbtInfoHob, TbtOptionFFB) == 0x61);
static_assert(offsetof(TbtInfoHob, TbtOption1005) == 0x62);
static_assert(offsetof(TbtInfoHob, TbtOption1011) == 0x63);
static_assert(offsetof(TbtInfoHob, TbtOption1013) == 0x65);
static_assert(offsetof(TbtInfoHob, TbtOptionFF7) == 0x67);
static_assert(offsetof(TbtInfoHob, TbtOption1015) == 0x68);
