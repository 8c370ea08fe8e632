// The module's firmware image as the build wrote it, linked into this program: its FFS file (TE
// image, dependency expression, name), which the default board's module volume carries byte for
// byte, and the image's symbols, which name the functions of the running image.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {

std::span<const uint8_t> ModuleFfsFile();
// The linked image (module.elf) with its symbol table and debug information (line table).
std::span<const uint8_t> ModuleElfFile();

// Names of an image's functions and data by RVA, sorted.
using SymbolList = std::vector<std::pair<uint32_t, std::string>>;
// "Function+0x12" for an offset in the linked image (its RVA), or empty when no symbol of the
// list lies at or below it.
std::string SymbolAt(const SymbolList& symbols, uint32_t rva);
// SymbolAt in the build's own image.
std::string ModuleSymbolAt(uint32_t rva);
// The RVA of the image's function or data of this name (without its parameter list), if any.
std::optional<uint32_t> ModuleSymbolAddress(const std::string& name);

}  // namespace sim
