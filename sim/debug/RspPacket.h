// The framing of the GDB remote serial protocol, and the arguments of its packets: pure
// functions over bytes, no socket, so that any input can be thrown at them.
//
// A packet is `$payload#cc`, cc the two hex digits of the payload's byte sum modulo 256; the
// receiver answers `+` (taken) or `-` (send again). A lone 0x03 outside a packet is an
// interrupt (Ctrl-C). In binary data (the X packet) `}` escapes the next byte, XORed with 0x20.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::rsp {

// The longest payload this side takes (and says so in qSupported's PacketSize).
constexpr size_t kMaxPayload = 0x4000;

struct Event {
  enum class Kind : uint8_t {
    kPacket,     // payload: a packet whose checksum holds
    kBadPacket,  // a packet whose checksum does not hold, or that is too long: answer `-`
    kInterrupt,  // 0x03 between packets
    kAck,        // `+`
    kNak,        // `-`: the last packet sent must be sent again
  };
  Kind kind;
  std::string payload;
};

// Cuts the byte stream into events. Bytes between packets other than `+`, `-` and 0x03 are
// line noise and are dropped.
class Reader {
 public:
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete event, or none until more bytes are fed.
  std::optional<Event> Next();

 private:
  std::string buffer_;
};

uint8_t Checksum(std::string_view payload);
// `$payload#cc`; `$`, `#`, `}` and `*` in the payload are escaped.
std::string Frame(std::string_view payload);
// Undoes the escapes of binary data; none when an escape is cut off at the end.
std::optional<std::string> Unescape(std::string_view data);

std::string ToHex(const uint8_t* bytes, size_t size);
std::string ToHex(std::string_view text);
// Pairs of hex digits as bytes; none when the text is not whole pairs of hex digits.
std::optional<std::vector<uint8_t>> FromHex(std::string_view hex);
// A number of at most eight hex digits (one at least); none otherwise.
std::optional<uint32_t> ParseHex32(std::string_view hex);

// "ADDR,LENGTH" (m, and M and X before their colon); a length past kMaxPayload is refused.
struct Range {
  uint32_t address;
  uint32_t length;
};
std::optional<Range> ParseRange(std::string_view text);

// Z and z: "TYPE,ADDR,KIND" (TYPE 0 software breakpoint, 1 hardware breakpoint, 2 write, 3 read,
// 4 access watchpoint; KIND the length watched, or the breakpoint's instruction length). Any
// conditions after a `;` are ignored.
struct PointRequest {
  uint32_t type;
  uint32_t address;
  uint32_t kind;
};
std::optional<PointRequest> ParsePoint(std::string_view text);

// qXfer:features:read:ANNEX:OFFSET,LENGTH, given the part after "qXfer:features:read:".
struct XferRequest {
  std::string annex;
  uint32_t offset;
  uint32_t length;
};
std::optional<XferRequest> ParseXfer(std::string_view text);

// vCont's first action: 'c' or 's' (the only thread is the one every action names); none for
// any other action or a malformed list.
std::optional<char> ParseVCont(std::string_view actions);

}  // namespace sim::rsp
