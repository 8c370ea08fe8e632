/*
 * Builds the info block from which Thunderbolt code learns the wiring, the event routing and the
 * Setup choices, and separately hands out a smaller set of options as a plain struct.
 * CreateTbtInfoHob reads Setup first, then allocates and zeroes the HOB and fills it in an order
 * that matters: the event pad comes before the GPE lookup, and the GPE picks the method name,
 * status port and bit. TbtFindRootPort is the shared check that turns a Setup port number into a
 * PCI location. The HOB stays reachable through mTbtInfoHob, which is null when creation failed.
 */
#include "module/thunderbolt/TbtInfo.h"

#include "module/core/ModuleState.h"
#include "module/core/Services.h"
#include "module/core/SetupVariables.h"
#include "module/platform/Gpio.h"
#include "module/platform/PchInfo.h"
#include "module/platform/PcieRootPort.h"
#include "pi/BaseMem.h"
#include "regs/Thunderbolt.h"

namespace {

constexpr UINT8 kInfoRevision = 1;
constexpr UINT32 kSeriesBitMaskLp = 0x00001FFF;
constexpr UINT32 kSeriesBitMaskOther = 0x001FFFFF;
constexpr UINT8 kInfoField1D = 0x0F;
constexpr UINT8 kInfoField46 = 1;
constexpr UINT8 kForcePowerActiveValue = 1;
constexpr UINT32 kMaxPciFunction = 7;

void SetMethodName(TbtInfoHob* hob, UINT8 a, UINT8 b, UINT8 c, UINT8 d) {
  hob->AcpiEventMethod[0] = a;
  hob->AcpiEventMethod[1] = b;
  hob->AcpiEventMethod[2] = c;
  hob->AcpiEventMethod[3] = d;
}

}  // namespace

// 0xB gives 'B'. Values above 15 give 0, which the calls below avoid by masking to four bits.
UINT8 NibbleToHexDigit(UINT8 value) {
  if (value <= 9) return static_cast<UINT8>('0' + value);
  if (value <= 15) return static_cast<UINT8>('A' + value - 10);
  return 0;
}

TbtSetupOptions ReadTbtSetupOptions() {
  TbtSetupOptions options = {};
  // Set before the read so that an unreadable Setup still gives a default delay; a readable one
  // replaces it, even with 0.
  options.TbtForcePowerDelay = kTbtDefaultForcePowerDelayMs;
  SetupImage setup;
  if (ReadSetupVariable(kSetupName, &SetupVariableGuid, sizeof(setup), &setup) != EFI_SUCCESS) {
    return options;
  }
  const UINT8* image = setup.Bytes;
  options.TbtRootPort = ImageU8(image, kSetupTbtRootPort);
  options.TbtMode = ImageU8(image, kSetupTbtMode);
  options.TbtForcePower = ImageU8(image, kSetupTbtForcePower);
  options.TbtForcePowerDelay = ImageU16(image, kSetupTbtForcePowerDelay);
  options.TbtPwrmConfig = ImageU8(image, kSetupTbtPwrmConfig);
  // The gate option overrides the command option, so the command reads as 0 while the gate is off,
  // whatever its own byte holds.
  options.TbtPowerOnCommand = ImageU8(image, kSetupTbtPowerOnCommandGate) == kTbtGateOff
                                  ? 0
                                  : ImageU8(image, kSetupTbtPowerOnCommand);
  options.TbtPowerCycle = ImageU8(image, kSetupTbtPowerCycle);
  options.TbtOption120F = ImageU8(image, kSetupTbtOption120F);
  options.TbtOption1218 = ImageU8(image, kSetupTbtOption1218);
  return options;
}

