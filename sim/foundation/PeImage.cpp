/*
 * Reads the headers of a TE or 32-bit PE image into an ImageInfo, then lays the image out for a
 * chosen address. ParseImage brings both formats to one form, with section offsets counted from
 * the start of the given bytes, so LoadImage treats them alike. LoadImage needs an ImageInfo that
 * ParseImage accepted, because it relies on the relocation bounds checked there. It copies the
 * sections before relocating, since the relocation table is read from the copy. A failure returns
 * false and puts its reason in error, unless error is null.
 */
#include "sim/foundation/PeImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pi/PeCoff.h"

namespace sim {
namespace {

constexpr uint16_t kMachineIa32 = EFI_IMAGE_MACHINE_IA32;
constexpr uint16_t kTeSignature = EFI_TE_IMAGE_HEADER_SIGNATURE;
constexpr uint32_t kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
constexpr uint32_t kSectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
constexpr uint32_t kRelocDirectory = EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC;

// Little-endian reads that fail instead of running past the bytes.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Written as a subtraction so that a huge offset or length cannot wrap: with size_ 100, offset
  // 90 and length 20, 20 is more than the 10 bytes left.
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // Makes no range check itself: the caller must have covered the bytes with Has or an equal
  // bound. width may be at most 4.
  uint32_t U(uint64_t offset, int width) const {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(data_[offset + i]) << (8 * i);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

bool Fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what;
  return false;
}

bool ReadSections(const Bytes& b, uint64_t at, uint32_t count, ImageInfo* info,
                  std::string* error) {
  // One check covers the whole table, so the reads in the loop need none of their own.
  if (!b.Has(at, uint64_t{count} * kSectionHeaderSize)) {
    return Fail(error, "section headers run past the image");
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t h = at + uint64_t{i} * kSectionHeaderSize;
    ImageSection s;
    // The name goes into messages and reports: a byte that is no printable ASCII is shown as \xNN.
    for (int c = 0; c < 8 && b.U(h + c, 1) != 0; ++c) {
      const uint32_t byte = b.U(h + c, 1);
      // The backslash is escaped too, so a name that really contains the text \x01 cannot be
      // mistaken for an escaped byte.
      if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
        s.name.push_back(static_cast<char>(byte));
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
        s.name += escaped;
      }
    }
    s.virtual_size = b.U(h + 8, 4);
    s.rva = b.U(h + 12, 4);
    s.raw_size = b.U(h + 16, 4);
    s.file_offset = b.U(h + 20, 4);
    s.characteristics = b.U(h + 36, 4);
    info->sections.push_back(s);
  }
  return true;
}

}  // namespace

