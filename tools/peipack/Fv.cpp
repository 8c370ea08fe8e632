#include "tools/peipack/Fv.h"

#include <algorithm>

#include "tools/peipack/Ffs.h"
#include "tools/peipack/Guid.h"
#include "tools/peipack/Pe32.h"

namespace peipack {
namespace {

constexpr uint32_t kFvSignature = 0x4856465F;  // "_FVH"
constexpr uint32_t kFvErasePolarity = 0x00000800;
constexpr uint8_t kFvRevision = 2;
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kFfsAttribLargeFile = 0x01;
constexpr char kFfs2Guid[] = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";
constexpr uint16_t kTeSignature = 0x5A56;

// Every TE section of the file must hold an image whose TE header address is ImageBase +
// StrippedSize - 40.
void CheckExecuteInPlace(const Bytes& file, size_t index, uint64_t file_address) {
  const uint32_t size = static_cast<uint32_t>(file.size());
  uint32_t at = kFfsHeaderSize;
  // Each step advances by at least a section header, so the walk ends.
  while (size - at >= kSectionHeaderSize) {
    uint32_t section_size = Read24(file, at);
    uint32_t header = kSectionHeaderSize;
    if (section_size == 0xFFFFFF) {
      header = 8;
      section_size = Read32(file, at + 4);
    }
    if (section_size < header || section_size > size - at) {
      throw Error("file " + std::to_string(index) + ": section at " + Hex(at) + " has size " +
                  Hex(section_size));
    }
    if (Read8(file, at + 3) == kSectionTe) {
      const uint32_t te = at + header;
      if (section_size - header < kTeHeaderSize || Read16(file, te) != kTeSignature) {
        throw Error("file " + std::to_string(index) + ": TE section without a TE header");
      }
      const uint64_t image_base = Read64(file, te + 16);
      const uint64_t te_address = file_address + te;
      const uint64_t expected = te_address + kTeHeaderSize - Read16(file, te + 6);
      if (image_base != expected) {
        throw Error("file " + std::to_string(index) + ": its TE image is rebased to " +
                    Hex(image_base) + " but lies where its base is " + Hex(expected) +
                    "; build the file for address " + Hex(file_address));
      }
    }
    at = static_cast<uint32_t>(AlignUp(uint64_t{at} + section_size, 4));
    if (at >= size) break;
  }
}

}  // namespace

Volume BuildVolume(const std::vector<Bytes>& files, uint32_t base, uint32_t block_size) {
  if (block_size == 0 || block_size % 8 != 0) throw Error("block size " + Hex(block_size));
  Volume volume;
  Bytes& image = volume.image;
  image.assign(kFvHeaderSize, 0);
  for (size_t i = 0; i < files.size(); ++i) {
    const Bytes& file = files[i];
    if (file.size() < kFfsHeaderSize || Read24(file, 0x14) != file.size() ||
        (Read8(file, 0x13) & kFfsAttribLargeFile)) {
      throw Error("file " + std::to_string(i) + " is not an FFS file with a 24-byte header");
    }
    const uint64_t offset = AlignUp(image.size(), 8);
    const uint64_t data_address = uint64_t{base} + offset + kFfsHeaderSize;
    const uint32_t alignment = FileDataAlignment(Read8(file, 0x13));
    if (data_address % alignment != 0) {
      throw Error("file " + std::to_string(i) + " needs its data " + Hex(alignment) +
                  "-byte aligned, but it lands at " + Hex(data_address));
    }
    CheckExecuteInPlace(file, i, base + offset);
    image.resize(offset, kErased);
    image.insert(image.end(), file.begin(), file.end());
    volume.file_offsets.push_back(static_cast<uint32_t>(offset));
  }
  const uint64_t blocks = AlignUp(image.size(), block_size) / block_size;
  const uint64_t length = blocks * block_size;
  if (uint64_t{base} + length > (uint64_t{1} << 32)) {
    throw Error("a volume of " + Hex(length) + " bytes at " + Hex(base) + " passes 4 GiB");
  }
  image.resize(length, kErased);

  const Guid file_system = ParseGuid(kFfs2Guid);
  std::copy(file_system.begin(), file_system.end(), image.begin() + 0x10);
  Write64(image, 0x20, length);
  Write32(image, 0x28, kFvSignature);
  Write32(image, 0x2C, kFvErasePolarity);
  Write16(image, 0x30, kFvHeaderSize);
  Write8(image, 0x37, kFvRevision);
  Write32(image, 0x38, static_cast<uint32_t>(blocks));
  Write32(image, 0x3C, block_size);  // then the {0, 0} terminator
  Write16(image, 0x32, static_cast<uint16_t>(-Sum16(image.data(), kFvHeaderSize)));
  return volume;
}

}  // namespace peipack
