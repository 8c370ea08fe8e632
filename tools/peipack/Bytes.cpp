/*
 * Packs and unpacks little-endian numbers in byte vectors, sums them and moves whole files to and
 * from disk. The 16- and 32-bit accessors share one loop for reading and one for writing, and both
 * loops call CheckRange before touching a byte, so a bad offset ends in an Error rather than a
 * stray access.
 */
#include "tools/peipack/Bytes.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace peipack {
namespace {

uint64_t Read(const Bytes& bytes, uint64_t offset, int width) {
  CheckRange(bytes.size(), offset, width, "read");
  uint64_t value = 0;
  // Starts at the highest byte so that the lowest ends up in bits 0 to 7: bytes 34 12 give 0x12,
  // then 0x1234.
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}

void Write(Bytes& bytes, uint64_t offset, int width, uint64_t value) {
  CheckRange(bytes.size(), offset, width, "write");
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void CheckRange(uint64_t size, uint64_t offset, uint64_t length, const char* what) {
  // Fits subtracts instead of adding offset and length, so an offset near 2^64 cannot wrap round
  // and pass.
  if (!Fits(size, offset, length)) {
    throw Error(std::string(what) + " of " + std::to_string(length) + " bytes at " + Hex(offset) +
                " past the end of " + Hex(size) + " bytes");
  }
}

void SetSize24(uint8_t (&field)[3], uint32_t size) {
  // Bits 24 and up are dropped without an error, so callers must keep size below 0x1000000.
  for (int i = 0; i < 3; ++i) field[i] = static_cast<uint8_t>(size >> (8 * i));
}

uint16_t Read16(const Bytes& b, uint64_t o) { return static_cast<uint16_t>(Read(b, o, 2)); }
uint32_t Read32(const Bytes& b, uint64_t o) { return static_cast<uint32_t>(Read(b, o, 4)); }
void Write16(Bytes& b, uint64_t o, uint16_t v) { Write(b, o, 2, v); }
void Write32(Bytes& b, uint64_t o, uint32_t v) { Write(b, o, 4, v); }

uint8_t Sum8(const uint8_t* bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

uint16_t Sum16(const uint8_t* bytes, size_t length) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) {
    sum = static_cast<uint16_t>(sum + (bytes[i] | bytes[i + 1] << 8));
  }
  return sum;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open " + path);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("cannot read " + path);
  return bytes;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the test below also catches a write that fails only
  // then.
  out.close();
  if (!out) throw Error("cannot write " + path);
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace peipack
