#include "module/thunderbolt/TbtEndOfPei.h"

#include "module/core/ModuleState.h"
#include "module/core/Services.h"
#include "module/core/SetupVariables.h"
#include "module/platform/PchInfo.h"
#include "module/thunderbolt/TbtController.h"
#include "module/thunderbolt/TbtInfo.h"
#include "pi/HardwareAccess.h"
#include "regs/Thunderbolt.h"

namespace {

constexpr UINT8 kHrStatusCommandThreshold = 3;
constexpr UINT32 kMicrosecondsPerMs = 1000;

// The bus-0 root port in front of the controller, when the Setup number names one.
struct RootPort {
  bool valid;
  UINT32 device;
  UINT32 function;

  UINT32 Address(UINT32 offset) const { return regs::PciCfgAddress(0, device, function, offset); }
};

RootPort FindRootPort(UINT8 tbt_root_port) {
  RootPort port = {};
  port.valid = TbtFindRootPort(tbt_root_port, &port.device, &port.function);
  return port;
}

// A bus window: the bus-number register saved, `window` written, the work done, the saved
// value written back.
template <typename Work>
void InBusWindow(const RootPort& port, UINT32 window, Work work) {
  const UINT32 numbers = port.Address(regs::kPciBridgeBusNumbers);
  const UINT32 saved = MmioRead32(numbers);
  MmioWrite32(numbers, window);
  work();
  MmioWrite32(numbers, saved);
}

void ForcePowerAndWait(const TbtInfoHob* hob, UINT16 delay_ms) {
  TbtSetForcePower(hob->ForcePowerAccessType, hob->ForcePowerExpander, hob->ForcePowerPad,
                   hob->ForcePowerActiveValue);
  if (delay_ms != 0) MicroSecondDelay(static_cast<UINT32>(delay_ms) * kMicrosecondsPerMs);
}

}  // namespace

// A TbtRootPort that names no root port skips every step that reaches the port: the bus
// windows with all they hold (commands, power cycle, resume wait) and Bridge Control; forcing
// power, its waits and the PMC bits still happen. Without the HOB (CreateHob failed) there is no
// wiring: the power-on command, the 0x1218 command (its choice reads the HOB's mode), the late
// force power and the power cycle are skipped whole; the rest runs.
EFI_STATUS TbtEndOfPei() {
  const TbtSetupOptions options = ReadTbtSetupOptions();
  if (options.TbtMode == kTbtModeSkipped) return EFI_SUCCESS;
  (void)CreateTbtInfoHob();
  const TbtInfoHob* hob = mTbtInfoHob;

  TbtHrStatus hr_status = {};
  if (ReadSetupVariable(kTbtHRStatusVarName, &TbtStatusVariableGuid, sizeof(hr_status),
                        &hr_status) != EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  const bool hr_status_high = hr_status.HrStatusCode >= kHrStatusCommandThreshold;

  // Power-on command.
  if (options.TbtPowerOnCommand != 0 && hob != nullptr) {
    ForcePowerAndWait(hob, options.TbtForcePowerDelay);
    const RootPort port = FindRootPort(options.TbtRootPort);
    if (port.valid) {
      InBusWindow(port, regs::kTbtBusWindow70,
                  [] { (void)TbtMailboxCommand(regs::kTbtCommandPowerOn); });
    }
  }

  // The 0x3F window; without a command it stays open.
  if (options.TbtOption120F != 0) {
    const RootPort port = FindRootPort(options.TbtRootPort);
    if (port.valid) {
      const UINT32 numbers = port.Address(regs::kPciBridgeBusNumbers);
      const UINT32 saved = MmioRead32(numbers);
      MmioWrite32(numbers, regs::kTbtBusWindow3F);
      if (hr_status_high) {
        (void)TbtMailboxCommand(regs::kTbtCommandPowerOn);
        MmioWrite32(numbers, saved);
      }
    }
  }

  if (options.TbtOption1218 != 0 && hob != nullptr) {
    const RootPort port = FindRootPort(options.TbtRootPort);
    if (port.valid) {
      const UINT8 command =
          hr_status_high && hob->TbtMode == 0 ? regs::kTbtCommandPowerOn : regs::kTbtCommand30;
      InBusWindow(port, regs::kTbtBusWindow3F, [command] { (void)TbtMailboxCommand(command); });
    }
  }

  // A PMC that does not answer gives no base; nothing is written then.
  if (options.TbtPwrmConfig == 1) {
    UINT32 base = 0;
    if (!EFI_ERROR(GetPwrmBase(&base))) {
      const UINT32 address = base + regs::kPwrmTbtConfig;
      MmioWrite32(address, regs::kPwrmTbtConfigBits.Set(MmioRead32(address), 0x3));
    }
  }

  if (options.TbtForcePower != 0 && hob != nullptr) {
    ForcePowerAndWait(hob, options.TbtForcePowerDelay);
  }

  // VGA Enable and VGA 16-bit Decode cleared; the remaining steps use this lookup.
  const RootPort port = FindRootPort(options.TbtRootPort);
  if (port.valid) {
    const UINT32 bridge_control = port.Address(regs::kPciBridgeControl);
    UINT16 value = MmioRead16(bridge_control);
    value = regs::kBridgeControlVgaEnable.Set(value, 0);
    value = regs::kBridgeControlVga16BitDecode.Set(value, 0);
    MmioWrite16(bridge_control, value);
  }

  if (options.TbtPowerCycle == 1 && hob != nullptr && port.valid) {
    InBusWindow(port, regs::kTbtBusWindow70, [] { TbtForcePowerCycle(); });
  }

  UINT32 boot_mode = 0;
  const EFI_PEI_SERVICES** services = PeiServices();
  if ((*services)->GetBootMode(services, &boot_mode) != EFI_SUCCESS) return EFI_SUCCESS;
  if ((boot_mode == BOOT_ON_S3_RESUME || boot_mode == BOOT_ON_S4_RESUME) &&
      TbtGetHrStatus(&hr_status) && port.valid) {
    InBusWindow(port, regs::kTbtBusWindow70, [] { TbtWaitForController(); });
  }
  return EFI_SUCCESS;
}
