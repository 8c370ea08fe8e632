/*
 * Completes the protected-flash table with values known only at boot, then hashes it. The flash
 * size is read through the SPI controller's descriptor registers and fixes the ranges, the
 * embedded controller is probed for its command set, and a firmware volume is searched for the
 * flash module. The order matters: the table's size follows from the last range index, and the
 * digest is computed last, over the fields as they then stand. A failed probe, search or
 * allocation does not stop the rest; the affected fields simply keep their earlier contents.
 */
#include "module/policy/cpu/FlashProtection.h"

#include "module/core/Services.h"
#include "module/core/Sha256.h"
#include "module/platform/Ec.h"
#include "pi/BaseMem.h"
#include "pi/FirmwareVolume.h"
#include "pi/HardwareAccess.h"
#include "regs/Ec.h"
#include "regs/Spi.h"

// clang-format off
const UINT8 kExpectedFlashDigests[kExpectedDigestCount][kDigestSize] = {
    {0x29, 0x10, 0x7B, 0xF7, 0x03, 0x9F, 0x82, 0x90, 0xBE, 0x8A, 0x4F, 0xB6, 0x29, 0xF5, 0xD2, 0xD7,
     0xF3, 0xC9, 0x3F, 0x10, 0x88, 0xEC, 0x22, 0x00, 0xDF, 0x0B, 0xC7, 0x41, 0xC8, 0x5A, 0xC6, 0xD7},
    {0x34, 0x98, 0x8F, 0xA4, 0x72, 0xD0, 0x0B, 0xB3, 0x6A, 0xAE, 0x0F, 0x54, 0xAB, 0xC8, 0xEF, 0x4E,
     0x8F, 0xDC, 0x8F, 0x08, 0xCD, 0x6B, 0xFC, 0x5B, 0xA8, 0x4B, 0x3D, 0x95, 0x59, 0x06, 0xDB, 0xE1},
    {0xB2, 0x7E, 0xF7, 0x2D, 0xF2, 0x9B, 0x5E, 0xF6, 0x8E, 0x63, 0xBD, 0x37, 0x33, 0x81, 0x61, 0x1D,
     0x70, 0xD2, 0xCE, 0x1B, 0xE3, 0xEB, 0xBF, 0x5C, 0x70, 0xB4, 0xFE, 0x98, 0xF4, 0x4A, 0x9D, 0xFC},
};
// clang-format on

namespace {

constexpr UINT16 kTrailerWordB = 0x1D;
constexpr UINT32 kTrailerDwordC = 0x3F;

// One descriptor dword through FDOC/FDOD: select the section and index, keeping FDOC's other
// bits, then read the data register.
UINT32 ReadDescriptorDword(UINT32 spi_base, UINT32 section, UINT32 index) {
  // FDOC selects what FDOD returns, so the write has to come before the data read. Starting from
  // the current register value preserves the bits outside the two fields.
  UINT32 fdoc = MmioRead32(spi_base + regs::kSpiFdoc);
  fdoc = regs::kFdocIndex.Set(fdoc, index);
  fdoc = regs::kFdocSection.Set(fdoc, section);
  (void)MmioWrite32(spi_base + regs::kSpiFdoc, fdoc);
  return MmioRead32(spi_base + regs::kSpiFdod);
}

// Total flash size from the descriptor: component 1, plus component 2 when the descriptor map
// says there are exactly two. Densities are taken as given; a large one wraps in 32 bits.
UINT32 ReadFlashSize() {
  // The mask leaves only the base address from the BAR, to which the register offsets are then
  // added.
  const UINT32 spi_base = MmioRead32(regs::kSpiBar0Address) & regs::kSpiBar0Mask;
  const UINT16 flmap0 = static_cast<UINT16>(
      ReadDescriptorDword(spi_base, regs::kDescriptorSectionMap, regs::kFlmap0Index));
  const UINT8 flcomp = static_cast<UINT8>(
      ReadDescriptorDword(spi_base, regs::kDescriptorSectionComponent, regs::kFlcompIndex));
  // The density field is an exponent: code 0 means one unit and each step doubles it, so code 3
  // means eight units.
  UINT32 size = regs::kFlashDensityUnit << regs::kFlcompDensity1.Get(flcomp);
  // The count field is zero-based, so 1 stands for two components. With any other value the second
  // density is ignored.
  if (regs::kFlmap0ComponentCount.Get(flmap0) == 1) {
    size += regs::kFlashDensityUnit << regs::kFlcompDensity2.Get(flcomp);
  }
  return size;
}

// The probe answer that announces the extended commands: bits 7..3 clear, bit 0 set, bits 2..1
// equal (0x01 or 0x07).
bool EcProbeAnswerEnablesExtended(UINT8 answer) {
  // Each BitField gives the lowest bit and the width, so {3, 5} covers bits 7 to 3. An answer of
  // 0x03 is refused because bit 1 is set and bit 2 is not; 0x07 passes.
  constexpr BitField kHigh{3, 5}, kReady{0, 1}, kBit1{1, 1}, kBit2{2, 1};
  return kHigh.Get(answer) == 0 && kReady.Get(answer) == 1 &&
         kBit1.Get(answer) == kBit2.Get(answer);
}

// Bits are only ever set in `attributes`.
void FillEcFields(FlashProtectionConfig* flash, UINT32* attributes) {
  // Presence, ports and basic commands are recorded before the probe, so they stay in the table
  // even when the controller does not answer.
  TableAttributesBits::EcPresent.Store(attributes, 1);
  flash->EcCommandPort = regs::kEcStatusCommandPort;
  flash->EcDataPort = regs::kEcDataPort;
  CopyMem(flash->EcCommands, regs::kEcBasicCommands, sizeof(regs::kEcBasicCommands));
  // From here each early return leaves EcExtended, the extended commands and HeaderEcFlags as they
  // were. The answer can only be read after the probe command has been sent.
  if (EFI_ERROR(EcSendCommand(regs::kEcCommandProbe))) return;
  UINT8 answer = 0;
  if (EFI_ERROR(EcReadData(&answer))) return;
  if (!EcProbeAnswerEnablesExtended(answer)) return;
  TableAttributesBits::EcExtended.Store(attributes, 1);
  for (UINT32 i = 0; i < 4; ++i) flash->EcExtendedCommands[i] = regs::kEcExtendedCommands[i];
  flash->HeaderEcFlags = kHeaderEcFlagsExtended;
}

}  // namespace

