/*
 * Builds firmware-volume images from a layout and reads them back from host memory.
 * BuildFirmwareVolume reserves the header, appends each encoded file, pads to whole blocks and
 * only then fills in the header, whose length and checksum depend on the rest. The FvReader
 * constructor checks a header once and sets the bounds that the other methods rely on. File
 * lookups go through Walk, which takes one bounded slot at a time from FileAt, while IsLive
 * decides whether a file counts. Locate turns a caller's pointer back into a slot before anything
 * is read through it.
 */
#include "sim/foundation/FvImage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// Fixed part of the volume header up to the block map, and the shortest header: one block-map
// entry and the {0, 0} terminator.
constexpr size_t kFvFixedHeader = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
// 0x38 fixed bytes plus two 8-byte entries give 0x48. The builder writes exactly this length and
// the reader refuses a shorter one.
constexpr size_t kFvMinHeader = kFvFixedHeader + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
static_assert(kFvMinHeader == 0x48);
// The extended header: a 16-byte volume name, then its u32 size (header included).
constexpr size_t kFvExtHeaderSizeOffset = 16;
constexpr size_t kFvExtHeaderMin = kFvExtHeaderSizeOffset + 4;
constexpr uint32_t kSectionSizeLarge = 0xFFFFFF;

// The alignment must be a power of two, since its low bits serve as the mask: 13 to 8 gives 20 &
// ~7 = 16, and 16 stays 16.
constexpr size_t AlignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// AlignUp for offsets read from the image: false where the result would wrap.
bool AlignUpChecked(size_t value, size_t alignment, size_t* aligned) {
  // On false *aligned keeps its old value, so a caller must not go on with it.
  if (value > SIZE_MAX - (alignment - 1)) return false;
  *aligned = AlignUp(value, alignment);
  return true;
}

