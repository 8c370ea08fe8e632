/*
 * Lays finished FFS files out as one firmware volume image and refuses input that would not run
 * where it lands. BuildVolume works out each file's offset, has CheckExecuteInPlace walk its
 * sections, and only then appends its bytes. The volume header is written last, over space
 * reserved at the start, because its length and block count depend on the files. Nothing is
 * rebased here: a file must already be built for its final address.
 */
#include "tools/peipack/Fv.h"

#include <algorithm>
#include <cstring>

#include "tools/peipack/Ffs.h"
#include "tools/peipack/Guid.h"
#include "tools/peipack/Pe32.h"

namespace peipack {
namespace {

constexpr uint8_t kFvRevision = 2;
// Goes with EFI_FVB2_ERASE_POLARITY in the header: erased bits read as 1, so unused bytes must be
// 0xFF.
constexpr uint8_t kErased = 0xFF;
constexpr char kFfs2Guid[] = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";

// The header with its one block-map entry, then the {0, 0} entry that ends the map.
#pragma pack(push, 1)
struct VolumeHeader {
  EFI_FIRMWARE_VOLUME_HEADER header;
  EFI_FV_BLOCK_MAP_ENTRY end;
};
#pragma pack(pop)
static_assert(sizeof(VolumeHeader) == kFvHeaderSize);

// Every TE section of the file must hold an image whose TE header address is ImageBase +
// StrippedSize - 40.
void CheckExecuteInPlace(const Bytes& file, size_t index, uint64_t file_address) {
  const uint32_t size = static_cast<uint32_t>(file.size());
  uint32_t at = kFfsHeaderSize;
  // Each step advances by at least a section header, so the walk ends.
  while (size - at >= kSectionHeaderSize) {
    const auto common = ReadLayout<EFI_COMMON_SECTION_HEADER>(file, at);
    uint32_t section_size = ReadSize24(common.Size);
    uint32_t header = kSectionHeaderSize;
    if (section_size == 0xFFFFFF) {
      header = sizeof(EFI_COMMON_SECTION_HEADER2);
      section_size = ReadLayout<EFI_COMMON_SECTION_HEADER2>(file, at).ExtendedSize;
    }
    if (section_size < header || section_size > size - at) {
      throw Error("file " + std::to_string(index) + ": section at " + Hex(at) + " has size " +
                  Hex(section_size));
    }
    if (common.Type == EFI_SECTION_TE) {
      const uint32_t te = at + header;
      // A section too short for a TE header yields a zeroed one, which then fails the signature
      // test without a read past the section.
      const auto te_header = section_size - header < kTeHeaderSize
                                 ? EFI_TE_IMAGE_HEADER{}
                                 : ReadLayout<EFI_TE_IMAGE_HEADER>(file, te);
      if (te_header.Signature != EFI_TE_IMAGE_HEADER_SIGNATURE) {
        throw Error("file " + std::to_string(index) + ": TE section without a TE header");
      }
      const uint64_t image_base = te_header.ImageBase;
      const uint64_t te_address = file_address + te;
      // With the file at 0xFFE00048 and its TE section first, the TE header is at 0xFFE00064; a
      // StrippedSize of 332 gives 0xFFE00064 + 40 - 332 = 0xFFDFFF40.
      const uint64_t expected = te_address + kTeHeaderSize - te_header.StrippedSize;
      if (image_base != expected) {
        throw Error("file " + std::to_string(index) + ": its TE image is rebased to " +
                    Hex(image_base) + " but lies where its base is " + Hex(expected) +
                    "; build the file for address " + Hex(file_address));
      }
    }
    at = static_cast<uint32_t>(AlignUp(uint64_t{at} + section_size, 4));
    // Rounding up can pass the end when the last section is unpadded, and size - at would then
    // wrap to a huge unsigned value.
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
    const bool has_header = file.size() >= kFfsHeaderSize;
    const auto header =
        has_header ? ReadLayout<EFI_FFS_FILE_HEADER>(file, 0) : EFI_FFS_FILE_HEADER{};
    if (!has_header || ReadSize24(header.Size) != file.size() ||
        (header.Attributes & FFS_ATTRIB_LARGE_FILE)) {
      throw Error("file " + std::to_string(i) + " is not an FFS file with a 24-byte header");
    }
    const uint64_t offset = AlignUp(image.size(), 8);
    const uint64_t data_address = uint64_t{base} + offset + kFfsHeaderSize;
    const uint32_t alignment = FileDataAlignment(header.Attributes);
    // No padding is inserted to reach an alignment. At base 0 the first file's data is at 0x48 +
    // 0x18 = 0x60, which suits 16 but not 128.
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

  VolumeHeader fv = {};
  const Guid file_system = ParseGuid(kFfs2Guid);
  static_assert(sizeof(fv.header.FileSystemGuid) == sizeof(file_system));
  std::memcpy(&fv.header.FileSystemGuid, file_system.data(), sizeof(file_system));
  fv.header.FvLength = length;
  fv.header.Signature = EFI_FVH_SIGNATURE;
  fv.header.Attributes = EFI_FVB2_ERASE_POLARITY;
  fv.header.HeaderLength = kFvHeaderSize;
  fv.header.Revision = kFvRevision;
  fv.header.BlockMap[0] = {static_cast<uint32_t>(blocks), block_size};
  // Summed while Checksum is still 0, so this must follow every other field; a sum of 0x1234
  // stores 0xEDCC and the header's 16-bit words then total 0.
  fv.header.Checksum = static_cast<uint16_t>(-Sum16(BytesOf(fv), sizeof(fv)));
  WriteLayout(image, 0, fv);
  return volume;
}

}  // namespace peipack
