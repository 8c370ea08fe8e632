// The records of the CPU policy PPI: the PPI an earlier module installs and the records this
// module hangs from it, with the bit fields of their flag members.
//
// Every record is exchanged with the silicon code that consumes the PPI: offsets, widths and the
// 32- or 64-bit size of each pointer field are part of the format. Bytes no field names stay 0.
// Flag members are BitField descriptors named after their lowest bit (`Bit13` occupies the
// member's bits starting at 13); bits no member names stay 0.
#pragma once
#include <stddef.h>

#include "pi/BitField.h"
#include "pi/PiTypes.h"

#pragma pack(push, 1)

// CreateCpuPolicy allocates this only after CpuConfig is attached to the PPI, so a failed
// allocation leaves a reachable CpuConfig without it. FrequencyConfigOf then returns null, and
// callers must check for that.
struct CpuFrequencyConfig {
  UINT8 Reserved00[0x20];
  // Comes from GetMaxCoreFrequency. On its flex-ratio path, ratio 35 with 2 bins gives (35 + 2) *
  // 100 = 3700, while 7 bins give a fixed 8300. Sixteen bits hold ratios up to 655.
  UINT16 MaxCoreFrequency;  // a core ratio multiplied by 100
  UINT8 FrequencyOption;
  UINT8 Reserved23;
};
static_assert(sizeof(CpuFrequencyConfig) == 36);
static_assert(offsetof(CpuFrequencyConfig, MaxCoreFrequency) == 0x20);
static_assert(offsetof(CpuFrequencyConfig, FrequencyOption) == 0x22);

// The pointer fields are eight bytes wide although this module's own pointers are four.
// PointerField widens an address for storing; FromPointerField narrows it again and gives null for
// 0 or a nonzero high half.
struct CpuConfig {
  UINT32 CpuConfigFlags;
  UINT8 CpuOptionA;
  UINT8 CpuOptionB;
  UINT8 CpuOptionC;
  UINT8 Reserved07;
  UINT64 CpuOptionQword;
  UINT64 EcAccessFunction;  // 64-bit pointer field: address in the low half
  UINT64 FrequencyConfig;   // 64-bit pointer to CpuFrequencyConfig
};
static_assert(sizeof(CpuConfig) == 32);
static_assert(offsetof(CpuConfig, CpuConfigFlags) == 0x00);
static_assert(offsetof(CpuConfig, CpuOptionA) == 0x04);
static_assert(offsetof(CpuConfig, CpuOptionB) == 0x05);
static_assert(offsetof(CpuConfig, CpuOptionC) == 0x06);
static_assert(offsetof(CpuConfig, CpuOptionQword) == 0x08);
static_assert(offsetof(CpuConfig, EcAccessFunction) == 0x10);
static_assert(offsetof(CpuConfig, FrequencyConfig) == 0x18);

namespace CpuConfigFlagsBits {
// The default word sets thirteen of these fields to 1, giving 0x3000A5FD; signature 0x506E0 adds
// Bit20 = 1, giving 0x3010A5FD. Moving one of them changes that word, and the asserts in
// CpuPolicy.cpp then stop the build.
inline constexpr BitField Bit0{0, 1};
inline constexpr BitField Bit1{1, 1};
inline constexpr BitField Bit2{2, 1};
inline constexpr BitField Bit3{3, 1};
inline constexpr BitField Bit4{4, 1};
inline constexpr BitField Bit5{5, 1};
inline constexpr BitField Bit6{6, 1};
inline constexpr BitField Bit7{7, 1};
inline constexpr BitField Bit8{8, 1};
inline constexpr BitField Bit9{9, 1};
inline constexpr BitField Bit10{10, 1};
inline constexpr BitField Bit11{11, 2};
inline constexpr BitField Bit13{13, 2};
inline constexpr BitField Bit15{15, 2};
inline constexpr BitField Bit17{17, 3};
inline constexpr BitField Bit20{20, 2};
inline constexpr BitField Bit22{22, 1};
inline constexpr BitField Bit23{23, 1};
inline constexpr BitField Bit24{24, 1};
inline constexpr BitField Bit28{28, 1};
inline constexpr BitField Bit29{29, 1};
}  // namespace CpuConfigFlagsBits

// One u32 flag word.
struct PowerFeatureFlags {
  UINT32 Flags;
};
static_assert(sizeof(PowerFeatureFlags) == 4);

