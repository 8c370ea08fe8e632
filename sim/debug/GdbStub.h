// A GDB remote stub on the emulated engine: gdb attaches over TCP and stops, steps and inspects
// the guest while the boot runs. The stub serves one client; while it is attached, the listening
// socket is closed, so a second client is refused.
//
// It runs inside the guest's run: stopped, it blocks the boot (the virtual clock moves only with
// guest accesses, so time stands still) and answers gdb's packets until gdb resumes. It never
// writes guest memory to stop: breakpoints and watchpoints are the engine's instruction and
// access hooks, so the boot's report is what it is without gdb.
//
// Control flow that gdb sees:
//   - a call into a host function (a PEI service) is one step: a step stops at the next guest
//     instruction at the depth the step began at or an outer one, after the service returned,
//     whatever callbacks it ran;
//   - a breakpoint at a host address (gdb puts one at a callback's return address, the return
//     trap, for `finish`) stops at the next guest instruction run outside the frame that was
//     stopped: in the guest frame that made the service call;
//   - a watchpoint stops at the instruction after the access, with the watched address;
//   - `D`, `k` and a client that goes away end the session: breakpoints and watchpoints are
//     dropped and the boot runs to its end, its report unchanged.
//
// Going back (`bs`, `bc`): boots are deterministic, so the stub keeps the history of the
// instructions run (address and depth) and of the accesses to guest RAM, finds in it where to
// go back to, ends the boot (Rewinding()), and the caller boots the scenario again in a new
// world (Reattach) while the stub runs it silently to that instruction. A step back is the
// reverse of a step (a service call and its callbacks are one); a continue back stops at the
// last breakpoint or watchpoint hit before the stop, or at the start of the history.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/debug/RspPacket.h"
#include "sim/engine/GuestDebugger.h"
#include "sim/foundation/Engine.h"

namespace sim {

class GdbStub : public GuestDebugger {
 public:
  // Listens on `host` (a numeric IPv4 address or "localhost") and `port` (0: a free one, see
  // port()). `engine` says where the image is loaded (qOffsets). Throws std::runtime_error when
  // it cannot listen.
  GdbStub(const Engine& engine, const std::string& host, uint16_t port);
  ~GdbStub() override;
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  uint16_t port() const { return port_; }
  // The boot is over: an attached gdb is told the program exited with `code`.
  void Finish(int code);

  // The boot was ended to go back in time: the caller boots the scenario again and calls
  // Reattach with the new world's engine before its boot.
  bool Rewinding() const { return rewinding_; }
  void Reattach(const Engine& engine);

  // Waits for gdb before the first instruction, then stops where gdb asked to.
  bool BeforeInstruction(GuestCpu& cpu, uint32_t eip, int depth) override;
  void OnAccess(GuestCpu& cpu, uint32_t address, uint32_t size, bool write) override;

 private:
  enum class Run : uint8_t { kContinue, kStep };
  // One access to guest RAM, made by the instruction at `position` in the history.
  struct Access {
    uint64_t position;
    uint32_t address;
    uint32_t size;
    bool write;
  };
  struct Watch {
    uint32_t type;  // 2 write, 3 read, 4 access
    uint32_t address;
    uint32_t length;
  };

  void Accept();
  void Drop();  // the session ends: no client, nothing to stop at
  // Serves packets with the guest stopped, after the stop reply (none: gdb has not asked yet),
  // until gdb resumes it.
  void Stopped(GuestCpu& cpu, int depth, const std::string& reply);
  // Answers one packet: the reply, or none (the guest resumes, or the session ended).
  std::optional<std::string> Answer(GuestCpu& cpu, const std::string& packet);
  // The `v` packets: vCont, vKill; empty for the others.
  std::optional<std::string> VPacket(const std::string& packet);
  std::string Query(const std::string& packet) const;
  void Resume(Run run);
  std::string ReadRegisters(GuestCpu& cpu) const;
  std::string WriteRegisters(GuestCpu& cpu, const std::string& hex);
  std::string ReadRegister(GuestCpu& cpu, const std::string& args) const;
  std::string WriteRegister(GuestCpu& cpu, const std::string& args);
  std::string ReadMemory(GuestCpu& cpu, const std::string& args) const;
  std::string WriteMemory(GuestCpu& cpu, const std::string& args, bool binary);
  std::string SetPoint(const GuestCpu& cpu, const std::string& args, bool insert);
  // The stop reply of a watchpoint this access hits, or empty.
  std::string WatchHit(uint32_t address, uint32_t size, bool write) const;
  // Goes back to `position` of the history, where gdb is told `reply`.
  std::optional<std::string> Rewind(uint64_t position, const std::string& reply);
  std::optional<std::string> StepBack();
  std::optional<std::string> ContinueBack();
  // Sends a packet (framed), or bare bytes such as an ack.
  void Send(const std::string& payload, bool framed = true);
  // Reads what the client sent; false when it went away. `wait`: block until something came.
  bool Receive(bool wait);
  bool PollInterrupt();

  const Engine* engine_;
  int listener_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
  bool finished_ = false;  // the client was told the program exited, or never came
  rsp::Reader reader_;
  std::vector<rsp::Event> pending_;  // packets that came while the guest ran
  std::string last_sent_;
  std::string last_stop_;
  Run resume_ = Run::kContinue;
  bool resumed_ = false;
  std::set<uint32_t> breakpoints_;
  std::set<uint32_t> host_breakpoints_;  // at host addresses: stop in an outer frame
  std::vector<Watch> watches_;
  int stop_depth_ = 0;     // a step stops at this depth or an outer one; 0: no step
  int outer_than_ = 0;     // a host breakpoint stops at a depth below this; 0: none
  std::string watch_hit_;  // the stop reply of a watchpoint hit, for the next instruction
  uint32_t poll_countdown_ = 0;
  // The history: every instruction run in this boot (and the boots before it went back), and
  // every access to guest RAM; position_ is the next instruction's.
  std::vector<uint32_t> history_eip_;
  std::vector<uint8_t> history_depth_;
  std::vector<Access> history_accesses_;
  uint64_t position_ = 0;
  std::optional<uint64_t> rewind_to_;  // the boot runs silently to there
  std::string rewind_reply_;
  bool rewinding_ = false;  // the boot ends to be booted again
};

}  // namespace sim
