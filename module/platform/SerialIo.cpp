#include "module/platform/SerialIo.h"

#include "pi/BitField.h"
#include "pi/HardwareAccess.h"
#include "regs/I2c.h"
#include "regs/Pch.h"

namespace {

constexpr BitField kPinPort{3, 5};
constexpr BitField kPinBit{0, 3};

UINT32 Rd(UINT32 base, UINT32 reg) { return MmioRead32(base + reg); }
void Wr(UINT32 base, UINT32 reg, UINT32 value) { MmioWrite32(base + reg, value); }

// The deadline counts as passed once the TSC is strictly beyond it.
bool Expired(UINT64 deadline) { return AsmReadTsc() > deadline; }

// Clears the enable bit and waits for the controller to report itself disabled. A controller
// that never does is given up on after as long as a whole transfer may take; the next transfer
// starts by clearing the enable bit again.
void DisableController(UINT32 base) {
  Wr(base, regs::kIcEnable, Rd(base, regs::kIcEnable) & ~regs::kIcEnableBit);
  const UINT64 deadline = AsmReadTsc() + kI2cTransferTimeoutTicks;
  while ((Rd(base, regs::kIcEnableStatus) & regs::kIcEnableStatusEn) != 0) {
    if (Expired(deadline)) return;
  }
}

}  // namespace

UINT32 GetSerialIoMmioBase(UINT32 controller) {
  if (controller >= kSerialIoControllerCount) return 0;
  const SerialIoDevFn& devfn = SerialIoDevFnTable[controller];
  const UINT32 config = regs::PciCfgAddress(0, devfn.Device, devfn.Function, 0);
  if (MmioRead16(config + regs::kPciVendorId) == regs::kSerialIoVendorId) {
    return MmioRead32(config + regs::kSerialIoBar0) & regs::kSerialIoBar0Mask;
  }
  return SerialIoFixedBarTable[controller].Bar0;
}

EFI_STATUS I2cTransfer(UINT32 base, UINT8 address, const UINT8* write_buffer, UINT8 write_count,
                       UINT8 read_count, UINT8* read_buffer) {
  if (write_buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (read_count != 0 && read_buffer == nullptr) return EFI_INVALID_PARAMETER;

  const UINT32 con = Rd(base, regs::kIcCon);
  if (con == 0xFFFFFFFF || con == 0) return EFI_DEVICE_ERROR;  // nothing answers at the base

  Wr(base, regs::kIcEnable, 0);
  (void)Rd(base, regs::kIcClrIntr);
  (void)Rd(base, regs::kIcClrTxAbrt);
  Wr(base, regs::kIcSdaHold, regs::kIcSdaHoldValue);
  Wr(base, regs::kIcFsSclHcnt, regs::kIcFsSclHcntValue);
  Wr(base, regs::kIcFsSclLcnt, regs::kIcFsSclLcntValue);
  Wr(base, regs::kIcTar, address);
  Wr(base, regs::kIcCon, regs::kIcConMaster);
  Wr(base, regs::kIcEnable, regs::kIcEnableBit);

  const UINT64 deadline = AsmReadTsc() + kI2cTransferTimeoutTicks;
  while ((Rd(base, regs::kIcEnableStatus) & regs::kIcEnableStatusEn) == 0) {
    if (Expired(deadline)) return EFI_TIMEOUT;
  }

  UINT32 written = 0;
  UINT32 read_commands_left = read_count;
  UINT32 pending_reads = read_count;
  UINT32 received = 0;
  for (;;) {
    if ((Rd(base, regs::kIcIntrStat) & regs::kIcIntrTxAbrt) != 0) {
      (void)Rd(base, regs::kIcClrTxAbrt);
      DisableController(base);
      return EFI_DEVICE_ERROR;
    }
    if ((Rd(base, regs::kIcStatus) & regs::kIcStatusTfnf) != 0) {
      const UINT32 write_left = write_count - written;
      if (write_left > 1) {
        Wr(base, regs::kIcDataCmd, write_buffer[written++]);
      } else if (write_left == 1) {
        // The stop goes with the last byte only when nothing is to be read after it.
        const UINT32 stop = read_commands_left == 0 ? regs::kIcDataCmdStop : 0;
        Wr(base, regs::kIcDataCmd, write_buffer[written++] | stop);
      } else if (read_commands_left > 1) {
        Wr(base, regs::kIcDataCmd, regs::kIcDataCmdRead);
        --read_commands_left;
      } else if (read_commands_left == 1) {
        Wr(base, regs::kIcDataCmd, regs::kIcDataCmdRead | regs::kIcDataCmdStop);
        read_commands_left = 0;
      }
    }
    if (pending_reads != 0 && (Rd(base, regs::kIcStatus) & regs::kIcStatusRfne) != 0) {
      read_buffer[received++] =
          static_cast<UINT8>(Rd(base, regs::kIcDataCmd) & regs::kIcDataCmdDataMask);
      --pending_reads;
    }
    if (written == write_count && pending_reads == 0 &&
        (Rd(base, regs::kIcStatus) & regs::kIcStatusActivity) == 0) {
      DisableController(base);
      return EFI_SUCCESS;
    }
    if (Expired(deadline)) {
      DisableController(base);
      return EFI_TIMEOUT;
    }
  }
}

void I2cWriteRegister(UINT32 base, UINT8 index, UINT8 reg, UINT8 value) {
  const UINT8 bytes[2] = {reg, value};
  (void)I2cTransfer(base, static_cast<UINT8>(kExpanderBaseAddress + index), bytes, 2, 0, nullptr);
}

UINT8 ExpanderPinAccess(UINT8 pin, UINT8 controller, UINT8 index, UINT8 value, UINT8 op) {
  if (op > ExpanderOpPolarity) return 0;
  // Pins and controllers outside the tables reach no register at all.
  if (pin >= kExpanderPinCount || controller >= kSerialIoControllerCount) return 0;
  UINT8 reg = ExpanderRegisterBanks[op][kPinPort.Get(pin)];
  const UINT8 bit = kPinBit.Get(pin);

  UINT8 current = 0;
  // A failed read leaves 0: an input then reads 0, and a set is computed from 0.
  (void)I2cTransfer(GetSerialIoMmioBase(controller),
                    static_cast<UINT8>(kExpanderBaseAddress + index), &reg, 1, 1, &current);
  if (op == ExpanderOpInput) return static_cast<UINT8>((current >> bit) & 1);

  const UINT8 updated = static_cast<UINT8>((current & ~(1u << bit)) | (value << bit));
  if (updated == current) return 0;
  I2cWriteRegister(GetSerialIoMmioBase(controller), index, reg, updated);
  return 0;
}

void ExpanderSetOutput(UINT8 pin, UINT8 index, UINT8 value) {
  (void)ExpanderPinAccess(pin, kExpanderSerialIoController, index, value, ExpanderOpOutput);
}