namespace PowerFeatureFlagsBits {
// By default Bit3 and Bit8, both two bits wide, hold 3, which helps fill bits 0 to 9 (0x3FF).
// Bit12, Bit14 and Bit18 add 0x1000, 0x4000 and 0x40000, making 0x000453FF.
inline constexpr BitField Bit0{0, 1};
inline constexpr BitField Bit1{1, 1};
inline constexpr BitField Bit2{2, 1};
inline constexpr BitField Bit3{3, 2};
inline constexpr BitField Bit5{5, 1};
inline constexpr BitField Bit6{6, 1};
inline constexpr BitField Bit7{7, 1};
inline constexpr BitField Bit8{8, 2};
inline constexpr BitField Bit10{10, 1};
inline constexpr BitField Bit11{11, 1};
inline constexpr BitField Bit12{12, 1};
inline constexpr BitField Bit13{13, 1};
inline constexpr BitField Bit14{14, 2};
inline constexpr BitField Bit16{16, 1};
inline constexpr BitField Bit17{17, 1};
inline constexpr BitField Bit18{18, 1};
}  // namespace PowerFeatureFlagsBits

// CreateCpuPolicy attaches this record zero-filled and writes nothing into it, so RatioCount
// starts at 0.
struct RatioListConfig {
  UINT16 FirstRatio;
  UINT8 RatioCount;
  UINT8 Reserved03;
  UINT32 CpuIdValue;
  UINT16 Ratios[40];
};
// The bound for an index into Ratios: 8 leading bytes and 40 * 2 make the 88 asserted below.
// RatioCount is a byte and could hold 255, so a writer has to keep it within this limit.
inline constexpr UINT32 kMaxRatioCount = 40;
static_assert(sizeof(RatioListConfig) == 88);
static_assert(offsetof(RatioListConfig, FirstRatio) == 0x00);
static_assert(offsetof(RatioListConfig, RatioCount) == 0x02);
static_assert(offsetof(RatioListConfig, CpuIdValue) == 0x04);
static_assert(offsetof(RatioListConfig, Ratios) == 0x08);

// The six power limits are in 1/8 W (milliwatt options divided by 125).
struct PowerLimitConfig {
  UINT32 PowerLimitFlags;
  // A 15000 mW option is stored as 15000 / 125 = 120, that is 15 W. The unit cannot express steps
  // below 125 mW, and 16 bits end just under 8192 W.
  UINT16 PowerLimit1;
  UINT16 PowerLimit2;
  UINT16 PowerLimit3;
  UINT16 PowerLimit4;
  UINT16 PowerLimit5;
  UINT16 PowerLimit6;
  UINT32 PowerLimit1Param;
  UINT32 PowerLimit3Param;
};
static_assert(sizeof(PowerLimitConfig) == 24);
static_assert(offsetof(PowerLimitConfig, PowerLimitFlags) == 0x00);
static_assert(offsetof(PowerLimitConfig, PowerLimit1) == 0x04);
static_assert(offsetof(PowerLimitConfig, PowerLimit2) == 0x06);
static_assert(offsetof(PowerLimitConfig, PowerLimit3) == 0x08);
static_assert(offsetof(PowerLimitConfig, PowerLimit4) == 0x0A);
static_assert(offsetof(PowerLimitConfig, PowerLimit5) == 0x0C);
static_assert(offsetof(PowerLimitConfig, PowerLimit6) == 0x0E);
static_assert(offsetof(PowerLimitConfig, PowerLimit1Param) == 0x10);
static_assert(offsetof(PowerLimitConfig, PowerLimit3Param) == 0x14);

namespace PowerLimitFlagsBits {
inline constexpr BitField Bit0{0, 1};
inline constexpr BitField Bit1{1, 1};
inline constexpr BitField Bit2{2, 1};
inline constexpr BitField Bit3{3, 1};
inline constexpr BitField Bit4{4, 1};
// Three 8-bit fields lie back to back from here, at bits 5 to 12, 13 to 20 and 21 to 28. None
// starts on a byte boundary, so they have to be reached through the whole 32-bit word.
inline constexpr BitField Bit5{5, 8};
inline constexpr BitField Bit13{13, 8};
inline constexpr BitField Bit21{21, 8};
}  // namespace PowerLimitFlagsBits

// One u32 flag word.
struct PowerControlFlags {
  UINT32 Flags;
};
static_assert(sizeof(PowerControlFlags) == 4);

