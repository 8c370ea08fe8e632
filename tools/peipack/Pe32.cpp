/*
 * Converts a linked ELF module to a PE32 image and reads such an image back. ElfToPe32 gathers the
 * allocated sections, sorts them by address, turns their absolute relocations into a .reloc table,
 * and writes headers and contents into a zeroed buffer. ParsePe32 checks an image and fills the
 * PeImage from which the TE form is made, and RelocatedFields decodes the kind of table
 * BuildRelocationTable encodes. Throughout, a section's file offset equals its RVA, so one number
 * serves as both address and buffer index.
 */
#include "tools/peipack/Pe32.h"

#include <algorithm>
#include <bit>
#include <map>

namespace peipack {
namespace {

constexpr uint32_t kOptionalHeaderSize = sizeof(EFI_IMAGE_OPTIONAL_HEADER32);
constexpr uint32_t kSectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
// Executable image, 32-bit machine, no line numbers, local symbols or debug information.
constexpr uint16_t kCoffCharacteristics =
    EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_32BIT_MACHINE |
    EFI_IMAGE_FILE_LINE_NUMS_STRIPPED | EFI_IMAGE_FILE_LOCAL_SYMS_STRIPPED |
    EFI_IMAGE_FILE_DEBUG_STRIPPED;
// A relocation entry has 12 bits for the offset, so one block covers one 4 KiB page.
constexpr uint32_t kPage = 0x1000;
// The TE header of an FFS TE section lies 4 bytes (the section header) after the file data.
constexpr uint32_t kTeSectionHeader = 4;

// The PE header sits where StrippedSize - 40 - 4 is a multiple of the section alignment: the TE
// form, as the first section of an FFS file, then has its image base at the alignment of the
// file data (the TE header lies at ImageBase + StrippedSize - 40).
constexpr uint32_t kPeHeaderOffset = 0x54;
// 0x54 + 248 = 332 (0x14C), the offset of the first section header and the number of bytes the TE
// form drops.
constexpr uint32_t kStrippedSize = kPeHeaderOffset + sizeof(EFI_IMAGE_NT_HEADERS32);
// 332 - 40 - 4 = 288 = 9 * 32. Changing the header offset without keeping this would shift the
// image base off the section alignment.
static_assert((kStrippedSize - kTeHeaderSize - kTeSectionHeader) % kPeAlignment == 0);
static_assert(kPeHeaderOffset >= sizeof(EFI_IMAGE_DOS_HEADER) && kPeHeaderOffset % 4 == 0);

// One section of the image being written. The size is the exact one from the ELF file; rounding to
// kPeAlignment happens only when the headers are filled in.
struct OutSection {
  std::string name;
  uint32_t rva;
  uint32_t size;
  uint32_t characteristics;
  Bytes data;  // empty for a NOBITS section: zeros in the file
};

// The field holds log2 of the alignment plus one, since 0 means unspecified: 16 gives 4 + 1 = 5,
// and the largest, 0x2000, gives 14.
uint32_t AlignBits(uint32_t alignment) {
  if (alignment <= 1) return 1u << EFI_IMAGE_SCN_ALIGN_SHIFT;
  if (!std::has_single_bit(alignment) || alignment > 0x2000) {
    throw Error("section alignment " + Hex(alignment) + " has no PE encoding");
  }
  return static_cast<uint32_t>(std::countr_zero(alignment) + 1) << EFI_IMAGE_SCN_ALIGN_SHIFT;
}

// Groups the fields by page, in ascending page order from the map. For 0x1004, 0x1010 and 0x2008
// it writes a 12-byte block for page 0x1000 with 0x3004 and 0x3010, then a 12-byte block for page
// 0x2000 with 0x3008 and a padding entry. No fields give an empty table, and ElfToPe32 then adds
// no .reloc section.
Bytes BuildRelocationTable(const std::vector<uint32_t>& sorted_rvas) {
  std::map<uint32_t, std::vector<uint16_t>> pages;
  for (uint32_t rva : sorted_rvas) {
    pages[rva & ~(kPage - 1)].push_back(
        static_cast<uint16_t>(EFI_IMAGE_REL_BASED_HIGHLOW << 12 | (rva & (kPage - 1))));
  }
  Bytes table;
  for (auto& [page, entries] : pages) {
    // Padding to a 4-byte block size.
    if (entries.size() % 2 != 0) entries.push_back(EFI_IMAGE_REL_BASED_ABSOLUTE << 12);
    const size_t at = table.size();
    const EFI_IMAGE_BASE_RELOCATION block = {
        page, static_cast<uint32_t>(sizeof(block) + 2 * entries.size())};
    table.resize(at + block.SizeOfBlock);
    WriteLayout(table, at, block);
    for (size_t i = 0; i < entries.size(); ++i) {
      Write16(table, at + sizeof(block) + 2 * i, entries[i]);
    }
  }
  return table;
}

// Every R_386_32 field in an allocated section, sorted. Other relocation kinds are PC-relative
// inside the image and need no fixing; anything else cannot be expressed.
std::vector<uint32_t> AbsoluteFields(const Elf32& elf, const std::vector<OutSection>& out) {
  const std::vector<ElfSymbol> symbols = elf.Symbols();
  std::vector<uint32_t> rvas;
  for (const ElfSection& rel : elf.sections()) {
    // A base relocation adds a delta to the value already in the field, while RELA keeps the
    // addend in its own record. This test comes before the target is looked at, so RELA for an
    // unallocated section is refused too.
    if (rel.type == kShtRela) throw Error("RELA relocations in " + rel.name);
    if (rel.type != kShtRel || rel.info >= elf.sections().size()) continue;
    const ElfSection& target = elf.sections()[rel.info];
    // Relocations for sections that are not loaded, such as debug data, touch nothing in the
    // image.
    if ((target.flags & kShfAlloc) == 0) continue;
    for (const ElfRelocation& r : elf.Relocations(rel)) {
      // For the PC-relative kinds the field and its target move together, so the distance between
      // them stays the same.
      if (r.type == kR386None || r.type == kR386Pc32 || r.type == kR386Plt32) continue;
      if (r.type != kR386Abs32) {
        throw Error("relocation type " + std::to_string(r.type) + " at " + Hex(r.offset) +
                    " has no PE base-relocation form");
      }
      if (r.symbol >= symbols.size()) throw Error("relocation at " + Hex(r.offset) + ": no symbol");
      const ElfSymbol& symbol = symbols[r.symbol];
      if (symbol.shndx == kShnUndef) throw Error("undefined symbol " + symbol.name);
      if (symbol.shndx == kShnAbs) continue;  // an absolute value moves with no image
      // All 4 bytes must lie in one section that has file bytes: in a section at 0x200 of size
      // 0x10 the last valid offset is 0x20C. A zero-filled section has no stored value to adjust.
      const bool inside = std::any_of(out.begin(), out.end(), [&](const OutSection& s) {
        return r.offset >= s.rva && Fits(s.size, r.offset - s.rva, 4) && !s.data.empty();
      });
      if (!inside) throw Error("relocation at " + Hex(r.offset) + " outside the image's data");
      // The module is linked at 0, so the relocation's address is already the RVA.
      rvas.push_back(r.offset);
    }
  }
  std::sort(rvas.begin(), rvas.end());
  // A field listed twice would have the delta added twice when MakeTe rebases the image.
  rvas.erase(std::unique(rvas.begin(), rvas.end()), rvas.end());
  return rvas;
}

}  // namespace

// The inverse of AlignBits: a field of 5 gives 1 << 4 = 16, and both 0 and 1 give 1.
uint32_t PeSection::ContentAlignment() const {
  const uint32_t bits = (characteristics & EFI_IMAGE_SCN_ALIGN_MASK) >> EFI_IMAGE_SCN_ALIGN_SHIFT;
  return bits == 0 ? 1 : 1u << (bits - 1);
}

Bytes ElfToPe32(const Elf32& elf) {
  std::vector<OutSection> out;
  for (const ElfSection& s : elf.sections()) {
    // Empty sections have no bytes to place, and dropping them keeps them out of the overlap test
    // and the header count.
    if ((s.flags & kShfAlloc) == 0 || s.size == 0) continue;
    if (s.type != kShtProgbits && s.type != kShtNobits) {
      throw Error("allocated section " + s.name + " is neither code nor data");
    }
    // The Name field holds 8 bytes and the copy into it below has no bound of its own. A name of
    // exactly 8 is stored without a NUL.
    if (s.name.size() > 8) throw Error("section name " + s.name + " is longer than 8 bytes");
    if (s.addr % kPeAlignment != 0) {
      throw Error("section " + s.name + " at " + Hex(s.addr) + " is not aligned to " +
                  Hex(kPeAlignment));
    }
    uint32_t characteristics = EFI_IMAGE_SCN_MEM_READ | AlignBits(s.addralign);
    if (s.flags & kShfExecInstr) {
      characteristics |= EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE;
    } else {
      // Zeroed data too: it executes in place.
      characteristics |= EFI_IMAGE_SCN_CNT_INITIALIZED_DATA;
      if (s.flags & kShfWrite) characteristics |= EFI_IMAGE_SCN_MEM_WRITE;
    }
    out.push_back(OutSection{s.name, s.addr, s.size, characteristics, elf.Contents(s)});
  }
  if (out.empty()) throw Error("the ELF file has no allocated sections");
  // The order matters below: the overlap test compares neighbours only, front() must be the lowest
  // section and back() the highest.
  std::sort(out.begin(), out.end(),
            [](const OutSection& a, const OutSection& b) { return a.rva < b.rva; });
  for (size_t i = 1; i < out.size(); ++i) {
    // Sections may touch. As each starts on a 0x20 boundary, rounding raw sizes up cannot reach
    // the next one: 0x31 bytes at 0x200 round up to end at 0x240, and the next section starts no
    // lower than that.
    if (uint64_t{out[i - 1].rva} + out[i - 1].size > out[i].rva) {
      throw Error("sections " + out[i - 1].name + " and " + out[i].name + " overlap");
    }
  }

  // Runs before .reloc is appended, so fields are matched against the module's own sections only.
  const Bytes relocations = BuildRelocationTable(AbsoluteFields(elf, out));
  const uint64_t data_end = uint64_t{out.back().rva} + out.back().size;
  if (!relocations.empty()) {
    out.push_back(OutSection{".reloc", static_cast<uint32_t>(AlignUp(data_end, kPeAlignment)),
                             static_cast<uint32_t>(relocations.size()),
                             EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ |
                                 EFI_IMAGE_SCN_MEM_DISCARDABLE | AlignBits(4),
                             relocations});
  }
  const uint64_t image_end = AlignUp(uint64_t{out.back().rva} + out.back().size, kPeAlignment);
  if (image_end > UINT32_MAX) throw Error("the image does not fit in 4 GiB");
  // Counted after .reloc is appended, since it needs a header too. Three sections take 332 + 3 *
  // 40 = 452 bytes, rounded up to 0x1E0, so the module must be linked with its first section there
  // or higher.
  const uint32_t size_of_headers =
      static_cast<uint32_t>(AlignUp(kStrippedSize + kSectionHeaderSize * out.size(), kPeAlignment));
  if (out.front().rva < size_of_headers) {
    throw Error("the first section, at " + Hex(out.front().rva) + ", overlaps the " +
                Hex(size_of_headers) + " bytes of PE headers");
  }
  const uint32_t entry = elf.entry();
  const bool entry_in_code = std::any_of(out.begin(), out.end(), [&](const OutSection& s) {
    return (s.characteristics & EFI_IMAGE_SCN_CNT_CODE) && entry >= s.rva && entry - s.rva < s.size;
  });
  if (!entry_in_code) throw Error("the entry point " + Hex(entry) + " is not in code");

  // The zero fill supplies the contents of NOBITS sections and the padding between sections, which
  // are not written again.
  Bytes image(image_end, 0);
  EFI_IMAGE_DOS_HEADER dos = {};
  dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
  dos.e_lfanew = kPeHeaderOffset;
  WriteLayout(image, 0, dos);

  EFI_IMAGE_NT_HEADERS32 nt = {};
  nt.Signature = EFI_IMAGE_NT_SIGNATURE;
  EFI_IMAGE_FILE_HEADER& coff = nt.FileHeader;
  coff.Machine = EFI_IMAGE_MACHINE_IA32;
  coff.NumberOfSections = static_cast<uint16_t>(out.size());
  coff.SizeOfOptionalHeader = kOptionalHeaderSize;
  coff.Characteristics = kCoffCharacteristics;

  EFI_IMAGE_OPTIONAL_HEADER32& opt = nt.OptionalHeader;
  for (const OutSection& s : out) {
    const uint32_t raw_size = static_cast<uint32_t>(AlignUp(s.size, kPeAlignment));
    if (s.characteristics & EFI_IMAGE_SCN_CNT_CODE) {
      opt.SizeOfCode += raw_size;
      // Sections come in ascending order, so the first of each kind sets the base. Zero can mean
      // unset because the headers occupy RVA 0.
      if (opt.BaseOfCode == 0) opt.BaseOfCode = s.rva;
    } else {
      opt.SizeOfInitializedData += raw_size;
      if (opt.BaseOfData == 0) opt.BaseOfData = s.rva;
    }
  }
  opt.Magic = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  opt.AddressOfEntryPoint = entry;
  opt.ImageBase = 0;  // linked at 0
  opt.SectionAlignment = kPeAlignment;
  opt.FileAlignment = kPeAlignment;
  opt.SizeOfImage = static_cast<uint32_t>(image_end);
  opt.SizeOfHeaders = size_of_headers;
  opt.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  opt.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  if (!relocations.empty()) {
    // The exact table size, not the rounded raw size: RelocatedFields would read zero padding as a
    // block of size 0 and throw. .reloc is still the last entry of out here.
    opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {out.back().rva, out.back().size};
  }
  WriteLayout(image, kPeHeaderOffset, nt);

  for (size_t i = 0; i < out.size(); ++i) {
    const OutSection& s = out[i];
    EFI_IMAGE_SECTION_HEADER header = {};
    std::copy(s.name.begin(), s.name.end(), header.Name);
    header.VirtualSize = s.size;
    header.VirtualAddress = s.rva;
    header.SizeOfRawData = static_cast<uint32_t>(AlignUp(s.size, kPeAlignment));
    header.PointerToRawData = s.rva;  // file offset == RVA
    header.Characteristics = s.characteristics;
    WriteLayout(image, kStrippedSize + kSectionHeaderSize * i, header);
    std::copy(s.data.begin(), s.data.end(), image.begin() + s.rva);
  }
  return image;
}

// Validates from the outside in: DOS header, PE signature, COFF and optional headers, then the
// section headers. The bytes are moved into the result only at the end, since each step reads from
// them.
PeImage ParsePe32(Bytes bytes) {
  PeImage pe;
  const auto dos = bytes.size() >= sizeof(EFI_IMAGE_DOS_HEADER)
                       ? ReadLayout<EFI_IMAGE_DOS_HEADER>(bytes, 0)
                       : EFI_IMAGE_DOS_HEADER{};
  if (dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) throw Error("no DOS header");
  const uint32_t pe_offset = dos.e_lfanew;
  if (!Fits(bytes.size(), pe_offset, offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader)) ||
      Read32(bytes, pe_offset) != EFI_IMAGE_NT_SIGNATURE) {
    throw Error("no PE signature");
  }
  const uint64_t coff_offset = uint64_t{pe_offset} + offsetof(EFI_IMAGE_NT_HEADERS32, FileHeader);
  const auto coff = ReadLayout<EFI_IMAGE_FILE_HEADER>(bytes, coff_offset);
  pe.machine = coff.Machine;
  // Without relocations the image could not be rebased for the address it runs at.
  if (coff.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) throw Error("relocations stripped");
  const uint64_t opt_offset = coff_offset + sizeof(EFI_IMAGE_FILE_HEADER);
  if (coff.SizeOfOptionalHeader != kOptionalHeaderSize ||
      Read16(bytes, opt_offset) != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    throw Error("not a PE32 image with 16 data directories");
  }
  if (!Fits(bytes.size(), opt_offset, kOptionalHeaderSize)) {
    throw Error("the optional header does not fit in the image");
  }
  const auto opt = ReadLayout<EFI_IMAGE_OPTIONAL_HEADER32>(bytes, opt_offset);
  if (opt.NumberOfRvaAndSizes != EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) {
    throw Error("not a PE32 image with 16 data directories");
  }
  // The section headers start here, for ElfToPe32's images at 0x54 + 4 + 20 + 224 = 332.
  pe.stripped_size = static_cast<uint32_t>(opt_offset + coff.SizeOfOptionalHeader);
  pe.entry = opt.AddressOfEntryPoint;
  pe.base_of_code = opt.BaseOfCode;
  pe.image_base = opt.ImageBase;
  pe.size_of_image = opt.SizeOfImage;
  pe.subsystem = opt.Subsystem;
  pe.reloc_rva = opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress;
  pe.reloc_size = opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size;
  pe.debug_rva = opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress;
  pe.debug_size = opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG].Size;
  if (!Fits(bytes.size(), pe.stripped_size, uint64_t{coff.NumberOfSections} * kSectionHeaderSize)) {
    throw Error("the section headers do not fit in the image");
  }
  for (uint32_t i = 0; i < coff.NumberOfSections; ++i) {
    const auto header = ReadLayout<EFI_IMAGE_SECTION_HEADER>(
        bytes, pe.stripped_size + uint64_t{kSectionHeaderSize} * i);
    PeSection s;
    for (int c = 0; c < 8 && header.Name[c] != 0; ++c) s.name += static_cast<char>(header.Name[c]);
    s.virtual_size = header.VirtualSize;
    s.rva = header.VirtualAddress;
    s.raw_size = header.SizeOfRawData;
    s.raw_offset = header.PointerToRawData;
    s.characteristics = header.Characteristics;
    // A virtual size above the raw size would need a loader to add zeros, and an image that
    // executes in place must hold them already.
    if (s.raw_offset != s.rva || !Fits(bytes.size(), s.raw_offset, s.raw_size) ||
        s.virtual_size > s.raw_size) {
      throw Error("section " + s.name + " does not lie at file offset == RVA inside the image");
    }
    pe.sections.push_back(s);
  }
  // With a size of 0 there is no table, and its RVA is not checked.
  if (pe.reloc_size != 0 && !Fits(bytes.size(), pe.reloc_rva, pe.reloc_size)) {
    throw Error("the relocation directory lies outside the image");
  }
  pe.bytes = std::move(bytes);
  return pe;
}

