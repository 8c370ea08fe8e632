/*
 * Turns the byte stream from gdb into events and packet payloads, and payloads back into framed
 * bytes. Reader::Next cuts events off the front of its buffer and leaves an unfinished packet
 * there for the next Feed. The parsers work on the text inside a payload and give no value for
 * malformed input, so the caller chooses the error reply.
 */
#include "sim/debug/RspPacket.h"

namespace sim::rsp {
namespace {

constexpr char kInterruptByte = 0x03;
constexpr char kEscape = '}';

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "A<sep>B" at the first separator.
bool Split(std::string_view text, char sep, std::string_view* a, std::string_view* b) {
  const size_t at = text.find(sep);
  // On failure the two outputs are left as they were.
  if (at == std::string_view::npos) return false;
  *a = text.substr(0, at);
  *b = text.substr(at + 1);
  return true;
}

}  // namespace

std::optional<Event> Reader::Next() {
  while (!buffer_.empty()) {
    const char c = buffer_[0];
    // Outside a packet a byte stands for itself: an ack, a nak, Ctrl-C, or noise that is skipped.
    // Inside a packet 0x03 is ordinary payload.
    if (c != '$') {
      buffer_.erase(0, 1);
      if (c == '+') return Event{Event::Kind::kAck, ""};
      if (c == '-') return Event{Event::Kind::kNak, ""};
      if (c == kInterruptByte) return Event{Event::Kind::kInterrupt, ""};
      continue;
    }
    const size_t hash = buffer_.find('#');
    if (hash == std::string::npos) {
      // The extra one is the leading $. Without this limit a packet that never ends would let the
      // buffer grow on and on.
      if (buffer_.size() <= kMaxPayload + 1) return std::nullopt;  // more to come
      buffer_.clear();  // too long to be a packet: dropped whole, the sender is told
      return Event{Event::Kind::kBadPacket, ""};
    }
    // Two checksum digits must follow the #. In $g#67 the # is at 2, so 5 bytes are needed, and
    // 0x67 is the code of g.
    if (buffer_.size() < hash + 3) return std::nullopt;
    std::string payload = buffer_.substr(1, hash - 1);
    const int high = HexDigit(buffer_[hash + 1]);
    const int low = HexDigit(buffer_[hash + 2]);
    buffer_.erase(0, hash + 3);
    if (payload.size() > kMaxPayload || high < 0 || low < 0 ||
        Checksum(payload) != high * 16 + low) {
      return Event{Event::Kind::kBadPacket, ""};
    }
    return Event{Event::Kind::kPacket, std::move(payload)};
  }
  return std::nullopt;
}

// The sum of the bytes modulo 256: OK gives 0x4f + 0x4b = 0x9a, so its frame is $OK#9a.
uint8_t Checksum(std::string_view payload) {
  uint8_t sum = 0;
  for (char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  return sum;
}

std::string Frame(std::string_view payload) {
  std::string escaped;
  for (char c : payload) {
    // These bytes have a meaning in the protocol, * as the mark of a repeated run. A } goes out as
    // } and ], since 0x7d ^ 0x20 = 0x5d. The checksum covers the escaped text.
    if (c == '$' || c == '#' || c == kEscape || c == '*') {
      escaped += kEscape;
      escaped += static_cast<char>(c ^ 0x20);
    } else {
      escaped += c;
    }
  }
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t sum = Checksum(escaped);
  return "$" + escaped + "#" + kDigits[sum >> 4] + kDigits[sum & 15];
}

std::optional<std::string> Unescape(std::string_view data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != kEscape) {
      out += data[i];
      continue;
    }
    // An escape with nothing after it makes the whole data invalid.
    if (++i == data.size()) return std::nullopt;
    out += static_cast<char>(data[i] ^ 0x20);
  }
  return out;
}

std::string ToHex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string ToHex(std::string_view text) {
  return ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view hex) {
  // Half a byte or one bad digit refuses the whole text; no partial result is returned.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::optional<uint32_t> ParseHex32(std::string_view hex) {
  // At most eight digits, so the shifts below cannot push out a set bit. The highest digit comes
  // first, unlike in register values.
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : hex) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

std::optional<Range> ParseRange(std::string_view text) {
  std::string_view address, length;
  if (!Split(text, ',', &address, &length)) return std::nullopt;
  const std::optional<uint32_t> a = ParseHex32(address);
  const std::optional<uint32_t> n = ParseHex32(length);
  if (!a || !n || *n > kMaxPayload) return std::nullopt;
  return Range{*a, *n};
}

std::optional<PointRequest> ParsePoint(std::string_view text) {
  // Cuts off what follows a semicolon, such as conditions: 0,1000,1;X gives type 0, address 0x1000
  // and kind 1.
  text = text.substr(0, text.find(';'));
  std::string_view type, rest, address, kind;
  if (!Split(text, ',', &type, &rest) || !Split(rest, ',', &address, &kind)) return std::nullopt;
  const std::optional<uint32_t> t = ParseHex32(type);
  const std::optional<uint32_t> a = ParseHex32(address);
  const std::optional<uint32_t> k = ParseHex32(kind);
  if (!t || !a || !k || *t > 4) return std::nullopt;
  return PointRequest{*t, *a, *k};
}

std::optional<XferRequest> ParseXfer(std::string_view text) {
  std::string_view annex, range;
  if (!Split(text, ':', &annex, &range)) return std::nullopt;
  std::string_view offset, length;
  if (!Split(range, ',', &offset, &length)) return std::nullopt;
  const std::optional<uint32_t> o = ParseHex32(offset);
  const std::optional<uint32_t> n = ParseHex32(length);
  if (!o || !n) return std::nullopt;
  return XferRequest{std::string(annex), *o, *n};
}

// Only the first action counts: ;s:1;c gives s.
std::optional<char> ParseVCont(std::string_view actions) {
  if (actions.size() < 2 || actions[0] != ';') return std::nullopt;
  const char action = actions[1];
  if (action != 'c' && action != 's') return std::nullopt;
  // The action stands alone or names a thread ("s:1"); another action may follow.
  if (actions.size() > 2 && actions[2] != ':' && actions[2] != ';') return std::nullopt;
  return action;
}

}  // namespace sim::rsp
