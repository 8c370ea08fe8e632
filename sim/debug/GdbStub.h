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

  // Waits for gdb before the first instruction, then stops where gdb asked to.
  void BeforeInstruction(GuestCpu& cpu, uint32_t eip, int depth) override;
  void OnAccess(GuestCpu& cpu, uint32_t address, uint32_t size, bool write) override;

 private:
  enum class Run : uint8_t { kContinue, kStep, kDetached };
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
  std::optional<std::string> Verbose(const std::string& packet);
  std::string Query(const std::string& packet) const;
  void Resume(Run run);
  std::string ReadRegisters(GuestCpu& cpu) const;
  std::string WriteRegisters(GuestCpu& cpu, const std::string& hex);
  std::string ReadRegister(GuestCpu& cpu, const std::string& args) const;
  std::string WriteRegister(GuestCpu& cpu, const std::string& args);
  std::string ReadMemory(GuestCpu& cpu, const std::string& args) const;
  std::string WriteMemory(GuestCpu& cpu, const std::string& args, bool binary);
  std::string SetPoint(const GuestCpu& cpu, const std::string& args, bool insert);
  // Sends a packet (framed), or bare bytes such as an ack.
  void Send(const std::string& payload, bool framed = true);
  // Reads what the client sent; false when it went away. `wait`: block until something came.
  bool Receive(bool wait);
  bool PollInterrupt();

  const Engine& engine_;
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
};

}  // namespace sim
