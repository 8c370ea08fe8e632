/*
 * Builds firmware file system (FFS) files, above all a PEIM file made from a PE image. BuildPeim
 * works out the alignment the image needs, checks that the given address provides it, has the TE
 * image made for its final place, and passes that with a dependency expression and a name to
 * BuildFfsFile. That function joins the sections and puts a checksummed header in front. The
 * result is tied to the file address it was built for.
 */
#include "tools/peipack/Ffs.h"

#include <algorithm>
#include <cstring>

#include "tools/peipack/Te.h"

namespace peipack {
namespace {

constexpr uint32_t kSizeLarge = 0xFFFFFF;  // the size is in the large header's u32
constexpr uint8_t kDepexPush = 0x02;
constexpr uint8_t kDepexAnd = 0x03;
constexpr uint8_t kDepexTrue = 0x06;
constexpr uint8_t kDepexEnd = 0x08;
constexpr uint32_t kAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
// Every FFS2 file starts 8-byte aligned after a 24-byte header.
constexpr uint32_t kNaturalDataAlignment = 8;

// Gives the index in kAlignments, shifted to bits 3 to 5 of the attributes: 4096 is index 5, so
// 0x28. FileDataAlignment reverses this. Only the exact table values are accepted, so callers
// round up first.
uint8_t AlignmentBits(uint32_t alignment) {
  for (uint8_t i = 0; i < 8; ++i) {
    if (kAlignments[i] == alignment) return static_cast<uint8_t>(i << 3);
  }
  throw Error("FFS files cannot ask for a data alignment of " + Hex(alignment));
}

void AppendSection(Bytes& data, const Section& section) {
  // Padding goes in front of a section, not behind it, so the file ends with its last section's
  // final byte. With 0x2D bytes so far, the next header starts at 0x30.
  data.resize(AlignUp(data.size(), 4), 0);
  // A total of 0xFFFFFF cannot be stored in the 24-bit field, because that value marks the large
  // header; the largest small section is 0xFFFFFE bytes.
  const bool large = section.large || kSectionHeaderSize + section.data.size() >= kSizeLarge;
  const uint32_t header_size = large ? sizeof(EFI_COMMON_SECTION_HEADER2) : kSectionHeaderSize;
  const uint64_t size = header_size + uint64_t{section.data.size()};
  if (size > UINT32_MAX) throw Error("section too large");
  EFI_COMMON_SECTION_HEADER2 header = {};
  SetSize24(header.Header.Size, large ? kSizeLarge : static_cast<uint32_t>(size));
  header.Header.Type = section.type;
  header.ExtendedSize = static_cast<uint32_t>(size);
  const uint8_t* bytes = BytesOf(header);
  // A small section copies only the start of the struct, which leaves ExtendedSize out.
  data.insert(data.end(), bytes, bytes + header_size);
  data.insert(data.end(), section.data.begin(), section.data.end());
}

}  // namespace

uint32_t FileDataAlignment(uint8_t attributes) { return kAlignments[(attributes >> 3) & 7]; }

Bytes BuildFfsFile(const FfsFileLayout& layout) {
  Bytes data;
  for (const Section& section : layout.sections) AppendSection(data, section);
  const uint64_t size = kFfsHeaderSize + uint64_t{data.size()};
  if (size >= 0x1000000) throw Error("FFS files of 16 MiB or more need the large header");

  EFI_FFS_FILE_HEADER header = {};
  static_assert(sizeof(header.Name) == sizeof(layout.name));
  std::memcpy(&header.Name, layout.name.data(), sizeof(header.Name));
  header.Type = layout.type;
  header.Attributes = AlignmentBits(layout.data_alignment);
  if (layout.checksum_data) header.Attributes |= FFS_ATTRIB_CHECKSUM;
  SetSize24(header.Size, static_cast<uint32_t>(size));
  // The header checksum counts the file checksum and state bytes as 0, both still 0 here.
  header.HeaderChecksum = static_cast<uint8_t>(-Sum8(BytesOf(header), sizeof(header)));
  // The negated sum makes the bytes add up to 0 modulo 256: a sum of 0x5A stores 0xA6. This field
  // and State are filled in only after the header checksum, which must see them as 0.
  header.FileChecksum = layout.checksum_data ? static_cast<uint8_t>(-Sum8(data.data(), data.size()))
                                             : FFS_FIXED_CHECKSUM;
  header.State = kFileStateValid;
  Bytes file(BytesOf(header), BytesOf(header) + sizeof(header));
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// The expression is postfix: an AND follows each operand from the second on, so three GUIDs give
// PUSH a, PUSH b, AND, PUSH c, AND, END. An empty list becomes TRUE, END.
Bytes DependencyExpression(const std::vector<Guid>& all_of) {
  Bytes depex;
  if (all_of.empty()) depex.push_back(kDepexTrue);
  for (size_t i = 0; i < all_of.size(); ++i) {
    depex.push_back(kDepexPush);
    depex.insert(depex.end(), all_of[i].begin(), all_of[i].end());
    if (i > 0) depex.push_back(kDepexAnd);
  }
  depex.push_back(kDepexEnd);
  return depex;
}

Bytes UserInterfaceName(const std::string& name) {
  Bytes ucs2;
  for (char c : name) {
    // Testing for c <= 0 also rejects bytes above 0x7F where char is signed.
    if (c <= 0 || c > 0x7E) throw Error("user-interface names are printable ASCII: " + name);
    ucs2.push_back(static_cast<uint8_t>(c));
    ucs2.push_back(0);
  }
  ucs2.push_back(0);
  ucs2.push_back(0);
  return ucs2;
}

Bytes Pattern(uint32_t size, uint8_t seed) {
  Bytes bytes(size);
  // Seed 1 gives 1, 8, 15 and so on, modulo 256.
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return bytes;
}

Peim BuildPeim(const PeImage& pe, const PeimLayout& layout, uint32_t file_address) {
  uint32_t needed = 1;
  for (const PeSection& s : pe.sections) needed = std::max(needed, s.ContentAlignment());
  if (needed > kPeAlignment) {
    throw Error("sections need " + Hex(needed) + "-byte alignment, more than the image's " +
                Hex(kPeAlignment));
  }
  uint32_t data_alignment = 1;
  // Up to 8 bytes the file's own alignment is enough and the attribute stays at 1. Beyond that the
  // next table value is taken, so a need of 32 asks for 128.
  if (needed > kNaturalDataAlignment) {
    data_alignment = *std::find_if(std::begin(kAlignments), std::end(kAlignments),
                                   [&](uint32_t a) { return a >= needed; });
  }
  const uint64_t data_address = uint64_t{file_address} + kFfsHeaderSize;
  // It is the data after the 24-byte header that must be aligned, not the file: for 128, a file at
  // 0x68 is right, as its data starts at 0x80.
  if (file_address % 8 != 0 || data_address % std::max(data_alignment, kNaturalDataAlignment)) {
    throw Error("an FFS file at " + Hex(file_address) + " does not give its data the " +
                Hex(std::max(data_alignment, kNaturalDataAlignment)) + "-byte alignment needed");
  }
  const uint64_t te_address = data_address + kSectionHeaderSize;
  if (te_address > UINT32_MAX) throw Error("an FFS file at " + Hex(file_address) + " passes 4 GiB");
  Peim peim;
  peim.te = MakeTe(pe, static_cast<uint32_t>(te_address));
  // Aligned file data does not settle where the image base falls, so the base itself is tested
  // against the strictest section.
  if (TeImageBase(pe, static_cast<uint32_t>(te_address)) % needed != 0) {
    throw Error("the TE image base at " + Hex(file_address) + " is not " + Hex(needed) +
                "-byte aligned");
  }
  FfsFileLayout file;
  file.name = layout.name;
  file.type = EFI_FV_FILETYPE_PEIM;
  file.checksum_data = true;
  file.data_alignment = data_alignment;
  // The TE section has to stay first, since te_address counts just the file header and one small
  // section header before the image.
  file.sections = {Section{EFI_SECTION_TE, peim.te},
                   Section{EFI_SECTION_PEI_DEPEX, DependencyExpression(layout.depex)},
                   Section{EFI_SECTION_USER_INTERFACE, UserInterfaceName(layout.ui_name)}};
  peim.file = BuildFfsFile(file);
  return peim;
}

}  // namespace peipack