// *info is reset first and filled along the way, so after a false return it may hold part of the
// headers.
bool ParseImage(const uint8_t* bytes, size_t size, ImageInfo* info, std::string* error) {
  const Bytes b(bytes, size);
  *info = ImageInfo{};
  if (b.Has(0, kTeHeaderSize) && b.U(0, 2) == kTeSignature) {
    info->format = ImageInfo::Format::kTe;
    info->machine = static_cast<uint16_t>(b.U(2, 2));
    const uint32_t count = b.U(4, 1);
    info->subsystem = static_cast<uint16_t>(b.U(5, 1));
    info->stripped_size = b.U(6, 2);
    info->entry_rva = b.U(8, 4);
    // The TE header's base has 64 bits; the upper half must be zero for the lower half to stand
    // for it.
    if (b.U(20, 4) != 0) return Fail(error, "TE image base above 4 GiB");
    info->image_base = b.U(16, 4);
    info->reloc_rva = b.U(24, 4);
    info->reloc_size = b.U(28, 4);
    // Keeps the subtraction of kTeHeaderSize below from wrapping.
    if (info->stripped_size < kTeHeaderSize) return Fail(error, "TE stripped size below 40");
    if (!ReadSections(b, kTeHeaderSize, count, info, error)) return false;
    // In a TE file a section's raw data offset still counts from the stripped PE file.
    for (ImageSection& s : info->sections) {
      if (s.file_offset < info->stripped_size - kTeHeaderSize) {
        return Fail(error, "TE section " + s.name + " lies inside the stripped header");
      }
      // With a stripped size of 0x200 and a 0x28-byte TE header, the file is 0x1D8 bytes shorter
      // than the PE was, so offset 0x400 becomes 0x228.
      s.file_offset -= info->stripped_size - kTeHeaderSize;
    }
    info->header_size = kTeHeaderSize + count * kSectionHeaderSize;
  } else {
    if (!b.Has(0, sizeof(EFI_IMAGE_DOS_HEADER)) || b.U(0, 2) != EFI_IMAGE_DOS_SIGNATURE) {
      return Fail(error, "neither a TE nor a PE32 image");
    }
    const uint32_t pe = b.U(0x3C, 4);
    // This check covers the signature, the file header and each optional header field read below,
    // the relocation entry included.
    if (!b.Has(pe, sizeof(EFI_IMAGE_NT_HEADERS32)) || b.U(pe, 4) != EFI_IMAGE_NT_SIGNATURE) {
      return Fail(error, "no PE signature where e_lfanew points");
    }
    info->machine = static_cast<uint16_t>(b.U(pe + 4, 2));
    const uint32_t count = b.U(pe + 6, 2);
    const uint32_t optional_size = b.U(pe + 20, 2);
    // The optional header follows the 4-byte signature and the 20-byte file header.
    const uint64_t opt = pe + 24;
    if (b.U(opt, 2) != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
      return Fail(error, "optional header is not PE32 (magic 0x10B)");
    }
    info->entry_rva = b.U(opt + 16, 4);
    info->image_base = b.U(opt + 28, 4);
    info->size_of_image = b.U(opt + 56, 4);
    info->header_size = b.U(opt + 60, 4);
    info->subsystem = static_cast<uint16_t>(b.U(opt + 68, 2));
    // The directory count must exceed the index for the entry to exist. Without it both relocation
    // fields stay 0 and LoadImage's relocation loop does not run.
    if (b.U(opt + 92, 4) > kRelocDirectory) {
      info->reloc_rva = b.U(opt + 96 + 8 * kRelocDirectory, 4);
      info->reloc_size = b.U(opt + 96 + 8 * kRelocDirectory + 4, 4);
    }
    // The section table starts where the optional header's stated size ends, which need not be the
    // size of the structure.
    if (!ReadSections(b, opt + optional_size, count, info, error)) return false;
  }
  if (info->machine != kMachineIa32) return Fail(error, "not an IA-32 image (machine 0x014C)");
  // A TE header states no image size, so there the end comes from the sections alone; for PE32 the
  // stated size is a minimum.
  uint64_t end = info->size_of_image;
  for (const ImageSection& s : info->sections) {
    // Only the smaller of the two sizes is copied by LoadImage, so file padding beyond the virtual
    // size may be absent.
    if (!b.Has(s.file_offset, std::min(s.raw_size, s.virtual_size))) {
      return Fail(error, "section " + s.name + " runs past the image");
    }
    end = std::max<uint64_t>(end, uint64_t{s.rva} + std::max(s.virtual_size, s.raw_size));
  }
  // Tested in 64 bits before the narrowing below, so a section with a huge RVA cannot wrap to a
  // small size.
  if (end > 0x01000000) return Fail(error, "image larger than 16 MiB");
  // Rounds up to a whole 4 KiB page: 0x5234 becomes 0x6000.
  info->size_of_image = static_cast<uint32_t>((end + 0xFFF) & ~uint64_t{0xFFF});
  if (info->entry_rva >= info->size_of_image) return Fail(error, "entry point outside the image");
  if (uint64_t{info->reloc_rva} + info->reloc_size > info->size_of_image) {
    return Fail(error, "relocation table outside the image");
  }
  return true;
}

