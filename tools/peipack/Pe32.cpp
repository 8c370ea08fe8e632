#include "tools/peipack/Pe32.h"

#include <algorithm>
#include <bit>
#include <map>

namespace peipack {
namespace {

constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kOptionalHeaderSize = 224;  // PE32 with 16 data directories
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kDataDirectories = 16;
constexpr uint32_t kDirectoryBaseReloc = 5;
constexpr uint32_t kDirectoryDebug = 6;
constexpr uint16_t kOptionalMagicPe32 = 0x10B;
// Executable image, 32-bit machine, no line numbers, local symbols or debug information.
constexpr uint16_t kCoffCharacteristics = 0x0002 | 0x0100 | 0x0004 | 0x0008 | 0x0200;
constexpr uint16_t kCoffRelocsStripped = 0x0001;
constexpr uint32_t kScnInitializedData = 0x00000040;
constexpr uint32_t kScnMemDiscardable = 0x02000000;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnAlignShift = 20;
constexpr uint32_t kScnAlignMask = 0x00F00000;
constexpr uint32_t kPage = 0x1000;
// The TE header of an FFS TE section lies 4 bytes (the section header) after the file data.
constexpr uint32_t kTeSectionHeader = 4;

// The PE header sits where StrippedSize - 40 - 4 is a multiple of the section alignment: the TE
// form, as the first section of an FFS file, then has its image base at the alignment of the
// file data (the TE header lies at ImageBase + StrippedSize - 40).
constexpr uint32_t kPeHeaderOffset = 0x54;
constexpr uint32_t kStrippedSize = kPeHeaderOffset + 4 + kCoffHeaderSize + kOptionalHeaderSize;
static_assert((kStrippedSize - kTeHeaderSize - kTeSectionHeader) % kPeAlignment == 0);
static_assert(kPeHeaderOffset >= 0x40 && kPeHeaderOffset % 4 == 0);

struct OutSection {
  std::string name;
  uint32_t rva;
  uint32_t size;
  uint32_t characteristics;
  Bytes data;  // empty for a NOBITS section: zeros in the file
};

uint32_t AlignBits(uint32_t alignment) {
  if (alignment <= 1) return 1u << kScnAlignShift;
  if (!std::has_single_bit(alignment) || alignment > 0x2000) {
    throw Error("section alignment " + Hex(alignment) + " has no PE encoding");
  }
  return static_cast<uint32_t>(std::countr_zero(alignment) + 1) << kScnAlignShift;
}

Bytes BuildRelocationTable(const std::vector<uint32_t>& sorted_rvas) {
  std::map<uint32_t, std::vector<uint16_t>> pages;
  for (uint32_t rva : sorted_rvas) {
    pages[rva & ~(kPage - 1)].push_back(
        static_cast<uint16_t>(kRelocHighLow << 12 | (rva & (kPage - 1))));
  }
  Bytes table;
  for (auto& [page, entries] : pages) {
    if (entries.size() % 2 != 0) entries.push_back(kRelocAbsolute << 12);  // 4-byte block size
    const size_t at = table.size();
    table.resize(at + 8 + 2 * entries.size());
    Write32(table, at, page);
    Write32(table, at + 4, static_cast<uint32_t>(8 + 2 * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) Write16(table, at + 8 + 2 * i, entries[i]);
  }
  return table;
}

// Every R_386_32 field in an allocated section, sorted. Other relocation kinds are PC-relative
// inside the image and need no fixing; anything else cannot be expressed.
std::vector<uint32_t> AbsoluteFields(const Elf32& elf, const std::vector<OutSection>& out) {
  const std::vector<ElfSymbol> symbols = elf.Symbols();
  std::vector<uint32_t> rvas;
  for (const ElfSection& rel : elf.sections()) {
    if (rel.type == kShtRela) throw Error("RELA relocations in " + rel.name);
    if (rel.type != kShtRel || rel.info >= elf.sections().size()) continue;
    const ElfSection& target = elf.sections()[rel.info];
    if ((target.flags & kShfAlloc) == 0) continue;
    for (const ElfRelocation& r : elf.Relocations(rel)) {
      if (r.type == kR386None || r.type == kR386Pc32 || r.type == kR386Plt32) continue;
      if (r.type != kR386Abs32) {
        throw Error("relocation type " + std::to_string(r.type) + " at " + Hex(r.offset) +
                    " has no PE base-relocation form");
      }
      if (r.symbol >= symbols.size()) throw Error("relocation at " + Hex(r.offset) + ": no symbol");
      const ElfSymbol& symbol = symbols[r.symbol];
      if (symbol.shndx == kShnUndef) throw Error("undefined symbol " + symbol.name);
      if (symbol.shndx == kShnAbs) continue;  // an absolute value moves with no image
      const bool inside = std::any_of(out.begin(), out.end(), [&](const OutSection& s) {
        return r.offset >= s.rva && Fits(s.size, r.offset - s.rva, 4) && !s.data.empty();
      });
      if (!inside) throw Error("relocation at " + Hex(r.offset) + " outside the image's data");
      rvas.push_back(r.offset);
    }
  }
  std::sort(rvas.begin(), rvas.end());
  rvas.erase(std::unique(rvas.begin(), rvas.end()), rvas.end());
  return rvas;
}

}  // namespace

uint32_t PeSection::ContentAlignment() const {
  const uint32_t bits = (characteristics & kScnAlignMask) >> kScnAlignShift;
  return bits == 0 ? 1 : 1u << (bits - 1);
}

Bytes ElfToPe32(const Elf32& elf) {
  std::vector<OutSection> out;
  for (const ElfSection& s : elf.sections()) {
    if ((s.flags & kShfAlloc) == 0 || s.size == 0) continue;
    if (s.type != kShtProgbits && s.type != kShtNobits) {
      throw Error("allocated section " + s.name + " is neither code nor data");
    }
    if (s.name.size() > 8) throw Error("section name " + s.name + " is longer than 8 bytes");
    if (s.addr % kPeAlignment != 0) {
      throw Error("section " + s.name + " at " + Hex(s.addr) + " is not aligned to " +
                  Hex(kPeAlignment));
    }
    uint32_t characteristics = kScnMemRead | AlignBits(s.addralign);
    if (s.flags & kShfExecInstr) {
      characteristics |= kScnCode | kScnMemExecute;
    } else {
      characteristics |= kScnInitializedData;  // zeroed data too: it executes in place
      if (s.flags & kShfWrite) characteristics |= kScnMemWrite;
    }
    out.push_back(OutSection{s.name, s.addr, s.size, characteristics, elf.Contents(s)});
  }
  if (out.empty()) throw Error("the ELF file has no allocated sections");
  std::sort(out.begin(), out.end(),
            [](const OutSection& a, const OutSection& b) { return a.rva < b.rva; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (uint64_t{out[i - 1].rva} + out[i - 1].size > out[i].rva) {
      throw Error("sections " + out[i - 1].name + " and " + out[i].name + " overlap");
    }
  }

  const Bytes relocations = BuildRelocationTable(AbsoluteFields(elf, out));
  const uint64_t data_end = uint64_t{out.back().rva} + out.back().size;
  if (!relocations.empty()) {
    out.push_back(OutSection{".reloc", static_cast<uint32_t>(AlignUp(data_end, kPeAlignment)),
                             static_cast<uint32_t>(relocations.size()),
                             kScnInitializedData | kScnMemRead | kScnMemDiscardable | AlignBits(4),
                             relocations});
  }
  const uint64_t image_end = AlignUp(uint64_t{out.back().rva} + out.back().size, kPeAlignment);
  if (image_end > UINT32_MAX) throw Error("the image does not fit in 4 GiB");
  const uint32_t size_of_headers =
      static_cast<uint32_t>(AlignUp(kStrippedSize + kSectionHeaderSize * out.size(), kPeAlignment));
  if (out.front().rva < size_of_headers) {
    throw Error("the first section, at " + Hex(out.front().rva) + ", overlaps the " +
                Hex(size_of_headers) + " bytes of PE headers");
  }
  const uint32_t entry = elf.entry();
  const bool entry_in_code = std::any_of(out.begin(), out.end(), [&](const OutSection& s) {
    return (s.characteristics & kScnCode) && entry >= s.rva && entry - s.rva < s.size;
  });
  if (!entry_in_code) throw Error("the entry point " + Hex(entry) + " is not in code");

  Bytes image(image_end, 0);
  image[0] = 'M';
  image[1] = 'Z';
  Write32(image, 0x3C, kPeHeaderOffset);
  Write32(image, kPeHeaderOffset, 0x00004550);  // "PE\0\0"
  const uint32_t coff = kPeHeaderOffset + 4;
  Write16(image, coff, kMachineI386);
  Write16(image, coff + 2, static_cast<uint16_t>(out.size()));
  Write16(image, coff + 16, kOptionalHeaderSize);
  Write16(image, coff + 18, kCoffCharacteristics);

  uint32_t size_of_code = 0;
  uint32_t size_of_data = 0;
  uint32_t base_of_code = 0;
  uint32_t base_of_data = 0;
  for (const OutSection& s : out) {
    const uint32_t raw_size = static_cast<uint32_t>(AlignUp(s.size, kPeAlignment));
    if (s.characteristics & kScnCode) {
      size_of_code += raw_size;
      if (base_of_code == 0) base_of_code = s.rva;
    } else {
      size_of_data += raw_size;
      if (base_of_data == 0) base_of_data = s.rva;
    }
  }
  const uint32_t opt = coff + kCoffHeaderSize;
  Write16(image, opt, kOptionalMagicPe32);
  Write32(image, opt + 4, size_of_code);
  Write32(image, opt + 8, size_of_data);
  Write32(image, opt + 16, entry);
  Write32(image, opt + 20, base_of_code);
  Write32(image, opt + 24, base_of_data);
  Write32(image, opt + 28, 0);  // ImageBase: linked at 0
  Write32(image, opt + 32, kPeAlignment);
  Write32(image, opt + 36, kPeAlignment);
  Write32(image, opt + 56, static_cast<uint32_t>(image_end));
  Write32(image, opt + 60, size_of_headers);
  Write16(image, opt + 68, kSubsystemBootServiceDriver);
  Write32(image, opt + 92, kDataDirectories);
  if (!relocations.empty()) {
    Write32(image, opt + 96 + 8 * kDirectoryBaseReloc, out.back().rva);
    Write32(image, opt + 96 + 8 * kDirectoryBaseReloc + 4, out.back().size);
  }

  for (size_t i = 0; i < out.size(); ++i) {
    const OutSection& s = out[i];
    const uint32_t header = kStrippedSize + static_cast<uint32_t>(kSectionHeaderSize * i);
    std::copy(s.name.begin(), s.name.end(), image.begin() + header);
    Write32(image, header + 8, s.size);
    Write32(image, header + 12, s.rva);
    Write32(image, header + 16, static_cast<uint32_t>(AlignUp(s.size, kPeAlignment)));
    Write32(image, header + 20, s.rva);  // file offset == RVA
    Write32(image, header + 36, s.characteristics);
    std::copy(s.data.begin(), s.data.end(), image.begin() + s.rva);
  }
  return image;
}

PeImage ParsePe32(Bytes bytes) {
  PeImage pe;
  if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') throw Error("no DOS header");
  const uint32_t pe_offset = Read32(bytes, 0x3C);
  if (!Fits(bytes.size(), pe_offset, 4 + kCoffHeaderSize) ||
      Read32(bytes, pe_offset) != 0x00004550) {
    throw Error("no PE signature");
  }
  const uint64_t coff = uint64_t{pe_offset} + 4;
  pe.machine = Read16(bytes, coff);
  const uint16_t section_count = Read16(bytes, coff + 2);
  const uint16_t optional_size = Read16(bytes, coff + 16);
  if (Read16(bytes, coff + 18) & kCoffRelocsStripped) throw Error("relocations stripped");
  const uint64_t opt = coff + kCoffHeaderSize;
  if (optional_size != kOptionalHeaderSize || Read16(bytes, opt) != kOptionalMagicPe32 ||
      Read32(bytes, opt + 92) != kDataDirectories) {
    throw Error("not a PE32 image with 16 data directories");
  }
  pe.stripped_size = static_cast<uint32_t>(opt + optional_size);
  pe.entry = Read32(bytes, opt + 16);
  pe.base_of_code = Read32(bytes, opt + 20);
  pe.image_base = Read32(bytes, opt + 28);
  pe.size_of_image = Read32(bytes, opt + 56);
  pe.subsystem = Read16(bytes, opt + 68);
  pe.reloc_rva = Read32(bytes, opt + 96 + 8 * kDirectoryBaseReloc);
  pe.reloc_size = Read32(bytes, opt + 96 + 8 * kDirectoryBaseReloc + 4);
  pe.debug_rva = Read32(bytes, opt + 96 + 8 * kDirectoryDebug);
  pe.debug_size = Read32(bytes, opt + 96 + 8 * kDirectoryDebug + 4);
  if (!Fits(bytes.size(), pe.stripped_size, uint64_t{section_count} * kSectionHeaderSize)) {
    throw Error("the section headers do not fit in the image");
  }
  for (uint32_t i = 0; i < section_count; ++i) {
    const uint64_t header = pe.stripped_size + uint64_t{kSectionHeaderSize} * i;
    PeSection s;
    for (int c = 0; c < 8 && bytes[header + c] != 0; ++c)
      s.name += static_cast<char>(bytes[header + c]);
    s.virtual_size = Read32(bytes, header + 8);
    s.rva = Read32(bytes, header + 12);
    s.raw_size = Read32(bytes, header + 16);
    s.raw_offset = Read32(bytes, header + 20);
    s.characteristics = Read32(bytes, header + 36);
    if (s.raw_offset != s.rva || !Fits(bytes.size(), s.raw_offset, s.raw_size) ||
        s.virtual_size > s.raw_size) {
      throw Error("section " + s.name + " does not lie at file offset == RVA inside the image");
    }
    pe.sections.push_back(s);
  }
  if (pe.reloc_size != 0 && !Fits(bytes.size(), pe.reloc_rva, pe.reloc_size)) {
    throw Error("the relocation directory lies outside the image");
  }
  pe.bytes = std::move(bytes);
  return pe;
}

std::vector<uint32_t> RelocatedFields(const Bytes& bytes, uint32_t table_offset,
                                      uint32_t table_size) {
  if (!Fits(bytes.size(), table_offset, table_size)) throw Error("relocation table out of range");
  std::vector<uint32_t> fields;
  uint64_t at = table_offset;
  const uint64_t end = uint64_t{table_offset} + table_size;
  // Each block is at least its 8-byte header long, so the walk ends.
  while (at < end) {
    if (end - at < 8) throw Error("truncated relocation block at " + Hex(at));
    const uint32_t page = Read32(bytes, at);
    const uint32_t size = Read32(bytes, at + 4);
    if (size < 8 || size % 2 != 0 || size > end - at) {
      throw Error("relocation block at " + Hex(at) + " has size " + Hex(size));
    }
    for (uint64_t e = at + 8; e < at + size; e += 2) {
      const uint16_t entry = Read16(bytes, e);
      const uint8_t type = static_cast<uint8_t>(entry >> 12);
      if (type == kRelocAbsolute) continue;
      if (type != kRelocHighLow) throw Error("relocation type " + std::to_string(type));
      const uint64_t rva = uint64_t{page} + (entry & 0xFFF);
      if (rva > UINT32_MAX - 3) throw Error("relocation past 4 GiB in block at " + Hex(at));
      fields.push_back(static_cast<uint32_t>(rva));
    }
    at += size;
  }
  return fields;
}

}  // namespace peipack
