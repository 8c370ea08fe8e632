// The native engine: the module is host code linked into this program, so running it is a
// call. Its writable state is put back to the bytes of a fresh image before every load.
#pragma once
#include <string>

#include "sim/foundation/Engine.h"

namespace sim {

class NativeEngine : public Engine {
 public:
  const char* Name() const override { return "native"; }
  void LoadPeim(EFI_PEI_FILE_HANDLE file) override;
  EFI_STATUS RunPeim(EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES** services) override;
  uint64_t CallGuest(uintptr_t function, std::span<const uint32_t> args) override;
  // The module is part of this program: its image is the program's.
  std::pair<uint32_t, uint32_t> ImageRange() const override;
  std::string SymbolAt(uint32_t address) const override;
  // The module's stack and what else it holds outside this program's image, to read and write;
  // the program's image to read, and of it only the module's own state to write.
  bool ModuleHostMemory(uint32_t address, uint32_t size, bool write) const override;
};

}  // namespace sim