bool LoadImage(const uint8_t* bytes, size_t size, const ImageInfo& info, uint32_t load_address,
               uint8_t* dest, std::string* error) {
  const Bytes b(bytes, size);
  // Gaps between sections, and the part of a section beyond its stored data, are not copied below
  // and must read as zero.
  std::memset(dest, 0, info.size_of_image);
  for (const ImageSection& s : info.sections) {
    const uint32_t length = std::min(s.raw_size, s.virtual_size);
    if (!b.Has(s.file_offset, length) || uint64_t{s.rva} + length > info.size_of_image) {
      return Fail(error, "section " + s.name + " runs past the image");
    }
    std::memcpy(dest + s.rva, bytes + s.file_offset, length);
  }
  // Unsigned wrap makes a move downwards work too: from base 0x00400000 to 0x00100000 delta is
  // 0xFFD00000, and the word 0x00401234 becomes 0x00101234.
  const uint32_t delta = load_address - info.image_base;
  // The relocation blocks, read from the laid-out image (the table is part of a section).
  uint32_t at = info.reloc_rva;
  const uint32_t end = info.reloc_rva + info.reloc_size;
  const Bytes image(dest, info.size_of_image);
  while (at + 8 <= end) {
    const uint32_t page = image.U(at, 4);
    const uint32_t block = image.U(at + 4, 4);
    // A block of size 0 would keep the loop at the same place for ever, and one reaching past end
    // would read entries from outside the table. Entries take two bytes, hence the even size.
    if (block < 8 || block > end - at || block % 2 != 0) {
      return Fail(error, "relocation block at RVA " + std::to_string(at) + " has a bad size");
    }
    for (uint32_t e = at + 8; e + 2 <= at + block; e += 2) {
      const uint32_t entry = image.U(e, 2);
      // The top four bits are the type and the low twelve the offset in the page: 0x3A10 in the
      // block for page 0x2000 is type 3 at 0x2A10.
      const uint32_t type = entry >> 12;
      // Padding that fills a block up; it changes nothing in the image.
      if (type == EFI_IMAGE_REL_BASED_ABSOLUTE) continue;
      if (type != EFI_IMAGE_REL_BASED_HIGHLOW) {
        return Fail(error, "relocation of type " + std::to_string(type));
      }
      const uint64_t target = uint64_t{page} + (entry & 0xFFF);
      // All four bytes of the word must lie inside the image, not just the first.
      if (target + 4 > info.size_of_image) return Fail(error, "relocation outside the image");
      uint32_t word;
      // Copied out and back because target need not be 4-byte aligned.
      std::memcpy(&word, dest + target, 4);
      word += delta;
      std::memcpy(dest + target, &word, 4);
    }
    at += block;
  }
  return true;
}

bool ParseSectionImage(const uint8_t* bytes, size_t size, uint8_t section_type, ImageInfo* info,
                       std::string* error) {
  if (!ParseImage(bytes, size, info, error)) return false;
  const bool te = info->format == ImageInfo::Format::kTe;
  // ParseImage goes by the signature alone, so the form it found is compared with what the section
  // type promises.
  if (te != (section_type == EFI_SECTION_TE)) {
    return Fail(error, te ? "a TE image in a PE32 section" : "a PE32 image in a TE section");
  }
  return true;
}

const uint8_t* FindPeimImage(const FvReader& reader, const EFI_FFS_FILE_HEADER* file,
                             uint8_t* section_type, uint32_t* size) {
  if (file == nullptr) return nullptr;
  // The order decides: a file with both kinds of section gives its TE image. *section_type is set
  // only on a match.
  for (const uint8_t type : {EFI_SECTION_TE, EFI_SECTION_PE32}) {
    if (const uint8_t* bytes = reader.FindSection(file, type, size)) {
      *section_type = type;
      return bytes;
    }
  }
  return nullptr;
}

}  // namespace sim
