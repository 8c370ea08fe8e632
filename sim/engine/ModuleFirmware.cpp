#include "sim/engine/ModuleFirmware.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

// The build passes the paths of what it wrote: the FFS file, the symbol list of the linked
// image (`nm -C` lines: address, type, name) and the linked image with its debug information.
// The labels are global (hidden): a link-time optimised build may place this asm and the code
// that reads it in different partitions.
asm(".section .rodata\n"
    ".balign 8\n"
    ".globl sim_module_ffs_begin, sim_module_ffs_end\n"
    ".globl sim_module_symbols_begin, sim_module_symbols_end\n"
    ".globl sim_module_elf_begin, sim_module_elf_end\n"
    ".hidden sim_module_ffs_begin, sim_module_ffs_end\n"
    ".hidden sim_module_symbols_begin, sim_module_symbols_end\n"
    ".hidden sim_module_elf_begin, sim_module_elf_end\n"
    "sim_module_ffs_begin:\n"
    ".incbin \"" PEISIM_MODULE_FFS
    "\"\n"
    "sim_module_ffs_end:\n"
    "sim_module_symbols_begin:\n"
    ".incbin \"" PEISIM_MODULE_SYMBOLS
    "\"\n"
    "sim_module_symbols_end:\n"
    "sim_module_elf_begin:\n"
    ".incbin \"" PEISIM_MODULE_ELF
    "\"\n"
    "sim_module_elf_end:\n"
    ".previous\n");
extern "C" const uint8_t sim_module_ffs_begin[];
extern "C" const uint8_t sim_module_ffs_end[];
extern "C" const char sim_module_symbols_begin[];
extern "C" const char sim_module_symbols_end[];
extern "C" const uint8_t sim_module_elf_begin[];
extern "C" const uint8_t sim_module_elf_end[];

namespace sim {
namespace {

// Functions and data of the image by RVA, sorted; the image is linked at 0.
const SymbolList& Symbols() {
  static const auto* symbols = [] {
    auto* out = new SymbolList;
    std::istringstream in(std::string(sim_module_symbols_begin, sim_module_symbols_end));
    for (std::string line; std::getline(in, line);) {
      unsigned address = 0;
      char type = 0;
      int consumed = 0;
      if (std::sscanf(line.c_str(), "%x %c %n", &address, &type, &consumed) != 2) continue;
      std::string name = line.substr(static_cast<size_t>(consumed));
      const size_t paren = name.find('(');
      if (paren != std::string::npos) name.resize(paren);  // the name, not the parameter list
      out->emplace_back(address, name);
    }
    std::sort(out->begin(), out->end());
    return out;
  }();
  return *symbols;
}

}  // namespace

std::span<const uint8_t> ModuleFfsFile() { return {sim_module_ffs_begin, sim_module_ffs_end}; }
std::span<const uint8_t> ModuleElfFile() { return {sim_module_elf_begin, sim_module_elf_end}; }

std::string SymbolAt(const SymbolList& symbols, uint32_t rva) {
  auto it = std::upper_bound(symbols.begin(), symbols.end(), rva,
                             [](uint32_t a, const auto& s) { return a < s.first; });
  if (it == symbols.begin()) return "";
  --it;
  if (rva == it->first) return it->second;
  char offset[16];
  std::snprintf(offset, sizeof(offset), "+0x%X", rva - it->first);
  return it->second + offset;
}

std::string ModuleSymbolAt(uint32_t rva) { return SymbolAt(Symbols(), rva); }

std::optional<uint32_t> ModuleSymbolAddress(const std::string& name) {
  for (const auto& [rva, symbol] : Symbols()) {
    if (symbol == name) return rva;
  }
  return std::nullopt;
}

}  // namespace sim