bool TbtFindRootPort(UINT8 tbt_root_port, UINT32* device, UINT32* function) {
  *device = kTbtNoRootPort;
  *function = kTbtNoRootPort;
  // Port numbers start at 1. Without this return the subtraction below would wrap 0 to 0xFFFFFFFF.
  if (tbt_root_port == 0) return false;
  const UINT32 index = tbt_root_port - 1u;
  // Indexes below kCpuRootPortFirstIndex are PCH ports, limited by the number this PCH has; from
  // there on come processor ports, whose offset must fit a PCI function number, 0 to 7.
  if (index < kCpuRootPortFirstIndex) {
    if (index >= GetPchRootPortCount()) return false;
  } else if (index - kCpuRootPortFirstIndex > kMaxPciFunction) {
    return false;
  }
  (void)GetRootPortDevFn(index, device, function);
  // The mapping reports no status the caller can trust for every index; a location outside the
  // PCI device and function ranges is taken as no port at all.
  return IsPciDevFnValid(*device, *function);
}

// Returns EFI_SUCCESS even when no HOB was made, so callers must test mTbtInfoHob. Each call asks
// for a new HOB and moves the pointer to it.
EFI_STATUS CreateTbtInfoHob() {
  const PchSeries series = GetPchSeries();
  // An unreadable Setup leaves the image zeroed, so the Setup-derived fields are then 0.
  SetupImage setup;
  const bool setup_valid =
      !EFI_ERROR(ReadSetupVariable(kSetupName, &SetupVariableGuid, sizeof(setup), &setup));
  const UINT8* image = setup.Bytes;

  const EFI_PEI_SERVICES** services = PeiServices();
  const EFI_STATUS created =
      (*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(TbtInfoHob),
                             reinterpret_cast<void**>(&mTbtInfoHob));
  if (EFI_ERROR(created) || mTbtInfoHob == nullptr) {
    // No HOB: the pointer must not name one, so nothing is written or read through it.
    mTbtInfoHob = nullptr;
    return EFI_SUCCESS;
  }
  TbtInfoHob* hob = mTbtInfoHob;
  // Bytes the layout leaves unwritten are zero, whatever CreateHob left in them.
  ZeroMem(reinterpret_cast<UINT8*>(hob) + sizeof(EFI_HOB_GENERIC_HEADER),
          sizeof(TbtInfoHob) - sizeof(EFI_HOB_GENERIC_HEADER));

  const UINT32 group = GetTbtGpioGroupId();
  hob->Header.Name = TbtInfoHobGuid;
  hob->InfoRevision = kInfoRevision;
  hob->InfoField1E = 0;
  hob->ForcePowerAccessType = kTbtAccessGpio;
  // The group goes in the upper half and the pad number in the lower: group 0x0102 with pad 5
  // would be 0x01020005.
  hob->ForcePowerPad = (group << 16) | kTbtForcePowerPadNumber;
  hob->ForcePowerActiveValue = kForcePowerActiveValue;
  hob->EventAccessType = kTbtAccessGpio;
  hob->EventPad = (group << 16) | kTbtEventPadNumber;
  hob->InfoField39 = 0;
  hob->InfoField46 = kInfoField46;

  // A pad whose GPE cannot be determined (a PCH that is not recognised) is named as the shared
  // GPE, whose status lies in the GPIO community and in GPE0 bit 111.
  UINT32 gpe = SharedGpeNumber;
  if (EFI_ERROR(GpioGetPadGpe(hob->EventPad, &gpe))) gpe = SharedGpeNumber;
  hob->GpeNumber = gpe;
  if (gpe == SharedGpeNumber) {
    SetMethodName(hob, 'X', 'T', 'B', 'T');
    hob->GpeStatusPort = regs::kGpe0SharedStatusPort;
    hob->GpeStatusBit = regs::kGpe0SharedStatusBit;
  } else {
    // GPE 0x2B becomes _E2B, the ACPI name form for an edge-triggered event's handler; its status
    // is bit 3 of the byte at kGpe0StatusPort + 5.
    SetMethodName(hob, '_', 'E', NibbleToHexDigit(static_cast<UINT8>((gpe >> 4) & 0xF)),
                  NibbleToHexDigit(static_cast<UINT8>(gpe & 0xF)));
    hob->GpeStatusPort = static_cast<UINT16>(regs::kGpe0StatusPort + (gpe >> 3));
    hob->GpeStatusBit = static_cast<UINT8>(gpe & 7);
  }
  // With the mode 0 or unreadable the name chosen from the GPE is replaced, but the GPE number,
  // port and bit set above stay as they are.
  if (!setup_valid || ImageU8(image, kSetupTbtMode) == 0) SetMethodName(hob, 'X', 'T', 'B', 'T');

  hob->SeriesBitMask = series == PchSeriesLp ? kSeriesBitMaskLp : kSeriesBitMaskOther;
  hob->InfoField1D = kInfoField1D;
  hob->TbtMode = ImageU8(image, kSetupTbtMode);
  hob->TbtRootPort = ImageU8(image, kSetupTbtRootPort);

  // A number that names no root port gets 0xFF for device, function and index; a processor
  // port (device 1), which has no PCH index, gets index 0xFF.
  UINT32 device = kTbtNoRootPort;
  UINT32 function = kTbtNoRootPort;
  UINT32 index = kTbtNoRootPort;
  if (TbtFindRootPort(hob->TbtRootPort, &device, &function)) {
    if (EFI_ERROR(GetPchRootPortIndex(device, function, &index))) index = kTbtNoRootPort;
  } else {
    device = kTbtNoRootPort;
    function = kTbtNoRootPort;
  }
  hob->RootPortBus = 0;
  hob->RootPortDevice = static_cast<UINT8>(device);
  hob->RootPortFunction = static_cast<UINT8>(function);
  hob->RootPortIndex = static_cast<UINT8>(index);

  hob->TbtOptionFF5 = ImageU8(image, kSetupTbtOptionFF5);
  hob->TbtPwrmConfig = ImageU8(image, kSetupTbtPwrmConfig);
  // The raw option byte: the gate that ReadTbtSetupOptions applies is not applied here, so the two
  // can differ.
  hob->TbtPowerOnCommand = ImageU8(image, kSetupTbtPowerOnCommand);
  hob->TbtOptionFF0 = ImageU8(image, kSetupTbtOptionFF0);
  hob->TbtOptionFF1 = ImageU8(image, kSetupTbtOptionFF1);
  hob->ForcePowerGroup = static_cast<UINT16>(group);
  hob->ForcePowerPadNumber = kTbtForcePowerPadNumber;
  hob->EventGroup = static_cast<UINT16>(group);
  hob->EventPadNumber = kTbtEventPadNumber;
  // Stored inverted: an option of 1 gives 0, and other values give 1, including the 0 of an
  // unreadable Setup.
  hob->TbtOptionFE4 = ImageU8(image, kSetupTbtOptionFE4) != 1 ? 1 : 0;
  hob->TbtOption1002 = ImageU8(image, kSetupTbtOption1002);
  hob->TbtOptionFFF = ImageU8(image, kSetupTbtOptionFFF);
  hob->TbtOption1000 = ImageU8(image, kSetupTbtOption1000);
  hob->TbtOption100E = ImageU8(image, kSetupTbtOption100E);
  hob->TbtOptionFFA = ImageU8(image, kSetupTbtOptionFFA);
  hob->TbtOptionFFB = ImageU8(image, kSetupTbtOptionFFB);
  hob->TbtOption1005 = ImageU8(image, kSetupTbtOption1005);
  hob->TbtOption1011 = ImageU16(image, kSetupTbtOption1011);
  hob->TbtOption1013 = ImageU16(image, kSetupTbtOption1013);
  hob->TbtOptionFF7 = ImageU8(image, kSetupTbtOptionFF7);
  hob->TbtOption1015 = ImageU8(image, kSetupTbtOption1015);
  return EFI_SUCCESS;
}