// Walks the volume's raw files one by one until a name matches, and writes the output only on a
// match. Any search error, not just the end of the volume, is reported as EFI_NOT_FOUND.
EFI_STATUS FindFlashModuleFile(UINT64* module_address) {
  const EFI_PEI_SERVICES** services = PeiServices();
  auto volume = reinterpret_cast<EFI_PEI_FV_HANDLE>(static_cast<UINTN>(kFlashModuleVolumeBase));
  // A null handle starts the search at the first file. Each call replaces it with the file found,
  // and the next call continues from there, so it must not be reset inside the loop.
  EFI_PEI_FILE_HANDLE file = nullptr;
  for (;;) {
    const EFI_STATUS status =
        (*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_RAW, volume, &file);
    if (EFI_ERROR(status) || file == nullptr) return EFI_NOT_FOUND;
    // The file handle is used as the address of the file's header, which is why the name can be
    // read through it.
    const auto* header = static_cast<const EFI_FFS_FILE_HEADER*>(file);
    if (CompareGuid(&header->Name, &FlashModuleFileGuid)) {
      *module_address =
          static_cast<UINT64>(reinterpret_cast<UINTN>(file)) + kFlashModuleContentOffset;
      return status;
    }
  }
}

void CompleteFlashProtectionTable(CpuPolicyPpi* policy, const void* platform_info,
                                  const CpuSetupImage* cpu_setup) {
  FlashProtectionConfig* flash = FlashProtectionConfigOf(policy);
  if (flash == nullptr) return;

  // With 16 MiB of flash this gives 0x1000000 - 0x800000 = 0x800000, so First is 0x800000 and Last
  // 0x7FFFFF in every entry.
  const UINT32 first = ReadFlashSize() - kFlashRangeBelowTop;
  for (UINT32 i = 0; i <= kFlashLastRangeIndex; ++i) {
    flash->FlashRanges[i].First = first;
    flash->FlashRanges[i].Last = first - 1;  // as the consumer reads it: one below First
  }
  // This holds the highest index, not the number of entries: 4 for five ranges. TableSize below is
  // calculated from it, so it must be set first.
  flash->LastRangeIndex = kFlashLastRangeIndex;

  CopyMem(flash->ExpectedDigests, kExpectedFlashDigests, sizeof(kExpectedFlashDigests));
  flash->TrailerWordB = kTrailerWordB;
  flash->TrailerDwordC = kTrailerDwordC;

  // Work starts from the attributes already in the record, so bits set earlier survive.
  UINT32 attributes = flash->TableAttributes;
  const auto* info = static_cast<const UINT8*>(platform_info);
  // Only the value 1 counts as a controller being present; any other nonzero byte skips the EC
  // fields.
  if (info != nullptr && info[kPlatformInfoEcPresentOffset] == 1) FillEcFields(flash, &attributes);
  if (cpu_setup != nullptr && cpu_setup->Bytes[kCsFlashAttribute4Offset] != 0) {
    TableAttributesBits::SetupAttribute4.Store(&attributes, 1);
  }
  TableAttributesBits::Always.Store(&attributes, 1);
  flash->TableAttributes = attributes;

  // Starting from the current address means that a failed search writes the same value back.
  UINT64 module_address = flash->ModuleAddress;
  (void)FindFlashModuleFile(&module_address);
  flash->ModuleAddress = module_address;
  // With LastRangeIndex 4 this adds 32 bytes to the base size. The hash below uses the result as
  // its length.
  flash->TableSize = kFlashTableBaseSize + 8u * flash->LastRangeIndex;

  // The workspace is never freed. Without one the default digest stays.
  auto* context = static_cast<Sha256Context*>(AllocateZeroPool(sizeof(Sha256Context)));
  if (context == nullptr) return;
  // The digest covers TableSize bytes starting at kFlashTableOffset. Any change to a field in that
  // span must be made above this point, or the stored digest no longer matches the table.
  Sha256Init(context);
  Sha256Update(context, reinterpret_cast<const UINT8*>(flash) + kFlashTableOffset,
               flash->TableSize);
  Sha256Final(context, flash->TableDigest);
}