namespace PowerControlFlagsBits {
inline constexpr BitField Bit0{0, 1};
inline constexpr BitField Bit1{1, 1};
inline constexpr BitField Bit2{2, 1};
}  // namespace PowerControlFlagsBits

struct CustomPowerLevel {
  UINT32 LevelFlags;
  UINT16 LevelPowerA;  // 1/8 W
  UINT16 LevelPowerB;  // 1/8 W
};
static_assert(sizeof(CustomPowerLevel) == 8);
static_assert(offsetof(CustomPowerLevel, LevelPowerA) == 4);
static_assert(offsetof(CustomPowerLevel, LevelPowerB) == 6);

namespace LevelFlagsBits {
inline constexpr BitField Bit0{0, 2};
// Bits 2 to 9, across the first byte boundary: 0x50 is stored as 0x50 << 2 = 0x140.
inline constexpr BitField Bit2{2, 8};
inline constexpr BitField Bit10{10, 8};
}  // namespace LevelFlagsBits

inline constexpr UINT32 kCustomPowerLevelCount = 3;

// Element i starts at 4 + 8 * i, so Levels[2] begins at 0x14 and ends with the record at 28 bytes.
// CreateCpuPolicy leaves the flags and the levels at 0.
struct CustomPowerLevelConfig {
  UINT32 CustomLevelFlags;
  CustomPowerLevel Levels[kCustomPowerLevelCount];
};
static_assert(sizeof(CustomPowerLevelConfig) == 28);
static_assert(offsetof(CustomPowerLevelConfig, CustomLevelFlags) == 0x00);
static_assert(offsetof(CustomPowerLevelConfig, Levels) == 0x04);

namespace CustomLevelFlagsBits {
inline constexpr BitField Bit0{0, 1};
inline constexpr BitField Bit1{1, 2};
inline constexpr BitField Bit3{3, 2};
}  // namespace CustomLevelFlagsBits

struct PowerOptionFlags {
  UINT32 PowerOptionWord;
  UINT8 Reserved04[12];
};
static_assert(sizeof(PowerOptionFlags) == 16);
static_assert(offsetof(PowerOptionFlags, PowerOptionWord) == 0x00);

namespace PowerOptionWordBits {
// Bits 0, 2, 5 and 6 are on by default: 0x01 + 0x04 + 0x20 + 0x40 = 0x65.
inline constexpr BitField Bit0{0, 1};
inline constexpr BitField Bit1{1, 1};
inline constexpr BitField Bit2{2, 1};
inline constexpr BitField Bit3{3, 1};
inline constexpr BitField Bit4{4, 1};
inline constexpr BitField Bit5{5, 1};
inline constexpr BitField Bit6{6, 1};
}  // namespace PowerOptionWordBits

// Allocated, hung from PowerMgmtConfig and left zero by this module.
struct PowerAuxConfig {
  UINT8 Bytes[104];
};
static_assert(sizeof(PowerAuxConfig) == 104);

// Voltage-regulator domains; element i of each Vr* array belongs to domain i.
inline constexpr UINT32 kVrDomainCount = 5;