uint8_t Sum8(const uint8_t* bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

uint16_t Sum16(const uint8_t* bytes, size_t length) {
  uint16_t sum = 0;
  // Adds little-endian words, so the bytes 34 12 count as 0x1234. An odd last byte would be left
  // out, which is why the reader refuses odd header lengths.
  for (size_t i = 0; i + 1 < length; i += 2) {
    sum = static_cast<uint16_t>(sum + (bytes[i] | (bytes[i + 1] << 8)));
  }
  return sum;
}

// The 8-bit sum of a file header, the file checksum and state bytes counted as 0.
uint8_t FileHeaderSum(const uint8_t* header, size_t header_size) {
  // The subtraction wraps modulo 256. Leaving these two bytes out lets the state change later
  // without making the header checksum wrong.
  return static_cast<uint8_t>(Sum8(header, header_size) -
                              header[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] -
                              header[offsetof(EFI_FFS_FILE_HEADER, State)]);
}

template <typename T>
T Load(const uint8_t* p) {
  // Copying instead of casting the pointer keeps reads at unaligned image offsets well defined.
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <typename T>
void Store(uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

// Lowest byte first: 0x012345 is stored as 45 23 01. Bits above 24 are dropped, so callers choose
// the large form before they get here.
void StoreSize24(uint8_t* p, uint32_t size) {
  p[0] = static_cast<uint8_t>(size);
  p[1] = static_cast<uint8_t>(size >> 8);
  p[2] = static_cast<uint8_t>(size >> 16);
}

void AppendSection(std::vector<uint8_t>* out, const FfsSectionLayout& section) {
  // The test is >= because 0xFFFFFF in the size field marks the large form and cannot be a plain
  // size: 4 + 0xFFFFFB bytes already needs the 8-byte header.
  const bool large =
      section.large || sizeof(EFI_COMMON_SECTION_HEADER) + section.data.size() >= kSectionSizeLarge;
  const size_t header_size =
      large ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  const size_t size = header_size + section.data.size();
  const size_t at = out->size();
  out->resize(at + header_size);
  // Good only until the insert below, which may reallocate the vector, so the header is finished
  // first.
  uint8_t* header = out->data() + at;
  StoreSize24(header, large ? kSectionSizeLarge : static_cast<uint32_t>(size));
  header[offsetof(EFI_COMMON_SECTION_HEADER, Type)] = section.type;
  if (large) {
    Store<uint32_t>(header + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize),
                    static_cast<uint32_t>(size));
  }
  out->insert(out->end(), section.data.begin(), section.data.end());
}

// The first source that applies wins: a prebuilt file is returned untouched, then raw data, then
// the sections.
std::vector<uint8_t> EncodeFile(const FfsFileLayout& file, bool erase_polarity) {
  if (!file.prebuilt.empty()) return file.prebuilt;
  std::vector<uint8_t> data;
  if (file.use_raw_data || !file.raw_data.empty()) {
    data = file.raw_data;
  } else {
    for (const FfsSectionLayout& section : file.sections) {
      // Padding goes before a section, never after the last one. Sections of 7 and 9 bytes lie at
      // 0 and 8 and give 17 bytes of data. Both file header sizes are multiples of 8, so the
      // alignment also holds from the volume start.
      data.resize(AlignUp(data.size(), 4), 0);
      AppendSection(&data, section);
    }
  }
  // Here 0xFFFFFF itself still fits the small form, unlike in a section, because an attribute bit
  // and not the size value marks a large file.
  const bool large = file.large_file || sizeof(EFI_FFS_FILE_HEADER) + data.size() > 0xFFFFFF;
  const size_t header_size = large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  const size_t size = header_size + data.size();

  std::vector<uint8_t> out(header_size, 0);
  uint8_t* header = out.data();
  std::memcpy(header, &file.name, sizeof(EFI_GUID));
  header[offsetof(EFI_FFS_FILE_HEADER, Type)] = file.type;
  uint8_t attributes = 0;
  if (large) attributes |= FFS_ATTRIB_LARGE_FILE;
  if (file.checksum_data) attributes |= FFS_ATTRIB_CHECKSUM;
  header[offsetof(EFI_FFS_FILE_HEADER, Attributes)] = attributes;
  if (large) {
    // The 24-bit field stays 0; the u64 holds the size.
    Store<uint64_t>(header + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), size);
  } else {
    StoreSize24(header + offsetof(EFI_FFS_FILE_HEADER, Size), static_cast<uint32_t>(size));
  }
  // Must come after the name, type, attributes and size are set and while this byte is still 0. A
  // sum of 0x30 stores 0xD0, which brings the total to 0x100, or 0 in 8 bits, as IsLive expects.
  header[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] =
      static_cast<uint8_t>(-FileHeaderSum(header, header_size));
  header[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] =
      file.checksum_data ? static_cast<uint8_t>(-Sum8(data.data(), data.size()))
                         : FFS_FIXED_CHECKSUM;
  // A given state is stored without applying the polarity. The default 0x07 is stored as 0xF8 when
  // the erase polarity is 1.
  header[offsetof(EFI_FFS_FILE_HEADER, State)] =
      file.state.value_or(StoredFileState(kFileStateValid, erase_polarity));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

std::vector<uint8_t> BuildFirmwareVolume(const FvLayout& layout) {
  if (layout.block_size == 0) throw std::invalid_argument("firmware volume block size 0");
  const uint8_t erased = layout.erase_polarity ? 0xFF : 0x00;

  // The zeros stay in place for the fields not written below, among them the block-map terminator
  // and the extended header offset.
  std::vector<uint8_t> image(kFvMinHeader, 0);
  for (const FfsFileLayout& file : layout.files) {
    // 0x48 is already a multiple of 8, so the first file directly follows the header.
    image.resize(AlignUp(image.size(), 8), erased);
    const std::vector<uint8_t> bytes = EncodeFile(file, layout.erase_polarity);
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  const size_t used = std::max<size_t>(image.size(), layout.min_size);
  // Rounds up to whole blocks: 0x1234 bytes with 0x1000-byte blocks take 2 blocks, 0x2000 bytes.
  // Even without files the header takes at least one block.
  const size_t blocks = (used + layout.block_size - 1) / layout.block_size;
  image.resize(blocks * layout.block_size, erased);

  // Taken after the last resize, since growing the vector can move its bytes.
  uint8_t* h = image.data();
  std::memcpy(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &layout.file_system,
              sizeof(EFI_GUID));
  Store<uint64_t>(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), image.size());
  Store<uint32_t>(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE);
  Store<uint32_t>(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes),
                  layout.erase_polarity ? EFI_FVB2_ERASE_POLARITY : 0);
  Store<uint16_t>(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), kFvMinHeader);
  h[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = 2;
  Store<uint32_t>(h + kFvFixedHeader, static_cast<uint32_t>(blocks));
  Store<uint32_t>(h + kFvFixedHeader + 4, layout.block_size);  // then the {0, 0} terminator
  // Has to be the last header write: the sum is taken with this field still 0, and its negative
  // makes all header words add up to 0.
  Store<uint16_t>(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum),
                  static_cast<uint16_t>(-Sum16(h, kFvMinHeader)));
  return image;
}

