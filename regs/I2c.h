// Serial-I/O I2C controller registers (DesignWare register set) and the I/O expander's
// register numbers.
#pragma once
#include "pi/PiTypes.h"

namespace regs {

inline constexpr UINT16 kSerialIoVendorId = 0x8086;  // vendor id of a present function
inline constexpr UINT32 kSerialIoBar0 = 0x10;
inline constexpr UINT32 kSerialIoBar0Mask = 0xFFFFF000;

inline constexpr UINT32 kIcCon = 0x00;
inline constexpr UINT32 kIcTar = 0x04;
inline constexpr UINT32 kIcDataCmd = 0x10;
inline constexpr UINT32 kIcFsSclHcnt = 0x1C;
inline constexpr UINT32 kIcFsSclLcnt = 0x20;
inline constexpr UINT32 kIcIntrStat = 0x2C;
inline constexpr UINT32 kIcIntrMask = 0x30;
inline constexpr UINT32 kIcRawIntrStat = 0x34;
inline constexpr UINT32 kIcRxTl = 0x38;
inline constexpr UINT32 kIcTxTl = 0x3C;
inline constexpr UINT32 kIcClrIntr = 0x40;
inline constexpr UINT32 kIcClrTxAbrt = 0x54;
inline constexpr UINT32 kIcEnable = 0x6C;
inline constexpr UINT32 kIcStatus = 0x70;
inline constexpr UINT32 kIcTxflr = 0x74;
inline constexpr UINT32 kIcRxflr = 0x78;
inline constexpr UINT32 kIcSdaHold = 0x7C;
inline constexpr UINT32 kIcTxAbrtSource = 0x80;
inline constexpr UINT32 kIcEnableStatus = 0x9C;
inline constexpr UINT32 kIcRegisterSpace = 0x100;

// IC_CON: master mode, fast speed, restart enable, slave disabled.
inline constexpr UINT32 kIcConMasterMode = 1u << 0;
inline constexpr UINT32 kIcConSpeedFast = 2u << 1;
inline constexpr UINT32 kIcConRestartEnable = 1u << 5;
inline constexpr UINT32 kIcConSlaveDisable = 1u << 6;
inline constexpr UINT32 kIcConMaster =
    kIcConMasterMode | kIcConSpeedFast | kIcConRestartEnable | kIcConSlaveDisable;
static_assert(kIcConMaster == 0x65);

// IC_DATA_CMD command bits.
inline constexpr UINT32 kIcDataCmdRead = 1u << 8;
inline constexpr UINT32 kIcDataCmdStop = 1u << 9;
inline constexpr UINT32 kIcDataCmdDataMask = 0xFF;

inline constexpr UINT32 kIcIntrTxAbrt = 1u << 6;
inline constexpr UINT32 kIcEnableBit = 1u << 0;
inline constexpr UINT32 kIcEnableStatusEn = 1u << 0;
inline constexpr UINT32 kIcStatusActivity = 1u << 0;
inline constexpr UINT32 kIcStatusTfnf = 1u << 1;  // transmit FIFO not full
inline constexpr UINT32 kIcStatusTfe = 1u << 2;   // transmit FIFO empty
inline constexpr UINT32 kIcStatusRfne = 1u << 3;  // receive FIFO not empty
inline constexpr UINT32 kIcStatusRff = 1u << 4;   // receive FIFO full

// Timing the master programs.
inline constexpr UINT32 kIcSdaHoldValue = 0x001C001C;
inline constexpr UINT32 kIcFsSclHcntValue = 0x80;
inline constexpr UINT32 kIcFsSclLcntValue = 0xA0;

// 24-pin I/O expander: port registers for pins 0-7, 8-15, 16-23.
inline constexpr UINT8 kExpanderInputPort0 = 0x00;
inline constexpr UINT8 kExpanderOutputPort0 = 0x04;
inline constexpr UINT8 kExpanderPolarityPort0 = 0x08;
inline constexpr UINT8 kExpanderConfigPort0 = 0x0C;

}  // namespace regs
