// Byte buffers with bounds-checked little-endian fields, checksums and file I/O for peipack.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace peipack {

using Bytes = std::vector<uint8_t>;

// A malformed input or a layout the formats cannot express; the tool prints it and fails.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Reads and writes past the end of the buffer throw Error.
uint8_t Read8(const Bytes& bytes, uint64_t offset);
uint16_t Read16(const Bytes& bytes, uint64_t offset);
uint32_t Read24(const Bytes& bytes, uint64_t offset);
uint32_t Read32(const Bytes& bytes, uint64_t offset);
uint64_t Read64(const Bytes& bytes, uint64_t offset);
void Write8(Bytes& bytes, uint64_t offset, uint8_t value);
void Write16(Bytes& bytes, uint64_t offset, uint16_t value);
void Write24(Bytes& bytes, uint64_t offset, uint32_t value);
void Write32(Bytes& bytes, uint64_t offset, uint32_t value);
void Write64(Bytes& bytes, uint64_t offset, uint64_t value);
// True when [offset, offset + length) lies inside a buffer of `size` bytes.
constexpr bool Fits(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && size - offset >= length;
}

// 8-bit sum of the bytes, and 16-bit sum of the little-endian words (length even).
uint8_t Sum8(const uint8_t* bytes, size_t length);
uint16_t Sum16(const uint8_t* bytes, size_t length);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);

std::string Hex(uint64_t value);

}  // namespace peipack
