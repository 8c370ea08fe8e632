// How the module's code runs. The Foundation owns the PEI services, PPIs, HOBs and variables;
// an engine owns the module's code: host code linked into this program, or the firmware image
// executed under CPU emulation. The Foundation dispatches the PEIM and calls back into it (notify
// callbacks) only through this interface.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "pi/PeiServices.h"
#include "sim/base/Format.h"

namespace sim {

class Foundation;

class Engine {
 public:
  virtual ~Engine() = default;
  // "native", "emulated".
  virtual const char* Name() const = 0;
  // The Foundation this engine runs the module for; called once, when the Foundation is made.
  virtual void Attach(Foundation& /*foundation*/) {}
  // Loads a fresh image of the PEIM in this file (its writable data as the file holds it), so
  // that its operations can be called one at a time. `file` may be null where the volume holds
  // no file for the module; an engine that needs the file's image then refuses.
  virtual void LoadPeim(EFI_PEI_FILE_HANDLE file) = 0;
  // Loads the PEIM in this file and runs its entry point with the services pointer; returns the
  // status the entry point returned.
  virtual EFI_STATUS RunPeim(EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES** services) = 0;
  // Calls a function of the module (an address the module handed out, such as a notify
  // callback) with 32-bit cdecl arguments; returns EDX:EAX.
  virtual uint64_t CallGuest(uintptr_t function, std::span<const uint32_t> args) = 0;
  // True when the module's CPU sees flash at its physical addresses (below 4 GiB, where a host
  // program cannot map it); the Foundation then hands out physical flash addresses. False: the
  // module sees flash at the host addresses of its bytes.
  virtual bool FlashAtPhysicalAddresses() const { return false; }
  // A fault that ended the module's run (empty when it ran to the end): one line naming the
  // guest address, what went wrong and the last PEI service called.
  virtual std::string Fault() const { return ""; }
  // The module's function or data at an address it handed out ("EcAccess", "Name+0x1C"), or
  // empty when the engine cannot tell.
  virtual std::string SymbolAt(uint32_t /*address*/) const { return ""; }
  // Where the module's own code and constant tables lie as the module sees them: [begin, end).
  virtual std::pair<uint32_t, uint32_t> ImageRange() const = 0;
  // Whether the module may hand a service [address, address + size) outside guest memory, to
  // read or (`write`) to be written. Only a module that is code of this program has such memory
  // (this program's constants, its own stack and state); a guest has none.
  virtual bool ModuleHostMemory(uint32_t /*address*/, uint32_t /*size*/, bool /*write*/) const {
    return false;
  }
  // What the report says of the engine: report["engine"] = {"name": ..., ...}.
  virtual void Report(Json& report) const { report["engine"] = {{"name", Name()}}; }
};

}  // namespace sim
