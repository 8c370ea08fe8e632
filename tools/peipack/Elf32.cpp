/*
 * Parses a 32-bit x86 ELF executable held in memory. The constructor checks the header, loads the
 * section table and then resolves section names, throwing Error at the first thing that does not
 * fit. The other methods work from that table and the file bytes the object keeps, decoding
 * symbols and relocations anew on each call, so callers pass in sections taken from the same
 * object.
 */
#include "tools/peipack/Elf32.h"

#include <cstring>

namespace peipack {
namespace {

constexpr uint32_t kEhdrSize = 52;
constexpr uint32_t kShdrSize = 40;
constexpr uint32_t kSymSize = 16;
constexpr uint32_t kRelSize = 8;
constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEm386 = 3;

}  // namespace

Elf32::Elf32(Bytes file) : file_(std::move(file)) {
  static constexpr uint8_t kIdent[6] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* LE */};
  if (file_.size() < kEhdrSize || std::memcmp(file_.data(), kIdent, sizeof(kIdent)) != 0) {
    throw Error("not a little-endian ELF32 file");
  }
  if (Read16(file_, 16) != kEtExec || Read16(file_, 18) != kEm386) {
    throw Error("not an IA-32 ELF executable");
  }
  entry_ = Read32(file_, 24);
  const uint32_t shoff = Read32(file_, 32);
  const uint16_t shentsize = Read16(file_, 46);
  const uint16_t shnum = Read16(file_, 48);
  const uint16_t shstrndx = Read16(file_, 50);
  // Entries are read at a fixed 40-byte step, so any other entry size is refused. The product is
  // taken in 64 bits, and shstrndx is checked here because it indexes sections_ further down.
  if (shnum == 0 || shentsize != kShdrSize ||
      !Fits(file_.size(), shoff, uint64_t{shnum} * kShdrSize) || shstrndx >= shnum) {
    throw Error("the ELF section table does not fit in the file");
  }
  // Names wait for a second pass, since the section that holds them may come later in the table
  // than the sections it names.
  std::vector<uint32_t> name_offsets;
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t at = shoff + uint64_t{i} * kShdrSize;
    ElfSection s;
    name_offsets.push_back(Read32(file_, at));
    s.type = Read32(file_, at + 4);
    s.flags = Read32(file_, at + 8);
    s.addr = Read32(file_, at + 12);
    s.offset = Read32(file_, at + 16);
    s.size = Read32(file_, at + 20);
    s.link = Read32(file_, at + 24);
    s.info = Read32(file_, at + 28);
    s.addralign = Read32(file_, at + 32);
    // A NOBITS section occupies no file bytes, so its offset and size are not held to the file's
    // length. Entry 0 is the reserved null entry.
    if (i != 0 && s.type != kShtNobits && !Fits(file_.size(), s.offset, s.size)) {
      throw Error("ELF section " + std::to_string(i) + " lies outside the file");
    }
    sections_.push_back(s);
  }
  if (sections_[shstrndx].type != kShtStrtab) throw Error("the ELF section names are no table");
  for (uint32_t i = 0; i < shnum; ++i) {
    sections_[i].name = StringAt(sections_[shstrndx], name_offsets[i]);
  }
}

std::string Elf32::StringAt(const ElfSection& table, uint32_t offset) const {
  if (offset >= table.size) throw Error("an ELF name lies outside its string table");
  const uint8_t* begin = file_.data() + table.offset + offset;
  // The search stops at the table's end, so a name lacking its terminator is an error and never
  // runs on into the bytes that follow.
  const void* end = std::memchr(begin, 0, table.size - offset);
  if (end == nullptr) throw Error("an ELF name runs past its string table");
  return std::string(reinterpret_cast<const char*>(begin),
                     static_cast<size_t>(static_cast<const uint8_t*>(end) - begin));
}

Bytes Elf32::Contents(const ElfSection& section) const {
  if (section.type == kShtNobits) return {};
  const auto* begin = file_.data() + section.offset;
  return Bytes(begin, begin + section.size);
}

std::vector<ElfSymbol> Elf32::Symbols() const {
  std::vector<ElfSymbol> symbols;
  for (const ElfSection& table : sections_) {
    if (table.type != kShtSymtab) continue;
    if (table.size % kSymSize != 0 || table.link >= sections_.size() ||
        sections_[table.link].type != kShtStrtab) {
      throw Error("malformed ELF symbol table");
    }
    // Every entry is kept, including the null symbol at 0, so a position in the result equals the
    // ELF symbol index.
    for (uint32_t at = table.offset; at < table.offset + table.size; at += kSymSize) {
      ElfSymbol symbol;
      symbol.name = StringAt(sections_[table.link], Read32(file_, at));
      symbol.value = Read32(file_, at + 4);
      symbol.shndx = Read16(file_, at + 14);
      symbols.push_back(symbol);
    }
    // Only the first symbol table is used.
    break;
  }
  return symbols;
}

std::vector<ElfRelocation> Elf32::Relocations(const ElfSection& rel) const {
  if (rel.type != kShtRel || rel.size % kRelSize != 0) throw Error("malformed ELF REL section");
  std::vector<ElfRelocation> relocations;
  for (uint32_t at = rel.offset; at < rel.offset + rel.size; at += kRelSize) {
    const uint32_t info = Read32(file_, at + 4);
    // The low byte of info is the type and the upper 24 bits are the symbol index: 0x501 is type 1
    // against symbol 5.
    relocations.push_back(ElfRelocation{Read32(file_, at), static_cast<uint8_t>(info), info >> 8});
  }
  return relocations;
}

}  // namespace peipack
