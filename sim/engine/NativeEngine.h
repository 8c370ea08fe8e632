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
};

}  // namespace sim
