// A module image from outside this program (an older release, a colleague's build): the PEIM
// file the board's module volume carries in place of the build's own, taken from an FFS file, a
// firmware volume or a bare PE32 or TE image, and the symbols that name its functions. The bytes
// are untrusted: every header is checked before anything is taken from it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/engine/ModuleFirmware.h"

namespace sim {

struct ModuleImage {
  std::string path;          // the file it came from
  std::string form;          // "FFS file", "firmware volume", "PE32 image" or "TE image"
  uint64_t file_size = 0;    // of that file
  std::vector<uint8_t> ffs;  // the PEIM file the module volume carries
  // The same executable image as the build's own (its TE image, or the PE32 it was made from):
  // the build's symbols name its functions.
  bool builds_own = false;

  // The linked image (ELF) whose symbols name its functions, when one was given, and those
  // symbols; else the build's when the image is the build's own, else none.
  std::string symbols_file;
  SymbolList symbols;

  // "Function+0x12" at an RVA of the image, or empty when it has no symbols there.
  std::string SymbolAt(uint32_t rva) const;
  // Where the symbols come from: the ELF file, "the firmware build's" or "none".
  std::string SymbolsFrom() const;
};

// The image in `bytes` (the contents of the file `path`), decided by content: a firmware volume
// (its PEIM file named like the module's, else its first), an FFS file with a valid header
// checksum, or a PE32 ("MZ") or TE ("VZ") image, which is wrapped as the module's PEIM file
// (the build's file's name, dependency expression and UI). Symbols are the build's when the
// image is the build's own, else none. nullopt with a one-line reason when the bytes hold no
// PEIM, or its image is malformed, not IA-32, or does not load.
std::optional<ModuleImage> ParseModuleImage(std::span<const uint8_t> bytes, const std::string& path,
                                            std::string* error);

}  // namespace sim
