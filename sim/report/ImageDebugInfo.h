// What a linked firmware image's ELF file says about its code: the source line of every address
// range (from the DWARF line table) and the functions (from the symbol table). Coverage reports
// map executed instructions to source lines through it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/engine/ModuleFirmware.h"

namespace sim {

// [begin, end) of the image's code comes from `line` of files[file].
struct LineRange {
  uint32_t begin;
  uint32_t end;
  uint32_t file;
  uint32_t line;
};

struct ImageFunction {
  std::string name;  // as linked (mangled)
  uint32_t address;
  uint32_t size;
};

struct ImageDebugInfo {
  std::vector<std::string> files;        // absolute paths, as the compiler named them
  std::vector<LineRange> ranges;         // sorted by begin, none empty
  std::vector<ImageFunction> functions;  // sorted by address

  // The range holding `address`, or null.
  const LineRange* RangeAt(uint32_t address) const;
};

// Reads a little-endian ELF32 file's executable sections, symbol table and DWARF 4 or 5 line
// table. Rows of code the link dropped (sequences outside every executable section) are left
// out. Throws std::runtime_error naming what it cannot read.
ImageDebugInfo ReadImageDebugInfo(std::span<const uint8_t> elf);

// The functions by address, named as their source names them (demangled, without the parameter
// list), for naming the code at an address.
SymbolList FunctionNames(const ImageDebugInfo& info);

}  // namespace sim
