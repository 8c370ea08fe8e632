// What a debugger sees of a guest CPU's run. A GuestCpu given one calls it before every guest
// instruction (never for the host code's trap page) and on every guest load and store to guest
// RAM, from inside the run: the debugger may stop there as long as it likes, read and write the
// registers and RAM through the GuestCpu, and the run goes on when it returns.
#pragma once
#include <cstdint>

namespace sim {

class GuestCpu;

class GuestDebugger {
 public:
  virtual ~GuestDebugger() = default;
  // The instruction at `eip` is about to run, in a run nested `depth` deep (1: the outermost).
  // False ends the boot there, as a board that stops it does (BootStopped comes out of the
  // outermost run): the debugger boots the scenario again.
  virtual bool BeforeInstruction(GuestCpu& cpu, uint32_t eip, int depth) = 0;
  // The instruction being run loads or stores [address, address + size) of guest RAM.
  virtual void OnAccess(GuestCpu& cpu, uint32_t address, uint32_t size, bool write) = 0;
};

}  // namespace sim
