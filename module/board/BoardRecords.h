// Records the board hooks exchange with other modules: the CpuInfoHob they publish,
// BoardDataPpi they call, and the board's power-limit rows.
#pragma once
#include <stddef.h>

#include "pi/Hob.h"
#include "pi/PeiServices.h"
#include "pi/PiTypes.h"
#include "regs/Msr.h"

#pragma pack(push, 1)
// The HOB's data: packed, so the two power limits sit at odd offsets.
struct CpuInfoHobData {
  UINT8 Revision;
  UINT8 PowerUnitScale;
  UINT8 TimeUnit;
  UINT16 PackagePowerLimit2;
  UINT16 PackagePowerLimit1;
  UINT8 PackagePowerLimit1Time;
  UINT8 TurboRatioLimit[regs::kTurboRatioLimitCount];
  UINT16 VrCurrentLimit;
  UINT8 Reserved16[6];  // not filled: always 0
  UINT8 AesNiSupport;
};

struct CpuInfoHob {
  EFI_HOB_GUID_TYPE Header;
  CpuInfoHobData Data;
};

// The second slot is the only one the board hooks call.
struct BoardDataPpi;
using BoardDataGetBoardData = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** services, UINT32 item,
                                                  const EFI_GUID* guid, UINTN* size, void* buffer);
struct BoardDataPpi {
  void* GetBoardInfo;  // first operation: never called by this module
  BoardDataGetBoardData GetBoardData;
};

// One row of the board's power-limit table; milliwatt values.
struct PowerLimitRow {
  UINT32 Type;  // 1 or 2; kPowerLimitTableEnd ends the table
  UINT8 Selector;
  UINT32 Value05;
  UINT32 Value09;
  UINT32 Value0D;
  UINT32 Value11;
  UINT32 Value15;
  UINT32 Value19;
  UINT16 Value1D;  // not read here
  UINT32 Value1F;
  UINT32 Value23;
  UINT8 Field27;
  UINT8 Field28;
};

struct CustomPowerLevelValues {
  UINT32 LevelFlags;
  UINT16 LevelPowerA;  // milliwatts
  UINT16 LevelPowerB;  // milliwatts
};
#pragma pack(pop)

static_assert(sizeof(CpuInfoHobData) == 23);
static_assert(offsetof(CpuInfoHobData, Revision) == 0);
static_assert(offsetof(CpuInfoHobData, PowerUnitScale) == 1);
static_assert(offsetof(CpuInfoHobData, TimeUnit) == 2);
static_assert(offsetof(CpuInfoHobData, PackagePowerLimit2) == 3);
static_assert(offsetof(CpuInfoHobData, PackagePowerLimit1) == 5);
static_assert(offsetof(CpuInfoHobData, PackagePowerLimit1Time) == 7);
static_assert(offsetof(CpuInfoHobData, TurboRatioLimit) == 8);
static_assert(offsetof(CpuInfoHobData, VrCurrentLimit) == 14);
static_assert(offsetof(CpuInfoHobData, Reserved16) == 16);
static_assert(offsetof(CpuInfoHobData, AesNiSupport) == 22);
static_assert(sizeof(CpuInfoHob) == 0x2F);
static_assert(offsetof(CpuInfoHob, Data) == 24);
static_assert(sizeof(BoardDataPpi) == 8);
static_assert(offsetof(BoardDataPpi, GetBoardData) == 4);
static_assert(sizeof(PowerLimitRow) == 0x29);
static_assert(offsetof(PowerLimitRow, Selector) == 0x04);
static_assert(offsetof(PowerLimitRow, Value05) == 0x05);
static_assert(offsetof(PowerLimitRow, Value09) == 0x09);
static_assert(offsetof(PowerLimitRow, Value0D) == 0x0D);
static_assert(offsetof(PowerLimitRow, Value11) == 0x11);
static_assert(offsetof(PowerLimitRow, Value15) == 0x15);
static_assert(offsetof(PowerLimitRow, Value19) == 0x19);
static_assert(offsetof(PowerLimitRow, Value1D) == 0x1D);
static_assert(offsetof(PowerLimitRow, Value1F) == 0x1F);
static_assert(offsetof(PowerLimitRow, Value23) == 0x23);
static_assert(offsetof(PowerLimitRow, Field27) == 0x27);
static_assert(offsetof(PowerLimitRow, Field28) == 0x28);