// CreateCpuPolicy attaches this record to the PPI first and then stores seven sub-record addresses
// into it by offset, using the kPowerMgmtSubRecords table. That table keeps each offset in one
// byte, so a pointer field has to start below 0x100; AuxConfig, at 0xF8, still does.
struct PowerMgmtConfig {
  UINT32 PowerMgmtFlags;
  UINT8 Reserved04[4];
  UINT8 PmTurboRatio[4];
  UINT16 PmWordOption;
  UINT8 Reserved0E[2];
  // CreateCpuPolicy sets this to 10 only for SKU class 2, together with PmDwordOptionD = 5000 and
  // Bit17 of PowerMgmtFlags; for other classes it leaves all three at 0.
  UINT8 PmByteOptionA;
  UINT8 Reserved11;
  UINT8 PmByteOptionB;
  UINT8 PmByteOptionC;
  UINT8 PmByteOptionD;
  UINT8 Reserved15[3];
  // Filled by one CopyMem whose length is the size of this array, from a six-entry constant. A
  // longer array here would make that copy read past the constant.
  UINT16 PmWordTable[6];
  UINT32 PmDwordOptionA;
  UINT32 PmDwordOptionB;
  UINT32 PmDwordSetA[3];
  UINT32 PmDwordSetB[3];
  UINT32 PmDwordOptionC;
  UINT64 FeatureFlags;  // 64-bit pointers to the sub-records
  UINT64 RatioList;
  UINT64 PowerLimits;
  // Splits the run of pointers, so a slot cannot be found by counting from FeatureFlags:
  // ControlFlags is the fourth sub-record but lies at 0x68, not 0x60.
  UINT64 Reserved60;
  UINT64 ControlFlags;
  UINT64 CustomLevels;
  UINT64 OptionFlags;
  UINT16 VrDomainWordA[kVrDomainCount];
  // Taken from the first matching row of kVrLoadLineTable, whose four values go to domains 0, 1, 3
  // and 4. Signature 0x506E0, stepping 3, SKU class 1 and 4 cores give {0, 210, 0, 310, 310}.
  // Without a match CreateCpuPolicy leaves the array 0.
  UINT16 VrAcLoadLine[kVrDomainCount];
  // Filled from the same row as VrAcLoadLine, yet the two can differ: signature 0x406E0, stepping
  // 3, SKU class 2 gives domain 0 an AC value of 1790 and a DC value of 1400.
  UINT16 VrDcLoadLine[kVrDomainCount];
  UINT16 VrDomainWordB[kVrDomainCount];
  UINT16 VrDomainWordC[kVrDomainCount];
  UINT16 VrDomainWordD[kVrDomainCount];
  UINT8 VrDomainByteA[kVrDomainCount];
  UINT8 VrDomainByteB[kVrDomainCount];
  UINT8 VrDomainByteC[kVrDomainCount];
  UINT8 VrDomainByteD[kVrDomainCount];
  UINT16 VrDomainWordE[kVrDomainCount];
  UINT16 VrDomainWordF[kVrDomainCount];
  // CreateCpuPolicy stores 1 for all five domains, domain 2 included, although that one gets no
  // load line.
  UINT8 VrDomainEnable[kVrDomainCount];
  UINT8 VrDomainByteE[kVrDomainCount];
  UINT8 VrDomainByteF[kVrDomainCount];
  UINT8 VrDomainByteG[kVrDomainCount];
  UINT64 AuxConfig;
  UINT32 PmDwordOptionD;
};
static_assert(sizeof(PowerMgmtConfig) == 260);
static_assert(offsetof(PowerMgmtConfig, PowerMgmtFlags) == 0x00);
static_assert(offsetof(PowerMgmtConfig, PmTurboRatio) == 0x08);
static_assert(offsetof(PowerMgmtConfig, PmWordOption) == 0x0C);
static_assert(offsetof(PowerMgmtConfig, PmByteOptionA) == 0x10);
static_assert(offsetof(PowerMgmtConfig, PmByteOptionB) == 0x12);
static_assert(offsetof(PowerMgmtConfig, PmByteOptionC) == 0x13);
static_assert(offsetof(PowerMgmtConfig, PmByteOptionD) == 0x14);
static_assert(offsetof(PowerMgmtConfig, PmWordTable) == 0x18);
static_assert(offsetof(PowerMgmtConfig, PmDwordOptionA) == 0x24);
static_assert(offsetof(PowerMgmtConfig, PmDwordOptionB) == 0x28);
static_assert(offsetof(PowerMgmtConfig, PmDwordSetA) == 0x2C);
static_assert(offsetof(PowerMgmtConfig, PmDwordSetB) == 0x38);
static_assert(offsetof(PowerMgmtConfig, PmDwordOptionC) == 0x44);
static_assert(offsetof(PowerMgmtConfig, FeatureFlags) == 0x48);
static_assert(offsetof(PowerMgmtConfig, RatioList) == 0x50);
static_assert(offsetof(PowerMgmtConfig, PowerLimits) == 0x58);
static_assert(offsetof(PowerMgmtConfig, Reserved60) == 0x60);
static_assert(offsetof(PowerMgmtConfig, ControlFlags) == 0x68);
static_assert(offsetof(PowerMgmtConfig, CustomLevels) == 0x70);
static_assert(offsetof(PowerMgmtConfig, OptionFlags) == 0x78);
static_assert(offsetof(PowerMgmtConfig, VrDomainWordA) == 0x80);
static_assert(offsetof(PowerMgmtConfig, VrAcLoadLine) == 0x8A);
static_assert(offsetof(PowerMgmtConfig, VrDcLoadLine) == 0x94);
static_assert(offsetof(PowerMgmtConfig, VrDomainWordB) == 0x9E);
static_assert(offsetof(PowerMgmtConfig, VrDomainWordC) == 0xA8);
static_assert(offsetof(PowerMgmtConfig, VrDomainWordD) == 0xB2);
static_assert(offsetof(PowerMgmtConfig, VrDomainByteA) == 0xBC);
static_assert(offsetof(PowerMgmtConfig, VrDomainByteB) == 0xC1);
static_assert(offsetof(PowerMgmtConfig, VrDomainByteC) == 0xC6);
static_assert(offsetof(PowerMgmtConfig, VrDomainByteD) == 0xCB);
static_assert(offsetof(PowerMgmtConfig, VrDomainWordE) == 0xD0);
static_assert(offsetof(PowerMgmtConfig, VrDomainWordF) == 0xDA);
static_assert(offsetof(PowerMgmtConfig, VrDomainEnable) == 0xE4);
static_assert(offsetof(PowerMgmtConfig, VrDomainByteE) == 0xE9);
static_assert(offsetof(PowerMgmtConfig, VrDomainByteF) == 0xEE);
static_assert(offsetof(PowerMgmtConfig, VrDomainByteG) == 0xF3);
static_assert(offsetof(PowerMgmtConfig, AuxConfig) == 0xF8);
static_assert(offsetof(PowerMgmtConfig, PmDwordOptionD) == 0x100);

