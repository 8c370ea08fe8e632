// What the board hooks publish and read: the CPU information HOB, the input HOBs that earlier
// modules leave, BoardDataPpi, the MSRs read, and the power-limit tables.
#pragma once
#include <stddef.h>

#include "module/board/BoardRecords.h"
#include "pi/BitField.h"
#include "pi/Hob.h"
#include "pi/PeiServices.h"
#include "pi/PiTypes.h"
#include "regs/Msr.h"
#include "regs/PlatformNames.h"

struct CpuPolicyPpi;

using regs::BoardDataGuid;
using regs::BoardDataPpiGuid;
using regs::CpuConfigInputHobGuid;
using regs::CpuInfoHobGuid;
using regs::SinitConfigInputHobGuid;

using regs::kBoardDataItemCpuOption;
inline constexpr UINT32 kBoardDataQueryOffset = 0xE14;  // Setup byte: ask the board data PPI

inline constexpr BitField kCpuidAesNi{25, 1};  // CPUID leaf 1 ECX bit 25

inline constexpr UINT8 kCpuInfoHobRevision = 1;
inline constexpr UINT8 kCpuOptionBBoardValue = 0x55;
inline constexpr UINT8 kPmByteOptionBBoardValue = 0xB4;
inline constexpr UINT32 kCpuConfigInputInvalid = 0xFFFF;  // read as "no value", like 0

inline constexpr UINT32 kPowerLimitTableEnd = 3;
inline constexpr UINT32 kPowerLimitRowCount = 5;        // four rows and the end row
inline constexpr UINT32 kMilliwattsPerPowerUnit = 125;  // policy power values are in 1/8 W

extern const PowerLimitRow PowerLimitTable[kPowerLimitRowCount];
extern const CustomPowerLevelValues CustomPowerLevelDefaults;

// Copies the first row of Type 1 and Selector 0 into PowerLimitConfig and PowerFeatureFlags.
// EFI_LOAD_ERROR when no row matches, EFI_INVALID_PARAMETER when the policy lacks those records;
// nothing is written then.
EFI_STATUS ApplyPowerLimitRow(CpuPolicyPpi* policy);
// Puts the board's first custom power level into CustomPowerLevelConfig. EFI_SUCCESS, or
// EFI_INVALID_PARAMETER (nothing written) when the policy lacks that record.
EFI_STATUS ApplyCustomPowerLevelDefaults(CpuPolicyPpi* policy);
