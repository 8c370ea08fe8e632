/*
 * Turns a parsed PE32 image into a TE image fixed to one address. MakeTe gets the new base from
 * TeImageBase, copies everything from the section headers on behind a TE header, then adds the
 * change of base to each field RelocatedFields lists.
 */
#include "tools/peipack/Te.h"

#include <algorithm>

namespace peipack {

// Wraps below zero when the address is too low; MakeTe tests for that before using the base.
uint64_t TeImageBase(const PeImage& pe, uint32_t te_address) {
  return uint64_t{te_address} + kTeHeaderSize - pe.stripped_size;
}

Bytes MakeTe(const PeImage& pe, uint32_t te_address) {
  if (pe.sections.size() > 0xFF || pe.stripped_size > 0xFFFF) {
    // The TE header stores the section count in 8 bits and StrippedSize in 16.
    throw Error("the PE headers have no TE form");
  }
  const uint64_t base = TeImageBase(pe, te_address);
  if (te_address + uint64_t{kTeHeaderSize} < pe.stripped_size ||
      base + pe.size_of_image > (uint64_t{1} << 32)) {
    throw Error("a TE image at " + Hex(te_address) + " does not fit in the 4 GiB space");
  }
  // The header, then the PE file from its section headers on.
  Bytes te(kTeHeaderSize + (pe.bytes.size() - pe.stripped_size));
  std::copy(pe.bytes.begin() + pe.stripped_size, pe.bytes.end(), te.begin() + kTeHeaderSize);
  EFI_TE_IMAGE_HEADER header = {};
  header.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
  header.Machine = pe.machine;
  header.NumberOfSections = static_cast<uint8_t>(pe.sections.size());
  header.Subsystem = static_cast<uint8_t>(pe.subsystem);
  header.StrippedSize = static_cast<uint16_t>(pe.stripped_size);
  header.AddressOfEntryPoint = pe.entry;
  header.BaseOfCode = pe.base_of_code;
  header.ImageBase = base;
  header.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {pe.reloc_rva, pe.reloc_size};
  header.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG] = {pe.debug_rva, pe.debug_size};
  WriteLayout(te, 0, header);

  // A field at RVA r lies at TE offset r - StrippedSize + 40.
  const uint32_t delta = static_cast<uint32_t>(base - pe.image_base);
  for (uint32_t rva : RelocatedFields(pe.bytes, pe.reloc_rva, pe.reloc_size)) {
    // Those bytes were dropped, and the subtraction below would wrap.
    if (rva < pe.stripped_size) throw Error("relocation at " + Hex(rva) + " in the PE headers");
    const uint64_t at = uint64_t{rva} - pe.stripped_size + kTeHeaderSize;
    Write32(te, at, Read32(te, at) + delta);
  }
  return te;
}

}  // namespace peipack