namespace PowerMgmtFlagsBits {
// By default Bit0 = 1 and Bit15 = 1 give 0x8001; SKU class 2 adds Bit17, 0x20000, for 0x28001.
// Bit15 covers bits 15 and 16, so Bit17 starts right behind it.
inline constexpr BitField Bit0{0, 2};
inline constexpr BitField Bit2{2, 1};
inline constexpr BitField Bit15{15, 2};
inline constexpr BitField Bit17{17, 1};
inline constexpr BitField Bit18{18, 1};
inline constexpr BitField Bit19{19, 1};
inline constexpr BitField Bit20{20, 1};
inline constexpr BitField Bit21{21, 2};
inline constexpr BitField Bit23{23, 2};
inline constexpr BitField Bit25{25, 2};
}  // namespace PowerMgmtFlagsBits

// Last is the final address inside the range, not the one after it: the default 0x00580000 to
// 0x0058FFFF spans Last - First + 1 = 0x10000 bytes.
struct FlashRange {
  UINT32 First;
  UINT32 Last;
};
static_assert(sizeof(FlashRange) == 8);

inline constexpr UINT32 kFlashRangeCount = 64;
inline constexpr UINT32 kDigestSize = 32;
inline constexpr UINT32 kExpectedDigestCount = 3;
// The digest-covered descriptor table starts at TableSize; its fixed part runs to FlashRanges.
inline constexpr UINT32 kFlashTableOffset = 0x30;
// Runs from 0x30 to the end of FlashRanges[0] at 0xE0. Each further range adds 8, so three ranges
// make 0xB0 + 16 = 0xC0.
inline constexpr UINT32 kFlashTableBaseSize = 0xB0;  // the fixed part and one range entry

