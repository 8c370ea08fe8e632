// PE32 images for IA-32: written from the linked module, and read back for the TE form.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pi/PeCoff.h"
#include "tools/peipack/Bytes.h"
#include "tools/peipack/Elf32.h"

namespace peipack {

// SectionAlignment == FileAlignment, so a section's file offset is its RVA and the image runs
// where it lies.
inline constexpr uint32_t kPeAlignment = 0x20;
inline constexpr uint32_t kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);

struct PeSection {
  std::string name;
  uint32_t virtual_size = 0;
  uint32_t rva = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
  uint32_t characteristics = 0;
  // The alignment the section's contents need, from the IMAGE_SCN_ALIGN bits (1 when absent).
  uint32_t ContentAlignment() const;
};

struct PeImage {
  Bytes bytes;
  uint32_t stripped_size = 0;  // bytes before the section headers
  uint32_t entry = 0;
  uint32_t base_of_code = 0;
  uint32_t image_base = 0;
  uint32_t size_of_image = 0;
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint32_t reloc_rva = 0;
  uint32_t reloc_size = 0;
  uint32_t debug_rva = 0;
  uint32_t debug_size = 0;
  std::vector<PeSection> sections;
};

// The PE32 image of a module linked at address 0 (addresses are RVAs): one section per
// allocated ELF section, each at an RVA aligned to kPeAlignment, plus a .reloc section built
// from every R_386_32 relocation. Throws Error for a layout or relocation PE32 cannot express.
Bytes ElfToPe32(const Elf32& elf);

// Reads a PE32 image whose sections lie at file offset == RVA (as ElfToPe32 writes them), with
// bounds checks on every header and directory. Throws Error otherwise.
PeImage ParsePe32(Bytes bytes);

// The RVAs of the 32-bit fields a base-relocation table names, in table order. Throws Error for
// a malformed table or an entry type other than HIGHLOW and padding.
std::vector<uint32_t> RelocatedFields(const Bytes& bytes, uint32_t table_offset,
                                      uint32_t table_size);

}  // namespace peipack
