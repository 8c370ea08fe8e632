/*
 * Turns raw numbers, bytes, status codes, boot modes and nanosecond times into readable values;
 * the two name lookups fall back to Hex, so an unlisted code still shows its number.
 */
#include "sim/base/Format.h"

#include <cstdio>

#include "pi/PiTypes.h"

namespace sim {

// The width is a minimum that excludes the prefix: 0x2A with 8 digits gives 0x0000002A, and longer
// values are not cut to it.
std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string HexBytes(const void* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* b = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, bytes in memory order: a little-endian 16-bit 0x1234 prints as 3412.
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0xF]);
  }
  return out;
}

std::string StatusName(uint32_t status) {
  switch (status) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_LOAD_ERROR:
      return "EFI_LOAD_ERROR";
    case EFI_INVALID_PARAMETER:
      return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED:
      return "EFI_UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL:
      return "EFI_BUFFER_TOO_SMALL";
    case EFI_DEVICE_ERROR:
      return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES:
      return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND:
      return "EFI_NOT_FOUND";
    case EFI_TIMEOUT:
      return "EFI_TIMEOUT";
    default:
      return Hex(status, 8);
  }
}

std::string BootModeName(uint32_t mode) {
  switch (mode) {
    case 0x00:
      return "normal";
    case 0x11:
      return "s3";
    case 0x05:
      return "s4";
    default:
      return Hex(mode, 2);
  }
}

double Us(uint64_t ns) {
  // Splitting in integers first keeps the remainder apart: 1234567 ns gives 1234 + 0.567.
  return static_cast<double>(ns / 1000) + static_cast<double>(ns % 1000) / 1000.0;
}

}  // namespace sim