// A header comes first, then the descriptor table from TableSize on, then a tail that starts with
// TableDigest. The digest covers the table's TableSize bytes, so a change to one of them calls for
// a new digest, whereas header and tail fields can change without one. FillFlashProtectionDefaults
// stores a constant digest, which matches only as long as its other table constants stay as they
// are.
struct FlashProtectionConfig {
  UINT16 HeaderVersion;
  UINT8 Reserved002[2];
  char HeaderPlatformId[16];
  UINT16 HeaderWordA;
  UINT8 Reserved016[2];
  UINT16 HeaderWordB;
  UINT16 HeaderWordC;
  UINT8 Reserved01C[8];
  // FillFlashProtectionDefaults copies TableValueA here, so that field has to be assigned first.
  UINT32 HeaderTableValue;
  UINT32 HeaderEcFlags;
  UINT32 HeaderSignature;
  // Descriptor table, covered by TableDigest.
  UINT32 TableSize;
  UINT16 TableVersion;
  UINT16 TableWordA;
  char TablePlatformId[16];
  UINT8 ExpectedDigests[kExpectedDigestCount][kDigestSize];
  UINT32 TableDwordA;
  UINT32 TableValueA;
  UINT8 Reserved0B0[4];
  UINT32 TableAttributes;
  UINT32 EcCommandPort;
  UINT32 EcDataPort;
  UINT32 EcExtendedCommands[4];
  UINT8 Reserved0D0[4];
  // 0 in the default record, whose one range is at index 0; with all 64 in use the last index is
  // 63.
  UINT8 LastRangeIndex;
  UINT8 Reserved0D5[3];
  FlashRange FlashRanges[kFlashRangeCount];
  // End of the largest descriptor table.
  UINT8 TableDigest[kDigestSize];
  // These lie behind the digest and are not covered by it, unlike EcCommandPort, EcDataPort and
  // EcExtendedCommands inside the table.
  UINT8 EcCommands[3];
  UINT8 Reserved2FB;
  UINT16 TrailerWordA;
  UINT16 TrailerWordB;
  UINT32 TrailerDwordC;
  UINT8 Reserved304[16];
  UINT64 ModuleAddress;
};
static_assert(sizeof(FlashProtectionConfig) == 796);
static_assert(offsetof(FlashProtectionConfig, HeaderVersion) == 0x000);
static_assert(offsetof(FlashProtectionConfig, HeaderPlatformId) == 0x004);
static_assert(offsetof(FlashProtectionConfig, HeaderWordA) == 0x014);
static_assert(offsetof(FlashProtectionConfig, HeaderWordB) == 0x018);
static_assert(offsetof(FlashProtectionConfig, HeaderWordC) == 0x01A);
static_assert(offsetof(FlashProtectionConfig, HeaderTableValue) == 0x024);
static_assert(offsetof(FlashProtectionConfig, HeaderEcFlags) == 0x028);
static_assert(offsetof(FlashProtectionConfig, HeaderSignature) == 0x02C);
static_assert(offsetof(FlashProtectionConfig, TableSize) == kFlashTableOffset);
static_assert(offsetof(FlashProtectionConfig, TableVersion) == 0x034);
static_assert(offsetof(FlashProtectionConfig, TableWordA) == 0x036);
static_assert(offsetof(FlashProtectionConfig, TablePlatformId) == 0x038);
static_assert(offsetof(FlashProtectionConfig, ExpectedDigests) == 0x048);
static_assert(offsetof(FlashProtectionConfig, TableDwordA) == 0x0A8);
static_assert(offsetof(FlashProtectionConfig, TableValueA) == 0x0AC);
static_assert(offsetof(FlashProtectionConfig, TableAttributes) == 0x0B4);
static_assert(offsetof(FlashProtectionConfig, EcCommandPort) == 0x0B8);
static_assert(offsetof(FlashProtectionConfig, EcDataPort) == 0x0BC);
static_assert(offsetof(FlashProtectionConfig, EcExtendedCommands) == 0x0C0);
static_assert(offsetof(FlashProtectionConfig, LastRangeIndex) == 0x0D4);
static_assert(offsetof(FlashProtectionConfig, FlashRanges) == 0x0D8);
static_assert(offsetof(FlashProtectionConfig, TableDigest) == 0x2D8);
static_assert(offsetof(FlashProtectionConfig, EcCommands) == 0x2F8);
static_assert(offsetof(FlashProtectionConfig, TrailerWordA) == 0x2FC);
static_assert(offsetof(FlashProtectionConfig, TrailerWordB) == 0x2FE);
static_assert(offsetof(FlashProtectionConfig, TrailerDwordC) == 0x300);
static_assert(offsetof(FlashProtectionConfig, ModuleAddress) == 0x314);
// The largest table, 0xB0 + 8 * 63 = 0x2A8 bytes from 0x30, ends at 0x2D8, right where TableDigest
// starts. So 64 ranges fit without running into the digest, and its place does not depend on how
// many are used.
static_assert(kFlashTableOffset + kFlashTableBaseSize + 8 * (kFlashRangeCount - 1) ==
              offsetof(FlashProtectionConfig, TableDigest));

struct SinitConfig {
  UINT32 SinitWords[4];
  UINT8 SinitSvn;
  UINT8 SinitInputByte;
  UINT8 Reserved12[2];
};
static_assert(sizeof(SinitConfig) == 20);
static_assert(offsetof(SinitConfig, SinitWords) == 0x00);
static_assert(offsetof(SinitConfig, SinitSvn) == 0x10);
static_assert(offsetof(SinitConfig, SinitInputByte) == 0x11);

