#include "tools/peipack/Guid.h"

#include "tools/peipack/Bytes.h"

namespace peipack {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Guid ParseGuid(const std::string& text) {
  // Hex digits in registry order; the dashes sit after digits 8, 12, 16 and 20.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    throw Error("not a GUID: " + text);
  }
  uint8_t registry[16];
  size_t digit = 0;
  for (char c : text) {
    if (c == '-') continue;
    const int value = HexDigit(c);
    if (value < 0 || digit >= 32) throw Error("not a GUID: " + text);
    if (digit % 2 == 0) registry[digit / 2] = static_cast<uint8_t>(value << 4);
    if (digit % 2 == 1) registry[digit / 2] |= static_cast<uint8_t>(value);
    ++digit;
  }
  if (digit != 32) throw Error("not a GUID: " + text);
  // Data1 (4 bytes), Data2 and Data3 (2 each) are stored little-endian.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid guid;
  for (int i = 0; i < 16; ++i) guid[i] = registry[kOrder[i]];
  return guid;
}

}  // namespace peipack
