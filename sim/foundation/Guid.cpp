/*
 * Converts GUIDs to and from their 36-character text and looks them up by value; parsing relies on
 * a fixed layout whose length is checked before any character is indexed.
 */
#include "sim/foundation/Guid.h"

#include <cstdio>

namespace sim {

std::string GuidToString(const EFI_GUID& guid) {
  // Room for 32 hex digits, 4 dashes and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits from text at *pos; false on any non-hex character.
bool ReadHex(std::string_view text, size_t* pos, int digits, UINT32* value) {
  UINT32 v = 0;
  for (int i = 0; i < digits; ++i) {
    // Nothing here tests *pos against the end of text; ParseGuid has already required 36
    // characters.
    const int d = HexDigit(text[*pos]);
    if (d < 0) return false;
    // Each digit moves the earlier ones up four bits, so "1A" gives 1, then 0x1A. Eight digits
    // fill the UINT32; more would push the first ones out.
    v = (v << 4) | static_cast<UINT32>(d);
    ++*pos;
  }
  *value = v;
  return true;
}

}  // namespace

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // 38 is the 36 characters plus both braces; with only one brace the text fails the length test
  // below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  for (size_t dash : {8u, 13u, 18u, 23u}) {
    if (text[dash] != '-') return std::nullopt;
  }
  EFI_GUID guid{};
  size_t pos = 0;
  UINT32 v = 0;
  if (!ReadHex(text, &pos, 8, &v)) return std::nullopt;
  guid.Data1 = v;
  ++pos;
  if (!ReadHex(text, &pos, 4, &v)) return std::nullopt;
  guid.Data2 = static_cast<UINT16>(v);
  ++pos;
  if (!ReadHex(text, &pos, 4, &v)) return std::nullopt;
  guid.Data3 = static_cast<UINT16>(v);
  ++pos;
  for (int i = 0; i < 8; ++i) {
    if (i == 2) ++pos;  // the dash between the fourth and fifth groups
    if (!ReadHex(text, &pos, 2, &v)) return std::nullopt;
    guid.Data4[i] = static_cast<UINT8>(v);
  }
  return guid;
}

bool ContainsGuid(const std::vector<EFI_GUID>& guids, const EFI_GUID& guid) {
  for (const EFI_GUID& g : guids) {
    if (CompareGuid(&g, &guid)) return true;
  }
  return false;
}

}  // namespace sim
