// The PCH SPI controller (0:31.5) and the flash-descriptor fields read through its descriptor
// observability registers.
#pragma once
#include "pi/BitField.h"
#include "pi/PiTypes.h"
#include "regs/Pch.h"

namespace regs {

inline constexpr UINT32 kSpiDevice = 31, kSpiFunction = 5;
inline constexpr UINT32 kSpiBar0 = 0x10;  // memory BAR of the SPI register block
inline constexpr UINT32 kSpiBar0Address = PciCfgAddress(0, kSpiDevice, kSpiFunction, kSpiBar0);
inline constexpr UINT32 kSpiBar0Mask = 0xFFFFF000;
inline constexpr UINT32 kSpiRegisterSpace = 0x1000;

// Flash Descriptor Observability Control and Data.
inline constexpr UINT32 kSpiFdoc = 0xB4;
inline constexpr UINT32 kSpiFdod = 0xB8;
inline constexpr BitField kFdocSection{12, 3};  // FDSS: descriptor section
inline constexpr BitField kFdocIndex{2, 10};    // FDSI: dword index within the section

// Descriptor sections and the dwords read from them.
inline constexpr UINT32 kDescriptorSectionMap = 0;        // descriptor map
inline constexpr UINT32 kDescriptorSectionComponent = 1;  // component section
inline constexpr UINT32 kFlmap0Index = 1;                 // map dword 1
inline constexpr UINT32 kFlcompIndex = 0;                 // component dword 0

inline constexpr BitField kFlmap0ComponentCount{8, 2};  // NC: number of components minus one
inline constexpr BitField kFlcompDensity1{0, 4};        // component 1: 512 KiB << density
inline constexpr BitField kFlcompDensity2{4, 4};        // component 2
inline constexpr UINT32 kFlashDensityUnit = 0x80000;

}  // namespace regs

static_assert(regs::kSpiBar0Address == 0xE00FD010);
