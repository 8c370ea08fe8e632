/*
 * Serves one gdb client over TCP from inside the guest's instruction and access hooks.
 * BeforeInstruction numbers and records the instructions and decides where to stop; Stopped then
 * blocks the boot and passes packets to Answer until Resume or Drop sets resumed_. OnAccess leaves
 * a watchpoint's reply for the next instruction to send. Going back cuts the history and ends the
 * boot, and the caller must then call Reattach and boot again, so the new boot has to repeat the
 * same instructions at the same positions.
 */
#include "sim/debug/GdbStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/engine/GuestCpu.h"

namespace sim {
namespace {

// The registers in gdb's i386 order: the general, flags and segment registers, then the x87
// registers, which the guest does not use and the stub reports as unavailable.
constexpr int kRegisters[] = {
    UC_X86_REG_EAX, UC_X86_REG_ECX,    UC_X86_REG_EDX, UC_X86_REG_EBX,
    UC_X86_REG_ESP, UC_X86_REG_EBP,    UC_X86_REG_ESI, UC_X86_REG_EDI,
    UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS,  UC_X86_REG_SS,
    UC_X86_REG_DS,  UC_X86_REG_ES,     UC_X86_REG_FS,  UC_X86_REG_GS,
};
constexpr size_t kGeneralRegisters = sizeof(kRegisters) / sizeof(kRegisters[0]);
// Index of CS in kRegisters. gdb may write the registers below it; from here on a single write is
// refused.
constexpr size_t kFirstSegmentRegister = 10;
constexpr size_t kStackRegisters = 8;    // st0..st7, 10 bytes each
constexpr size_t kControlRegisters = 8;  // fctrl .. fop, 4 bytes each
// 16 + 8 + 8 = 32, so valid indices are 0 to 31. Count and order must agree with kTargetXml.
constexpr size_t kAllRegisters = kGeneralRegisters + kStackRegisters + kControlRegisters;

// How many instructions run between two looks for a Ctrl-C.
constexpr uint32_t kPollEvery = 4096;
// How long the stub waits for gdb to hang up after it was told the program exited.
constexpr int kHangUpWaitMs = 2000;

constexpr const char* kThreadStop = "T05thread:01;";
constexpr const char* kError = "E14";  // EFAULT: outside the guest

// Query sends this in pieces. Only eax carries a regnum and gdb counts on from it, so the elements
// must keep the order of kRegisters, followed by the x87 registers.
const char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>i386</architecture>
  <feature name="org.gnu.gdb.i386.core">
    <flags id="i386_eflags" size="4">
      <field name="CF" start="0" end="0"/>
      <field name="PF" start="2" end="2"/>
      <field name="AF" start="4" end="4"/>
      <field name="ZF" start="6" end="6"/>
      <field name="SF" start="7" end="7"/>
      <field name="TF" start="8" end="8"/>
      <field name="IF" start="9" end="9"/>
      <field name="DF" start="10" end="10"/>
      <field name="OF" start="11" end="11"/>
    </flags>
    <reg name="eax" bitsize="32" type="int32" regnum="0"/>
    <reg name="ecx" bitsize="32" type="int32"/>
    <reg name="edx" bitsize="32" type="int32"/>
    <reg name="ebx" bitsize="32" type="int32"/>
    <reg name="esp" bitsize="32" type="data_ptr"/>
    <reg name="ebp" bitsize="32" type="data_ptr"/>
    <reg name="esi" bitsize="32" type="int32"/>
    <reg name="edi" bitsize="32" type="int32"/>
    <reg name="eip" bitsize="32" type="code_ptr"/>
    <reg name="eflags" bitsize="32" type="i386_eflags"/>
    <reg name="cs" bitsize="32" type="int32"/>
    <reg name="ss" bitsize="32" type="int32"/>
    <reg name="ds" bitsize="32" type="int32"/>
    <reg name="es" bitsize="32" type="int32"/>
    <reg name="fs" bitsize="32" type="int32"/>
    <reg name="gs" bitsize="32" type="int32"/>
    <reg name="st0" bitsize="80" type="i387_ext"/>
    <reg name="st1" bitsize="80" type="i387_ext"/>
    <reg name="st2" bitsize="80" type="i387_ext"/>
    <reg name="st3" bitsize="80" type="i387_ext"/>
    <reg name="st4" bitsize="80" type="i387_ext"/>
    <reg name="st5" bitsize="80" type="i387_ext"/>
    <reg name="st6" bitsize="80" type="i387_ext"/>
    <reg name="st7" bitsize="80" type="i387_ext"/>
    <reg name="fctrl" bitsize="32" type="int" group="float"/>
    <reg name="fstat" bitsize="32" type="int" group="float"/>
    <reg name="ftag" bitsize="32" type="int" group="float"/>
    <reg name="fiseg" bitsize="32" type="int" group="float"/>
    <reg name="fioff" bitsize="32" type="int" group="float"/>
    <reg name="foseg" bitsize="32" type="int" group="float"/>
    <reg name="fooff" bitsize="32" type="int" group="float"/>
    <reg name="fop" bitsize="32" type="int" group="float"/>
  </feature>
</target>
)";

std::string Hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

// A register as gdb's packets carry it: little-endian hex.
std::string LittleEndian(uint32_t value) {
  // Lowest byte first: 0x12345678 becomes 78563412.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return rsp::ToHex(bytes, 4);
}

// gdb takes x digits as a value it cannot have, two per byte: indices 16 to 23 are 10 bytes wide
// and give 20, indices 24 to 31 are 4 bytes wide and give 8.
std::string Unavailable(size_t index) {
  return std::string(index < kGeneralRegisters + kStackRegisters ? 20 : 8, 'x');
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Only opens the listening socket; the wait for gdb comes in BeforeInstruction. The engine is kept
// by pointer, so it must stay alive until Reattach replaces it or the stub stops using it.
GdbStub::GdbStub(const Engine& engine, const std::string& host, uint16_t port) : engine_(&engine) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const std::string numeric = host == "localhost" || host.empty() ? "127.0.0.1" : host;
  if (inet_pton(AF_INET, numeric.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("gdb stub: \"" + host + "\" is not an IPv4 address");
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, 1) != 0) {
    // errno is read before close, which may change it. A constructor that throws gets no
    // destructor call, so the socket has to be closed here.
    const std::string error = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("gdb stub: cannot listen on " + numeric + ":" + std::to_string(port) +
                             ": " + error);
  }
  socklen_t length = sizeof(address);
  // With port 0 the system picked a port at bind; reading the address back is how port() learns
  // it.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

GdbStub::~GdbStub() {
  if (client_ >= 0) close(client_);
  if (listener_ >= 0) close(listener_);
}

void GdbStub::Accept() {
  do {
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (client_ < 0 && errno == EINTR);
  // One client at a time: a second one is refused from now on.
  close(listener_);
  listener_ = -1;
  if (client_ < 0) return;
  const int on = 1;
  setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Can run deep inside Stopped, through Send or Answer. Setting resumed_ ends the packet loop
// there, and finished_ makes BeforeInstruction let the guest run instead of waiting for a client
// again.
void GdbStub::Drop() {
  if (client_ >= 0) close(client_);
  client_ = -1;
  finished_ = true;
  breakpoints_.clear();
  host_breakpoints_.clear();
  watches_.clear();
  watch_hit_.clear();
  pending_.clear();
  stop_depth_ = 0;
  outer_than_ = 0;
  resumed_ = true;
}

void GdbStub::Finish(int code) {
  if (listener_ >= 0) {
    close(listener_);
    listener_ = -1;
  }
  if (client_ < 0) return;
  char reply[4];
  // Only the low byte is told: code 256 gives W00. Three characters and the terminator fill the
  // buffer.
  std::snprintf(reply, sizeof(reply), "W%02x", code & 0xFF);
  Send(reply);
  // gdb hangs up once it has read the exit; closing first could lose the reply.
  shutdown(client_, SHUT_WR);
  pollfd fd{client_, POLLIN, 0};
  char buffer[256];
  // Discards what gdb still sends, since closing a socket with unread data can reset the
  // connection. It ends when gdb closes, on an error, or after 2000 ms of silence; the limit is
  // per wait, not for the loop.
  while (poll(&fd, 1, kHangUpWaitMs) > 0 && recv(client_, buffer, sizeof(buffer), 0) > 0) {
  }
  Drop();
}

// Must come before the new boot's first instruction, as positions count from 0 again to line up
// with the history. The client, the breakpoints, the history and rewind_to_ stay and carry the
// session over.
void GdbStub::Reattach(const Engine& engine) {
  engine_ = &engine;
  position_ = 0;
  rewinding_ = false;
}

bool GdbStub::BeforeInstruction(GuestCpu& cpu, uint32_t eip, int depth) {
  if (client_ < 0) {
    if (finished_ || listener_ < 0) return true;
    Accept();
    if (client_ < 0) {
      Drop();
      return true;
    }
  }
  // From here on position_ - 1 is the current instruction, which OnAccess and the methods that go
  // back rely on.
  const uint64_t position = position_++;
  if (rewind_to_) {
    // The replay is silent: breakpoints, steps and Ctrl-C are not looked at before the target
    // position.
    if (position < *rewind_to_) return true;
    rewind_to_.reset();
  }
  // True only at the end of the history, so a replay adds no second copy. Rewind cut the history
  // to the target position, so the target itself is recorded anew.
  if (position == history_eip_.size()) {
    history_eip_.push_back(eip);
    // Depths above 255 are stored as 255; in one byte they would otherwise wrap round to a small
    // depth.
    history_depth_.push_back(static_cast<uint8_t>(std::min(depth, 255)));
  }
  std::string reply;
  // After going back to position 0 a rewind reply is waiting, so that stop is not taken for a new
  // client.
  const bool attaching = position == 0 && rewind_reply_.empty();
  if (attaching) {
    // Stopped before the first guest instruction; gdb asks why (`?`) when it is ready.
    last_stop_ = kThreadStop;
  } else if (!rewind_reply_.empty()) {
    // The branches rank the reasons to stop: the reply owed for going back, then a watchpoint, a
    // step, a breakpoint. The swap empties the stored reply, so it is sent once.
    reply.swap(rewind_reply_);
  } else if (!watch_hit_.empty()) {
    reply.swap(watch_hit_);
  } else if (stop_depth_ > 0 && depth <= stop_depth_) {
    // A step begun at depth 2 passes over a callback's instructions at depth 3 and ends at the
    // next one at depth 2 or 1.
    reply = kThreadStop;
  } else if (breakpoints_.count(eip) != 0 || (outer_than_ > 0 && depth < outer_than_)) {
    reply = std::string(kThreadStop) + "swbreak:;";
  } else if (--poll_countdown_ == 0) {
    // Stopped sets the counter before the first countdown. A look at the socket costs a system
    // call, hence not at every instruction.
    poll_countdown_ = kPollEvery;
    if (PollInterrupt()) reply = "T02thread:01;";
  } else {
    return true;
  }
  if (attaching || !reply.empty()) Stopped(cpu, depth, reply);
  return !rewinding_;
}

void GdbStub::OnAccess(GuestCpu&, uint32_t address, uint32_t size, bool write) {
  if (client_ < 0 || rewind_to_) return;
  const uint64_t position = position_ - 1;
  // Holds only for the newest recorded instruction, so an access is stored next to the history
  // entry it belongs to.
  if (position + 1 == history_eip_.size()) {
    history_accesses_.push_back(Access{position, address, size, write});
  }
  // The first hit of an instruction is kept; later ones do not replace it.
  if (watch_hit_.empty()) watch_hit_ = WatchHit(address, size, write);
}

std::string GdbStub::WatchHit(uint32_t address, uint32_t size, bool write) const {
  for (const Watch& w : watches_) {
    // Type 4 takes reads and writes, type 2 writes, type 3 reads. The ranges overlap when each
    // begins before the other ends: a 4-byte write at 0x1002 hits a write watch of length 4 at
    // 0x1000, and the first shared byte, 1002, is reported.
    const bool wanted = w.type == 4 || (w.type == 2) == write;
    if (!wanted || address >= w.address + w.length || w.address >= address + size) continue;
    const char* kind = w.type == 2 ? "watch" : w.type == 3 ? "rwatch" : "awatch";
    return std::string(kThreadStop) + kind + ":" + Hex32(std::max(address, w.address)) + ";";
  }
  return "";
}

// When no move is needed the reply is returned and goes out at once. Otherwise nothing is
// returned, and BeforeInstruction sends the stored reply when the new boot reaches the position.
std::optional<std::string> GdbStub::Rewind(uint64_t position, const std::string& reply) {
  const uint64_t now = position_ - 1;
  if (position == now) return reply;  // already there
  // The history from there on is made again as the boot runs on from there.
  history_eip_.resize(position);
  history_depth_.resize(position);
  // Accesses are stored in order of position, so the ones to drop are at the end.
  while (!history_accesses_.empty() && history_accesses_.back().position >= position) {
    history_accesses_.pop_back();
  }
  rewind_to_ = position;
  rewind_reply_ = reply;
  watch_hit_.clear();
  rewinding_ = true;
  // Ends the loop in Stopped, after which BeforeInstruction returns false because rewinding_ is
  // set. With kContinue no step stays armed for the replay.
  Resume(Run::kContinue);
  return std::nullopt;
}

// Finds the latest earlier instruction that is no deeper than this one. With depths 1, 2, 2, 1 at
// positions 4 to 7, a step back from 7 passes 6 and 5 and lands on 4.
std::optional<std::string> GdbStub::StepBack() {
  const uint64_t now = position_ - 1;
  for (uint64_t q = now; q-- > 0;) {
    if (history_depth_[q] <= history_depth_[now]) return Rewind(q, kThreadStop);
  }
  return Rewind(0, std::string(kThreadStop) + "replaylog:begin;");
}

// Tests the history against the points set now, so one added after an instruction ran still finds
// it.
std::optional<std::string> GdbStub::ContinueBack() {
  const uint64_t now = position_ - 1;
  auto access = history_accesses_.rbegin();
  for (uint64_t q = now; q-- > 0;) {
    if (breakpoints_.count(history_eip_[q]) != 0) {
      return Rewind(q, std::string(kThreadStop) + "swbreak:;");
    }
    // A watchpoint stops going back before the instruction that made the access.
    for (; access != history_accesses_.rend() && access->position >= q; ++access) {
      if (access->position != q) continue;
      const std::string hit = WatchHit(access->address, access->size, access->write);
      if (!hit.empty()) return Rewind(q, hit);
    }
  }
  return Rewind(0, std::string(kThreadStop) + "replaylog:begin;");
}

void GdbStub::Stopped(GuestCpu& cpu, int depth, const std::string& reply) {
  resumed_ = false;
  if (!reply.empty()) {
    last_stop_ = reply;
    Send(reply);
  }
  while (client_ >= 0 && !resumed_) {
    std::optional<rsp::Event> event;
    // Packets that PollInterrupt set aside arrived first, so they are answered before what the
    // reader still holds.
    if (!pending_.empty()) {
      event = std::move(pending_.front());
      pending_.erase(pending_.begin());
    } else {
      event = reader_.Next();
    }
    if (!event) {
      if (!Receive(true)) Drop();
      continue;
    }
    switch (event->kind) {
      case rsp::Event::Kind::kPacket: {
        Send("+", false);
        const std::optional<std::string> answer = Answer(cpu, event->payload);
        if (answer && client_ >= 0) Send(*answer);
        break;
      }
      case rsp::Event::Kind::kBadPacket:
        Send("-", false);
        break;
      case rsp::Event::Kind::kNak:
        Send(last_sent_);
        break;
      case rsp::Event::Kind::kAck:
      case rsp::Event::Kind::kInterrupt:  // already stopped
        break;
    }
  }
  if (client_ < 0) return;
  // Both limits are measured from the depth of this stop and hold until the next one; 0 turns a
  // limit off.
  stop_depth_ = resume_ == Run::kStep ? depth : 0;
  outer_than_ = host_breakpoints_.empty() ? 0 : depth;
  poll_countdown_ = kPollEvery;
}

void GdbStub::Resume(Run run) {
  resume_ = run;
  resumed_ = true;
}

std::optional<std::string> GdbStub::Answer(GuestCpu& cpu, const std::string& packet) {
  if (packet.empty()) return "";
  const std::string args = packet.substr(1);
  switch (packet[0]) {
    case '?':
      return last_stop_;
    case 'g':
      return ReadRegisters(cpu);
    case 'G':
      return WriteRegisters(cpu, args);
    case 'p':
      return ReadRegister(cpu, args);
    case 'P':
      return WriteRegister(cpu, args);
    case 'm':
      return ReadMemory(cpu, args);
    case 'M':
      return WriteMemory(cpu, args, false);
    case 'X':
      return WriteMemory(cpu, args, true);
    case 'b':
      if (packet == "bs") return StepBack();
      if (packet == "bc") return ContinueBack();
      return "";
    case 'c':
    case 'C':
    case 's':
    case 'S':
      Resume(packet[0] == 'c' || packet[0] == 'C' ? Run::kContinue : Run::kStep);
      return std::nullopt;
    case 'Z':
    case 'z':
      return SetPoint(cpu, args, packet[0] == 'Z');
    case 'D':
      // Has to go out before Drop closes the socket, so it cannot be returned as the answer.
      Send("OK");
      Drop();
      return std::nullopt;
    case 'k':
      Drop();
      return std::nullopt;
    case 'H':
    case 'T':
      return "OK";
    case 'q':
      return Query(packet);
    case 'v':
      return VPacket(packet);
    default:
      return "";
  }
}

std::optional<std::string> GdbStub::VPacket(const std::string& packet) {
  if (packet == "vCont?") return "vCont;c;C;s;S";
  if (StartsWith(packet, "vCont;")) {
    const std::optional<char> action = rsp::ParseVCont(packet.substr(5));
    if (!action) return "E01";
    Resume(*action == 's' ? Run::kStep : Run::kContinue);
    return std::nullopt;
  }
  if (StartsWith(packet, "vKill")) {
    Send("OK");
    Drop();
    return std::nullopt;
  }
  return "";  // vMustReplyEmpty and every other v packet
}

std::string GdbStub::Query(const std::string& packet) const {
  if (StartsWith(packet, "qSupported")) {
    return "PacketSize=" + Hex32(rsp::kMaxPayload) +
           ";qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;ReverseStep+;ReverseContinue+";
  }
  if (StartsWith(packet, "qXfer:features:read:")) {
    const std::optional<rsp::XferRequest> request =
        rsp::ParseXfer(std::string_view(packet).substr(20));
    if (!request) return "E01";
    if (request->annex != "target.xml") return "E00";
    const std::string_view xml(kTargetXml, sizeof(kTargetXml) - 1);
    if (request->offset >= xml.size()) return "l";
    // One byte is kept for the letter in front: m says that more follows, l that this is the last
    // part.
    const std::string_view part =
        xml.substr(request->offset, std::min<size_t>(request->length, rsp::kMaxPayload - 1));
    return (request->offset + part.size() >= xml.size() ? "l" : "m") + std::string(part);
  }
  if (packet == "qOffsets") {
    const std::string base = Hex32(engine_->ImageRange().first);
    return "Text=" + base + ";Data=" + base + ";Bss=" + base;
  }
  if (packet == "qAttached") return "1";
  if (packet == "qC") return "QC01";
  if (packet == "qfThreadInfo") return "m01";
  if (packet == "qsThreadInfo") return "l";
  return "";
}

std::string GdbStub::ReadRegisters(GuestCpu& cpu) const {
  std::string out;
  for (int reg : kRegisters) out += LittleEndian(cpu.ReadRegister(reg));
  for (size_t i = kGeneralRegisters; i < kAllRegisters; ++i) out += Unavailable(i);
  return out;
}

std::string GdbStub::WriteRegisters(GuestCpu& cpu, const std::string& hex) {
  // Decodes at most 128 digits, the 16 general registers. The x87 part may hold x digits, which
  // FromHex refuses.
  const std::optional<std::vector<uint8_t>> bytes = rsp::FromHex(
      std::string_view(hex).substr(0, std::min<size_t>(hex.size(), kGeneralRegisters * 8)));
  if (!bytes || bytes->size() < kFirstSegmentRegister * 4) return "E01";
  // The segment registers stay: the guest runs with flat segments only.
  for (size_t i = 0; i < kFirstSegmentRegister; ++i) {
    uint32_t value;
    std::memcpy(&value, bytes->data() + 4 * i, 4);
    cpu.WriteRegister(kRegisters[i], value);
  }
  return "OK";
}

std::string GdbStub::ReadRegister(GuestCpu& cpu, const std::string& args) const {
  const std::optional<uint32_t> index = rsp::ParseHex32(args);
  if (!index || *index >= kAllRegisters) return kError;
  if (*index >= kGeneralRegisters) return Unavailable(*index);
  return LittleEndian(cpu.ReadRegister(kRegisters[*index]));
}

// With 8=00100000, register 8, EIP, becomes 0x00001000. Indices 10 to 31 exist but cannot be
// written; from 32 on there is no register.
std::string GdbStub::WriteRegister(GuestCpu& cpu, const std::string& args) {
  const size_t equals = args.find('=');
  if (equals == std::string::npos) return "E01";
  const std::optional<uint32_t> index = rsp::ParseHex32(std::string_view(args).substr(0, equals));
  const std::optional<std::vector<uint8_t>> bytes =
      rsp::FromHex(std::string_view(args).substr(equals + 1));
  if (!index || !bytes) return "E01";
  if (*index >= kAllRegisters) return kError;
  if (*index >= kFirstSegmentRegister || bytes->size() != 4) return "E01";
  uint32_t value;
  std::memcpy(&value, bytes->data(), 4);
  cpu.WriteRegister(kRegisters[*index], value);
  return "OK";
}

std::string GdbStub::ReadMemory(GuestCpu& cpu, const std::string& args) const {
  const std::optional<rsp::Range> range = rsp::ParseRange(args);
  // Each byte takes two digits of the reply, so half the payload size is the limit.
  if (!range || range->length > rsp::kMaxPayload / 2) return "E01";
  // As much of the range as lies in guest RAM, from its start; device memory is never read (a
  // read there would be an access to the board).
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < range->length; ++i) {
    const auto* p = static_cast<const uint8_t*>(cpu.HostPointer(range->address + i));
    // The second test ends a range that wraps past 4 GiB: from 0xfffffffe it stops at i = 2, where
    // the address is 0.
    if (p == nullptr || range->address + i < range->address) break;
    bytes.push_back(*p);
  }
  if (bytes.empty() && range->length != 0) return kError;
  return rsp::ToHex(bytes.data(), bytes.size());
}

// M carries hex and X escaped raw bytes; either way the decoded size must equal the stated length.
// Unlike a read, a write is all or nothing.
std::string GdbStub::WriteMemory(GuestCpu& cpu, const std::string& args, bool binary) {
  const size_t colon = args.find(':');
  if (colon == std::string::npos) return "E01";
  const std::optional<rsp::Range> range = rsp::ParseRange(std::string_view(args).substr(0, colon));
  const std::string_view data = std::string_view(args).substr(colon + 1);
  std::optional<std::vector<uint8_t>> bytes;
  if (binary) {
    const std::optional<std::string> raw = rsp::Unescape(data);
    if (raw) bytes.emplace(raw->begin(), raw->end());
  } else {
    bytes = rsp::FromHex(data);
  }
  if (!range || !bytes || bytes->size() != range->length) return "E01";
  if (range->length == 0) return "OK";
  void* host = cpu.HostPointer(range->address, range->length);
  if (host == nullptr) return kError;
  std::memcpy(host, bytes->data(), bytes->size());
  const auto [begin, end] = engine_->ImageRange();
  // The memcpy goes round the emulator, which can hold translated code for the old bytes. Both
  // ranges are half-open, so a write that ends at begin or starts at end does not touch the image.
  if (range->address < end && begin < range->address + range->length) {
    cpu.CodeChanged(range->address, range->length);
  }
  return "OK";
}

std::string GdbStub::SetPoint(const GuestCpu& cpu, const std::string& args, bool insert) {
  const std::optional<rsp::PointRequest> point = rsp::ParsePoint(args);
  if (!point) return "E01";
  if (point->type <= 1) {
    // Types 0 and 1 share a set, as neither patches guest memory. Host addresses are not compared
    // with eip: a set that is not empty makes Stopped arm outer_than_ at the next resume.
    std::set<uint32_t>& set = cpu.IsHostCode(point->address) ? host_breakpoints_ : breakpoints_;
    if (insert) {
      set.insert(point->address);
    } else {
      set.erase(point->address);
    }
    return "OK";
  }
  // Added in 64 bits so the sum cannot wrap: 0xfffffffc with length 4 ends exactly at 4 GiB and is
  // accepted, length 5 is not.
  if (point->kind == 0 || uint64_t{point->address} + point->kind > (uint64_t{1} << 32)) {
    return "E01";
  }
  const Watch watch{point->type, point->address, point->kind};
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    // Setting a watchpoint twice or removing one that is not there changes nothing and still gives
    // OK.
    if (it->type == watch.type && it->address == watch.address && it->length == watch.length) {
      if (!insert) watches_.erase(it);
      return "OK";
    }
  }
  if (insert) watches_.push_back(watch);
  return "OK";
}

void GdbStub::Send(const std::string& payload, bool framed) {
  if (client_ < 0) return;
  const std::string bytes = framed ? rsp::Frame(payload) : payload;
  // Kept unframed for a resend. Acks are left out, so a Nak repeats the last real packet.
  if (framed) last_sent_ = payload;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection into
    // an error instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Drop();
    sent += static_cast<size_t>(n);
  }
}

bool GdbStub::Receive(bool wait) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(client_, buffer, sizeof(buffer), wait ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      reader_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means gdb closed the connection. Without waiting, an empty socket is no
    // failure: the client is still there.
    return n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Reads without blocking while the guest runs. Events other than Ctrl-C are kept in order for the
// next stop; a lost client ends the session and counts as no interrupt.
bool GdbStub::PollInterrupt() {
  if (!Receive(false)) {
    Drop();
    return false;
  }
  bool interrupted = false;
  while (std::optional<rsp::Event> event = reader_.Next()) {
    if (event->kind == rsp::Event::Kind::kInterrupt) {
      interrupted = true;
    } else {
      pending_.push_back(std::move(*event));
    }
  }
  return interrupted;
}

}  // namespace sim