// Holds native pointers, so the 8-byte assert stops a build with 64-bit ones. CreateCpuPolicy
// fills both after all six top-level allocations have succeeded; FlashProtectionConfigOf and
// SinitConfigOf return null when the PPI or this set is absent.
struct SecurityConfigSet {
  FlashProtectionConfig* FlashProtection;  // 32-bit pointers
  SinitConfig* Sinit;
};
static_assert(sizeof(SecurityConfigSet) == 8);
static_assert(offsetof(SecurityConfigSet, FlashProtection) == 0x00);
static_assert(offsetof(SecurityConfigSet, Sinit) == 0x04);

struct CpuTuningConfig {
  UINT32 TuningFlags;
  // A negative value is held as its 16-bit pattern: -50 becomes 65536 - 50 = 0xFFCE, so a reader
  // has to convert to a signed type before comparing.
  UINT16 OffsetA;  // two's complement
  UINT16 ValueA1;
  UINT16 ValueA0;
  UINT16 ByteValueA;
  UINT16 OffsetB;  // two's complement
  UINT16 ValueB1;
  UINT16 ValueB0;
  UINT8 ByteValueB;
  UINT8 ByteValueC;
};
static_assert(sizeof(CpuTuningConfig) == 20);
static_assert(offsetof(CpuTuningConfig, TuningFlags) == 0x00);
static_assert(offsetof(CpuTuningConfig, OffsetA) == 0x04);
static_assert(offsetof(CpuTuningConfig, ValueA1) == 0x06);
static_assert(offsetof(CpuTuningConfig, ValueA0) == 0x08);
static_assert(offsetof(CpuTuningConfig, ByteValueA) == 0x0A);
static_assert(offsetof(CpuTuningConfig, OffsetB) == 0x0C);
static_assert(offsetof(CpuTuningConfig, ValueB1) == 0x0E);
static_assert(offsetof(CpuTuningConfig, ValueB0) == 0x10);
static_assert(offsetof(CpuTuningConfig, ByteValueB) == 0x12);
static_assert(offsetof(CpuTuningConfig, ByteValueC) == 0x13);

namespace TuningFlagsBits {
inline constexpr BitField ModeA{0, 1};
inline constexpr BitField ModeB{1, 1};
inline constexpr BitField TuningEnable{2, 1};
// Bits 3 to 8, values 0 to 63, reaching into the second byte: 32 is stored as 32 << 3 = 0x100.
inline constexpr BitField TuningField{3, 6};
}  // namespace TuningFlagsBits

// Only these fields are touched; the rest belongs to the PPI's installer.
struct CpuPolicyPpi {
  UINT8 Reserved0[4];
  UINT8 PolicyFeatureFlags;  // written by the installer, only read here
  UINT8 Reserved5[0x0F];
  // CreateCpuPolicy sets the four pointers together once the six top-level records exist, so an
  // earlier failure leaves them as they were. A later one leaves them pointing at partly filled
  // records.
  CpuConfig* CpuConfigPtr;
  PowerMgmtConfig* PowerMgmtConfigPtr;
  SecurityConfigSet* SecurityConfigSetPtr;
  CpuTuningConfig* CpuTuningConfigPtr;
};
static_assert(offsetof(CpuPolicyPpi, PolicyFeatureFlags) == 0x04);
static_assert(offsetof(CpuPolicyPpi, CpuConfigPtr) == 0x14);
static_assert(offsetof(CpuPolicyPpi, PowerMgmtConfigPtr) == 0x18);
static_assert(offsetof(CpuPolicyPpi, SecurityConfigSetPtr) == 0x1C);
static_assert(offsetof(CpuPolicyPpi, CpuTuningConfigPtr) == 0x20);
static_assert(sizeof(CpuPolicyPpi) == 0x24);

#pragma pack(pop)

namespace PolicyFeatureFlagsBits {
// As masks in PolicyFeatureFlags these three are 0x02, 0x08 and 0x20; a byte of 0x28 has
// FlashProtection and SinitCopy set and CpuInfo clear.
inline constexpr BitField CpuInfo{1, 1};          // read by the CPU information hook
inline constexpr BitField FlashProtection{3, 1};  // complete the protected-flash table
inline constexpr BitField SinitCopy{5, 1};        // copy the Sinit words from CpuSetup
}  // namespace PolicyFeatureFlagsBits
