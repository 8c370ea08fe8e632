// The gdb stub's packet reader and argument parsers: bytes as a client might send them, in
// pieces. Every packet that comes out must frame back to itself, and every parser must answer
// (a value or none) without a crash, a sanitizer report or a hang.
//
// Input: [chunk] [stream bytes...]; the stream is fed to the reader in pieces of chunk + 1 bytes.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "sim/debug/RspPacket.h"

namespace {

using fuzz::Bytes;

// Each packet's arguments through every parser, as the stub would read them after its letter.
void ParseAll(const std::string& payload) {
  const std::string_view args = std::string_view(payload).substr(payload.empty() ? 0 : 1);
  (void)sim::rsp::ParseRange(args);
  (void)sim::rsp::ParsePoint(args);
  (void)sim::rsp::ParseXfer(args);
  (void)sim::rsp::ParseVCont(args);
  (void)sim::rsp::ParseHex32(args);
  (void)sim::rsp::FromHex(args);
  const size_t colon = args.find(':');
  if (colon != std::string_view::npos) (void)sim::rsp::Unescape(args.substr(colon + 1));
}

// A framed packet read back is the payload it framed.
void CheckRoundTrip(const std::string& payload) {
  sim::rsp::Reader reader;
  reader.Feed(sim::rsp::Frame(payload));
  const std::optional<sim::rsp::Event> event = reader.Next();
  if (!event || event->kind != sim::rsp::Event::Kind::kPacket) std::abort();
  if (sim::rsp::Unescape(event->payload) != payload) std::abort();
}

int One(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t chunk = size_t{in.U8()} + 1;
  const Bytes stream = in.Rest();
  sim::rsp::Reader reader;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const size_t n = std::min(chunk, stream.size() - at);
    reader.Feed(std::string_view(reinterpret_cast<const char*>(stream.data() + at), n));
    while (std::optional<sim::rsp::Event> event = reader.Next()) {
      if (event->kind != sim::rsp::Event::Kind::kPacket) continue;
      ParseAll(event->payload);
      if (event->payload.size() <= 256) CheckRoundTrip(event->payload);
    }
  }
  return 0;
}

// What gdb sends in a session: the handshake, reads, breakpoints, a watchpoint, steps, a binary
// write and an interrupt.
std::vector<std::pair<std::string, Bytes>> Seeds() {
  const char* const packets[] = {
      "qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+;fork-events+;vContSupported+",
      "vMustReplyEmpty",
      "Hg0",
      "qXfer:features:read:target.xml:0,ffb",
      "?",
      "qfThreadInfo",
      "qOffsets",
      "g",
      "p8",
      "m53000b90,40",
      "Z0,53002a6a,1",
      "z0,53002a6a,1",
      "Z2,50200028,8",
      "vCont;s:1;c",
      "vCont;c",
      "c",
      "s",
      "P8=900b0053",
      "M50200010,4:00000000",
      "D",
      "k"};
  Bytes session = {0x07};
  for (const char* p : packets) {
    const std::string framed = sim::rsp::Frame(p) + "+";
    session.insert(session.end(), framed.begin(), framed.end());
  }
  session.push_back(0x03);
  Bytes binary = {0xFF};
  const std::string write = sim::rsp::Frame(std::string("X50200010,4:$#}\x00", 16));
  binary.insert(binary.end(), write.begin(), write.end());
  Bytes broken = {0x00};
  for (const char* p : {"$g#00", "$m5300", "+-\x03", "$#00", "$Z9,0,0#ff"}) {
    broken.insert(broken.end(), p, p + std::char_traits<char>::length(p));
  }
  return {{"session", session}, {"binary-write", binary}, {"broken", broken}};
}

const fuzz::Register kRegister({"rsp_packet", One, Seeds});

}  // namespace