// Each early return leaves valid_ false and limit_ 0, so the lookups on a refused volume find
// nothing. The members are set only once all checks have passed.
FvReader::FvReader(const uint8_t* base, size_t size) : base_(base) {
  if (base_ == nullptr || size < kFvFixedHeader) return;
  const auto* header = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(base_);
  if (header->Signature != EFI_FVH_SIGNATURE) return;
  const EFI_GUID file_system = header->FileSystemGuid;
  if (!CompareGuid(&file_system, &gEfiFirmwareFileSystem2Guid) &&
      !CompareGuid(&file_system, &gEfiFirmwareFileSystem3Guid)) {
    return;
  }
  const uint64_t fv_length = header->FvLength;
  const size_t header_length = header->HeaderLength;
  // Compared in 64 bits before the cast, so a huge length cannot be cut down to one that seems to
  // fit.
  if (fv_length > size) return;
  const size_t limit = static_cast<size_t>(fv_length);
  // These bounds must hold before Sum16 reads header_length bytes.
  if (header_length < kFvMinHeader || header_length > limit || header_length % 2 != 0) return;
  if (Sum16(base_, header_length) != 0) return;

  size_t files_start = header_length;
  const size_t ext_offset = header->ExtHeaderOffset;
  if (ext_offset != 0) {
    // The first test keeps limit - ext_offset from wrapping, and the second makes sure the size
    // field can be read.
    if (ext_offset > limit || limit - ext_offset < kFvExtHeaderMin) return;
    const uint32_t ext_size = Load<uint32_t>(base_ + ext_offset + kFvExtHeaderSizeOffset);
    if (ext_size < kFvExtHeaderMin || ext_size > limit - ext_offset) return;
    // Files start after whichever header ends last. With a 0x48-byte header and an extended header
    // of 0x14 bytes at 0x60, that is 0x74, aligned to 0x78.
    files_start = std::max(files_start, ext_offset + ext_size);
  }
  // Aligning may pass the limit; the walk then finds nothing.
  if (!AlignUpChecked(files_start, 8, &files_start_)) return;
  limit_ = limit;
  erase_polarity_ = (header->Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  valid_ = true;
}

// Does no bounds check of its own; the caller must pass a range inside the volume.
bool FvReader::IsErased(size_t offset, size_t length) const {
  const uint8_t erased = erase_polarity_ ? 0xFF : 0x00;
  for (size_t i = 0; i < length; ++i) {
    if (base_[offset + i] != erased) return false;
  }
  return true;
}

bool FvReader::FileAt(size_t offset, FileSlot* slot) const {
  if (!valid_ || offset > limit_ || limit_ - offset < sizeof(EFI_FFS_FILE_HEADER)) return false;
  if (IsErased(offset, sizeof(EFI_FFS_FILE_HEADER))) return false;  // free space
  const EFI_FFS_FILE_HEADER* header = HeaderAt(offset);
  const size_t room = limit_ - offset;
  // Held in 64 bits so that a large file's ExtendedSize is compared with the room left before it
  // is narrowed.
  uint64_t size = ReadSize24(header->Size);
  size_t header_size = sizeof(EFI_FFS_FILE_HEADER);
  if (header->Attributes & FFS_ATTRIB_LARGE_FILE) {
    header_size = sizeof(EFI_FFS_FILE_HEADER2);
    // The extended size lies past the 24 bytes checked so far, so the room is tested again before
    // it is read.
    if (room < header_size) return false;
    size = reinterpret_cast<const EFI_FFS_FILE_HEADER2*>(header)->ExtendedSize;
  }
  // A size below the header would never advance; one past the volume cannot be followed.
  if (size < header_size || size > room) return false;
  *slot = FileSlot{offset, header_size, static_cast<size_t>(size)};
  return true;
}

template <typename Visit>
void FvReader::Walk(size_t offset, Visit&& visit) const {
  FileSlot slot;
  // Each step advances by at least a file header, so the walk ends within the volume.
  while (FileAt(offset, &slot)) {
    if (!visit(slot)) return;
    // A file at 0x48 of 0x1D bytes ends at 0x65, so the next one is looked for at 0x68. An offset
    // past the limit is refused by FileAt.
    if (!AlignUpChecked(slot.offset + slot.size, 8, &offset)) return;
  }
}

// Does not ask whether the file is live, so FindNextFile can continue from one that no longer is.
// GetFileData adds that check.
bool FvReader::Locate(const EFI_FFS_FILE_HEADER* file, FileSlot* slot) const {
  if (!valid_ || file == nullptr) return false;
  // Compared as integers, because the pointer may belong to memory unrelated to the volume.
  const uintptr_t address = reinterpret_cast<uintptr_t>(file);
  const uintptr_t base = reinterpret_cast<uintptr_t>(base_);
  if (address < base || address - base >= limit_) return false;
  const size_t target = address - base;
  bool found = false;
  Walk(files_start_, [&](const FileSlot& s) {
    if (s.offset == target) {
      *slot = s;
      found = true;
    }
    // Stops at or past the target. With files at 0x48 and 0x68, a pointer to 0x50 ends at 0x68
    // without a match and is refused.
    return s.offset < target;
  });
  return found;
}

bool FvReader::IsLive(const FileSlot& slot) const {
  const uint8_t* header = base_ + slot.offset;
  if (FileHeaderSum(header, slot.header_size) != 0) return false;
  // A checksummed file's data and file checksum byte sum to 0; a damaged byte makes it dead.
  if ((header[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_CHECKSUM) != 0 &&
      static_cast<uint8_t>(Sum8(header + slot.header_size, slot.size - slot.header_size) +
                           header[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)]) != 0) {
    return false;
  }
  uint8_t state = header[offsetof(EFI_FFS_FILE_HEADER, State)];
  // After this a set bit means the same in either polarity. Stored 0xF8 becomes 0x07, masked to
  // 0x04, and is live; stored 0xE8 becomes 0x17, masked to 0x14, and is not.
  if (erase_polarity_) state = static_cast<uint8_t>(~state);
  // Highest set bit is data valid: no bit above it, and it set.
  return (state & 0xFC) == EFI_FILE_DATA_VALID;
}

const EFI_FFS_FILE_HEADER* FvReader::FindNextFile(uint8_t type, const EFI_FFS_FILE_HEADER* previous,
                                                  size_t* resume) const {
  if (!valid_) return nullptr;
  size_t start = files_start_;
  if (previous != nullptr) {
    FileSlot slot;
    if (!Locate(previous, &slot) || !AlignUpChecked(slot.offset + slot.size, 8, &start)) {
      return nullptr;
    }
  }
  return FindNextFileFrom(type, start, resume);
}

// The offset must be a file boundary, since the bytes there are taken as a file header. resume is
// written only when a file is found.
const EFI_FFS_FILE_HEADER* FvReader::FindNextFileFrom(uint8_t type, size_t offset,
                                                      size_t* resume) const {
  if (!valid_) return nullptr;
  const EFI_FFS_FILE_HEADER* found = nullptr;
  Walk(offset, [&](const FileSlot& slot) {
    const EFI_FFS_FILE_HEADER* header = HeaderAt(slot.offset);
    const bool matches =
        type == kFileTypeAll ? header->Type != EFI_FV_FILETYPE_FFS_PAD : header->Type == type;
    // The type is compared first because IsLive may have to sum the whole file.
    if (matches && IsLive(slot)) {
      found = header;
      // The end of the volume when the aligned end cannot be had: the walk then finds nothing.
      if (resume != nullptr && !AlignUpChecked(slot.offset + slot.size, 8, resume)) {
        *resume = limit_;
      }
    }
    return found == nullptr;
  });
  return found;
}

// With duplicate names the first live file in volume order wins, and dead copies before it are
// passed over.
const EFI_FFS_FILE_HEADER* FvReader::FindFileByName(const EFI_GUID& name) const {
  const EFI_FFS_FILE_HEADER* found = nullptr;
  Walk(files_start_, [&](const FileSlot& slot) {
    const EFI_FFS_FILE_HEADER* header = HeaderAt(slot.offset);
    if (header->Type != EFI_FV_FILETYPE_FFS_PAD &&
        std::memcmp(&header->Name, &name, sizeof(EFI_GUID)) == 0 && IsLive(slot)) {
      found = header;
    }
    return found == nullptr;
  });
  return found;
}

// Hands out a pointer into the volume, not a copy, so it lasts only as long as the memory under
// the reader. On false both outputs are left as they were.
bool FvReader::GetFileData(const EFI_FFS_FILE_HEADER* file, const uint8_t** data,
                           uint32_t* size) const {
  FileSlot slot;
  if (data == nullptr || size == nullptr || !Locate(file, &slot) || !IsLive(slot)) return false;
  *data = base_ + slot.offset + slot.header_size;
  *size = static_cast<uint32_t>(slot.size - slot.header_size);
  return true;
}

bool FvReader::GetFileInfo(const EFI_FFS_FILE_HEADER* file, EFI_FV_FILE_INFO* info) const {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  // Also proves that file is a header on the walk, which makes reading its fields below valid.
  if (info == nullptr || !GetFileData(file, &data, &size)) return false;
  *info = EFI_FV_FILE_INFO{};
  info->FileName = file->Name;
  info->FileType = file->Type;
  info->FileAttributes = kFvFileAttribMemoryMapped;
  info->Buffer = const_cast<uint8_t*>(data);
  info->BufferSize = size;
  return true;
}

const uint8_t* FvReader::FindSection(const EFI_FFS_FILE_HEADER* file, uint8_t section_type,
                                     uint32_t* data_size) const {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (!GetFileData(file, &data, &length)) return nullptr;
  size_t offset = 0;
  // Each step advances by at least a section header, so the walk ends within the file.
  while (offset <= length && length - offset >= sizeof(EFI_COMMON_SECTION_HEADER)) {
    const uint8_t* section = data + offset;
    const size_t room = length - offset;
    size_t size = ReadSize24(section);
    size_t header_size = sizeof(EFI_COMMON_SECTION_HEADER);
    if (size == kSectionSizeLarge) {
      header_size = sizeof(EFI_COMMON_SECTION_HEADER2);
      if (room < header_size) return nullptr;
      size = Load<uint32_t>(section + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
    }
    // A malformed section ends the search with null, even if a matching one might follow, because
    // the next offset cannot be known.
    if (size < header_size || size > room) return nullptr;
    if (section[offsetof(EFI_COMMON_SECTION_HEADER, Type)] == section_type) {
      if (data_size != nullptr) *data_size = static_cast<uint32_t>(size - header_size);
      return section + header_size;
    }
    // The last section has no padding, so the aligned end may pass the data: in 17 bytes, 8 + 9
    // goes to 20. The loop therefore tests offset <= length before it subtracts.
    if (!AlignUpChecked(offset + size, 4, &offset)) return nullptr;
  }
  return nullptr;
}

std::vector<const EFI_FFS_FILE_HEADER*> FvReader::Files() const {
  std::vector<const EFI_FFS_FILE_HEADER*> files;
  Walk(files_start_, [&](const FileSlot& slot) {
    if (IsLive(slot)) files.push_back(HeaderAt(slot.offset));
    // Going on after dead files too keeps the live ones behind them in the list.
    return true;
  });
  return files;
}

}  // namespace sim