// The offset indexes the bytes directly, which works for a directory RVA because file offset and
// RVA are equal. A size of 0 returns no fields.
std::vector<uint32_t> RelocatedFields(const Bytes& bytes, uint32_t table_offset,
                                      uint32_t table_size) {
  if (!Fits(bytes.size(), table_offset, table_size)) throw Error("relocation table out of range");
  std::vector<uint32_t> fields;
  uint64_t at = table_offset;
  const uint64_t end = uint64_t{table_offset} + table_size;
  // Each block is at least its 8-byte header long, so the walk ends.
  while (at < end) {
    if (end - at < sizeof(EFI_IMAGE_BASE_RELOCATION)) {
      throw Error("truncated relocation block at " + Hex(at));
    }
    const auto block = ReadLayout<EFI_IMAGE_BASE_RELOCATION>(bytes, at);
    const uint32_t page = block.VirtualAddress;
    const uint32_t size = block.SizeOfBlock;
    // The size counts the block's own header, and entries are 2 bytes each. Less than a header
    // could stall the walk, and an odd size would let the last entry run past the block.
    if (size < sizeof(block) || size % 2 != 0 || size > end - at) {
      throw Error("relocation block at " + Hex(at) + " has size " + Hex(size));
    }
    for (uint64_t e = at + sizeof(block); e < at + size; e += 2) {
      const uint16_t entry = Read16(bytes, e);
      const uint8_t type = static_cast<uint8_t>(entry >> 12);
      if (type == EFI_IMAGE_REL_BASED_ABSOLUTE) continue;
      if (type != EFI_IMAGE_REL_BASED_HIGHLOW) {
        throw Error("relocation type " + std::to_string(type));
      }
      // In a block for page 0x1000, entry 0x3010 has type 3 and offset 0x010, so it names RVA
      // 0x1010.
      const uint64_t rva = uint64_t{page} + (entry & 0xFFF);
      // The field is 4 bytes wide, so its last byte must still have a 32-bit address.
      if (rva > UINT32_MAX - 3) throw Error("relocation past 4 GiB in block at " + Hex(at));
      fields.push_back(static_cast<uint32_t>(rva));
    }
    at += size;
  }
  return fields;
}

}  // namespace peipack
