// The names by which this platform's firmware modules find one another: the FFS file names, the
// PPIs and GUID HOBs they publish and read, and the names and vendor GUIDs of the setup
// variables.
#pragma once
#include "pi/PiTypes.h"

namespace regs {

// Each GUID is marked with what it names. The order is the one the module's read-only data has
// always been laid out in; keep it.
// 3754C43F-BB92-468F-8572-01B406A2B5AC (FFS file)
inline constexpr EFI_GUID ModuleFileGuid = {
    0x3754C43F, 0xBB92, 0x468F, {0x85, 0x72, 0x01, 0xB4, 0x06, 0xA2, 0xB5, 0xAC}};
// 7934156D-CFCE-460E-92F5-A07909A59ECA (FFS file): a raw file in the volume at 0xFF820000.
inline constexpr EFI_GUID FlashModuleFileGuid = {
    0x7934156D, 0xCFCE, 0x460E, {0x92, 0xF5, 0xA0, 0x79, 0x09, 0xA5, 0x9E, 0xCA}};
inline constexpr UINT32 kFlashModuleVolumeBase = 0xFF820000;  // the volume it is searched in
// EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 (variable vendor)
inline constexpr EFI_GUID SetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// B08F97FF-E6E8-4193-A997-5E9E9B0ADB32 (variable vendor)
inline constexpr EFI_GUID CpuSetupVariableGuid = {
    0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
inline constexpr CHAR16 kSetupName[] = u"Setup";
inline constexpr CHAR16 kCpuSetupName[] = u"CpuSetup";
// 72C5E28C-7783-43A1-8767-FAD73FCCAFA4 (variable vendor)
inline constexpr EFI_GUID SaSetupVariableGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
inline constexpr CHAR16 kSaSetupName[] = u"SaSetup";
// 7E175642-F3AD-490A-9F8A-2E9FC6933DDD (FFS file)
inline constexpr EFI_GUID GraphicsFile1Guid = {
    0x7E175642, 0xF3AD, 0x490A, {0x9F, 0x8A, 0x2E, 0x9F, 0xC6, 0x93, 0x3D, 0xDD}};
// 52BF7D53-79CF-4555-A517-1E8BB3042332 (FFS file)
inline constexpr EFI_GUID GraphicsFile2Guid = {
    0x52BF7D53, 0x79CF, 0x4555, {0xA5, 0x17, 0x1E, 0x8B, 0xB3, 0x04, 0x23, 0x32}};
// 09BE4BC2-790E-4DEA-8BDC-380516983944 (PPI)
inline constexpr EFI_GUID PeiCachePpiGuid = {
    0x09BE4BC2, 0x790E, 0x4DEA, {0x8B, 0xDC, 0x38, 0x05, 0x16, 0x98, 0x39, 0x44}};
// F5621AF5-F70B-4360-84F3-C2CF5143CDB8 (PPI)
inline constexpr EFI_GUID SiliconPolicyPpiGuid = {
    0xF5621AF5, 0xF70B, 0x4360, {0x84, 0xF3, 0xC2, 0xCF, 0x51, 0x43, 0xCD, 0xB8}};
// AEBFFA01-7EDC-49FF-8D88-CB848C5E8670 (PPI)
inline constexpr EFI_GUID PolicyStatusPpiGuid = {
    0xAEBFFA01, 0x7EDC, 0x49FF, {0x8D, 0x88, 0xCB, 0x84, 0x8C, 0x5E, 0x86, 0x70}};
// F8D5438E-26E1-481D-B63C-30D6EFF4A420 (PPI)
inline constexpr EFI_GUID CpuPolicyPpiGuid = {
    0xF8D5438E, 0x26E1, 0x481D, {0xB6, 0x3C, 0x30, 0xD6, 0xEF, 0xF4, 0xA4, 0x20}};
// E255AA36-3374-4774-8197-C74E2B06265B (GUID HOB)
inline constexpr EFI_GUID CpuInfoHobGuid = {
    0xE255AA36, 0x3374, 0x4774, {0x81, 0x97, 0xC7, 0x4E, 0x2B, 0x06, 0x26, 0x5B}};
// 94567C6F-F7A9-4229-1330-FE11CCAB3A11 (GUID HOB)
inline constexpr EFI_GUID CpuConfigInputHobGuid = {
    0x94567C6F, 0xF7A9, 0x4229, {0x13, 0x30, 0xFE, 0x11, 0xCC, 0xAB, 0x3A, 0x11}};
// 51F30CAA-6F0B-4460-8A67-9193F0F7D6F3 (GUID HOB)
inline constexpr EFI_GUID SinitConfigInputHobGuid = {
    0x51F30CAA, 0x6F0B, 0x4460, {0x8A, 0x67, 0x91, 0x93, 0xF0, 0xF7, 0xD6, 0xF3}};
// 24C4C504-FD7E-4918-817F-33929762E543 (PPI)
inline constexpr EFI_GUID BoardDataPpiGuid = {
    0x24C4C504, 0xFD7E, 0x4918, {0x81, 0x7F, 0x33, 0x92, 0x97, 0x62, 0xE5, 0x43}};
// 417ACEE0-6FA9-4A82-99D7-F9B1DD271E48 (board-data item namespace): the namespace of the board
// items asked for.
inline constexpr EFI_GUID BoardDataGuid = {
    0x417ACEE0, 0x6FA9, 0x4A82, {0x99, 0xD7, 0xF9, 0xB1, 0xDD, 0x27, 0x1E, 0x48}};
inline constexpr UINT32 kBoardDataItemCpuOption = 0x435;  // item of BoardDataGuid: one byte
// 54C61C94-287D-4DC5-99D5-D38D1A53AE6B (GUID HOB)
inline constexpr EFI_GUID PlatformInfoHobGuid = {
    0x54C61C94, 0x287D, 0x4DC5, {0x99, 0xD5, 0xD3, 0x8D, 0x1A, 0x53, 0xAE, 0x6B}};
inline constexpr UINT32 kPlatformInfoEcPresentOffset = 9;  // its data byte: the board has an EC
// F38D1338-AF7A-4FB6-91DB-1A9C2183570D (PPI)
inline constexpr EFI_GUID TuningVetoPpiGuid = {
    0xF38D1338, 0xAF7A, 0x4FB6, {0x91, 0xDB, 0x1A, 0x9C, 0x21, 0x83, 0x57, 0x0D}};
// ACDC5EEE-9014-4DA4-820F-D43B78010EC3 (variable vendor)
inline constexpr EFI_GUID SinitSvnVariableGuid = {
    0xACDC5EEE, 0x9014, 0x4DA4, {0x82, 0x0F, 0xD4, 0x3B, 0x78, 0x01, 0x0E, 0xC3}};
inline constexpr CHAR16 kSinitSvnSetupName[] = u"SinitSvnSetup";
// BA1D893B-803E-4B26-A3DE-585703FF7BD6 (variable vendor)
inline constexpr EFI_GUID TbtStatusVariableGuid = {
    0xBA1D893B, 0x803E, 0x4B26, {0xA3, 0xDE, 0x58, 0x57, 0x03, 0xFF, 0x7B, 0xD6}};
inline constexpr CHAR16 kTbtHRStatusVarName[] = u"TbtHRStatusVar";
// 74A81EAA-033C-4783-BE2B-848574A697B7 (GUID HOB)
inline constexpr EFI_GUID TbtInfoHobGuid = {
    0x74A81EAA, 0x033C, 0x4783, {0xBE, 0x2B, 0x84, 0x85, 0x74, 0xA6, 0x97, 0xB7}};
// AF4A1998-4949-4545-9C4C-C1E7C042E056 (PPI)
inline constexpr EFI_GUID PcieDeviceTablePpiGuid = {
    0xAF4A1998, 0x4949, 0x4545, {0x9C, 0x4C, 0xC1, 0xE7, 0xC0, 0x42, 0xE0, 0x56}};

}  // namespace regs
