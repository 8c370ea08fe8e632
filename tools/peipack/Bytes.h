// Byte buffers with bounds-checked little-endian fields, checksums and file I/O for peipack.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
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
uint16_t Read16(const Bytes& bytes, uint64_t offset);
uint32_t Read32(const Bytes& bytes, uint64_t offset);
void Write16(Bytes& bytes, uint64_t offset, uint16_t value);
void Write32(Bytes& bytes, uint64_t offset, uint32_t value);
// True when [offset, offset + length) lies inside a buffer of `size` bytes.
constexpr bool Fits(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && size - offset >= length;
}

// A packed little-endian layout of pi/ (a header, a table entry) copied out of or into the buffer
// at `offset`; past the end throws Error, as the field reads and writes do.
void CheckRange(uint64_t size, uint64_t offset, uint64_t length, const char* what);
static_assert(std::endian::native == std::endian::little, "layouts are copied as they lie");
template <typename Layout>
Layout ReadLayout(const Bytes& bytes, uint64_t offset) {
  static_assert(std::is_trivially_copyable_v<Layout>);
  CheckRange(bytes.size(), offset, sizeof(Layout), "read");
  Layout layout;
  std::memcpy(&layout, bytes.data() + offset, sizeof(Layout));
  return layout;
}
template <typename Layout>
void WriteLayout(Bytes& bytes, uint64_t offset, const Layout& layout) {
  static_assert(std::is_trivially_copyable_v<Layout>);
  CheckRange(bytes.size(), offset, sizeof(Layout), "write");
  std::memcpy(bytes.data() + offset, &layout, sizeof(Layout));
}
// The bytes of a layout, for its checksums.
template <typename Layout>
const uint8_t* BytesOf(const Layout& layout) {
  return reinterpret_cast<const uint8_t*>(&layout);
}

// The 24-bit little-endian size fields of FFS file and section headers.
void SetSize24(uint8_t (&field)[3], uint32_t size);

// 8-bit sum of the bytes, and 16-bit sum of the little-endian words (length even).
uint8_t Sum8(const uint8_t* bytes, size_t length);
uint16_t Sum16(const uint8_t* bytes, size_t length);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);

std::string Hex(uint64_t value);

}  // namespace peipack
