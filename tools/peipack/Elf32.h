// A bounds-checked reader of the linked module: an IA-32 ELF32 executable with its section
// headers, symbols and the relocations the link kept (--emit-relocs).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/peipack/Bytes.h"

namespace peipack {

inline constexpr uint32_t kShtProgbits = 1;
inline constexpr uint32_t kShtSymtab = 2;
inline constexpr uint32_t kShtStrtab = 3;
inline constexpr uint32_t kShtRela = 4;
inline constexpr uint32_t kShtNobits = 8;
inline constexpr uint32_t kShtRel = 9;
inline constexpr uint32_t kShfWrite = 0x1;
inline constexpr uint32_t kShfAlloc = 0x2;
inline constexpr uint32_t kShfExecInstr = 0x4;
inline constexpr uint16_t kShnUndef = 0;
inline constexpr uint16_t kShnAbs = 0xFFF1;
inline constexpr uint8_t kR386None = 0;
inline constexpr uint8_t kR386Abs32 = 1;  // R_386_32: a 32-bit absolute address
inline constexpr uint8_t kR386Pc32 = 2;
inline constexpr uint8_t kR386Plt32 = 4;

struct ElfSection {
  std::string name;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t addr = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint32_t addralign = 0;
};

struct ElfSymbol {
  std::string name;
  uint32_t value = 0;
  uint16_t shndx = 0;
};

struct ElfRelocation {
  uint32_t offset = 0;  // the address of the field in an executable
  uint8_t type = 0;
  uint32_t symbol = 0;
};

class Elf32 {
 public:
  // Throws Error unless the file is a little-endian IA-32 ELF32 executable whose section table,
  // section names and section contents all lie inside it.
  explicit Elf32(Bytes file);

  uint32_t entry() const { return entry_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  // A section's bytes (NOBITS sections have none).
  Bytes Contents(const ElfSection& section) const;
  // The symbols of the symbol table (empty when there is none), by index.
  std::vector<ElfSymbol> Symbols() const;
  // The entries of a REL section.
  std::vector<ElfRelocation> Relocations(const ElfSection& rel) const;

 private:
  std::string StringAt(const ElfSection& table, uint32_t offset) const;

  Bytes file_;
  uint32_t entry_ = 0;
  std::vector<ElfSection> sections_;
};

}  // namespace peipack
