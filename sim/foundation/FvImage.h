// PI firmware-volume images for the simulated flash: a builder that lays out FFS files and
// sections, and a bounds-checked reader that the Foundation's FFS services walk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pi/FirmwareVolume.h"
#include "pi/Guids.h"

namespace sim {

// Search type matching every live file except pad files.
inline constexpr uint8_t kFileTypeAll = 0x00;

// EFI_FV_FILE_INFO.FileAttributes of every file: the volume is memory mapped (execute in place).
inline constexpr uint32_t kFvFileAttribMemoryMapped = 0x00000200;

// The state byte as stored in a volume of the given erase polarity (polarity 1 stores the bits
// inverted). A valid file is header construction + header valid + data valid.
inline constexpr uint8_t kFileStateValid =
    EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
constexpr uint8_t StoredFileState(uint8_t state_bits, bool erase_polarity) {
  return erase_polarity ? static_cast<uint8_t>(~state_bits) : state_bits;
}

struct FfsSectionLayout {
  uint8_t type = EFI_SECTION_RAW;
  std::vector<uint8_t> data{};
  bool large = false;  // 8-byte header form: size field 0xFFFFFF, then the u32 size
};

struct FfsFileLayout {
  EFI_GUID name{};
  uint8_t type = EFI_FV_FILETYPE_RAW;
  std::vector<FfsSectionLayout>
      sections{};                   // used when raw_data is empty and use_raw_data is false
  std::vector<uint8_t> raw_data{};  // file data as is (no sections), e.g. for type RAW files
  bool use_raw_data = false;        // raw_data even when empty (a file with no data)
  bool large_file = false;          // 32-byte header with u64 size (attribute 0x01)
  bool checksum_data = false;       // attribute 0x40: real file checksum, else 0xAA
  std::optional<uint8_t> state{};   // the stored state byte as is (see StoredFileState)
  // A whole FFS file as another tool wrote it (header included), laid out byte for byte; every
  // other field but `name` is then unused.
  std::vector<uint8_t> prebuilt{};
};

struct FvLayout {
  std::vector<FfsFileLayout> files{};
  bool erase_polarity = true;
  EFI_GUID file_system = gEfiFirmwareFileSystem2Guid;
  uint32_t block_size = 0x1000;
  uint32_t min_size = 0;
};

// A volume with a correct header checksum, a one-entry block map, files at 8-byte alignment in
// the order given, gaps and free space erased, and a size rounded up to the block size. A section
// or a file too big for the 24-bit size field takes the large form by itself. Sections are 4-byte
// aligned from the file data; the bytes between sections are 0. Throws std::invalid_argument for
// a block size of 0.
std::vector<uint8_t> BuildFirmwareVolume(const FvLayout& layout);

// Reads a volume in host memory. Nothing outside [base, base + size) is ever read, whatever the
// bytes say: a header that does not fit makes the volume invalid, a file whose size is below its
// header size or beyond the volume ends the walk, and a section likewise ends the section walk.
//
// The walk: files start 8-byte aligned after the header (or after the extended header when
// ExtHeaderOffset is not 0) and follow each other at the 8-byte-aligned end of the previous one;
// a file header of erased bytes (free space) or one that does not fit ends it. A file is live
// when its header checksum is right and the highest set state bit (after undoing the polarity)
// is data valid; other files are skipped, their size still used to reach the next one.
//
// Pad files (0xF0) are live files but carry no content: searches for type 0 and by name skip
// them; a search for type 0xF0 and Files() return them.
//
// File pointers passed in must be file headers on the walk (as returned by this reader); any
// other pointer is refused (null or false), so a guest's stale or forged handle is harmless.
class FvReader {
 public:
  FvReader(const uint8_t* base, size_t size);

  // Signature, file system FFS2 or FFS3, even header length >= 0x40 within FvLength, header
  // checksum, FvLength <= size, an extended header (when present) inside the volume. The walk
  // is bounded by FvLength.
  bool IsValid() const { return valid_; }
  bool ErasePolarity() const { return erase_polarity_; }
  const uint8_t* Base() const { return base_; }
  size_t VolumeLength() const { return limit_; }

  // The next live file of the type after `previous` (null: from the start); type 0 is any type
  // but pad files. Null when there is none or `previous` is not a file of this volume.
  // `resume`, when given, receives where the walk goes on after the file found (for
  // FindNextFileFrom).
  const EFI_FFS_FILE_HEADER* FindNextFile(uint8_t type, const EFI_FFS_FILE_HEADER* previous,
                                          size_t* resume = nullptr) const;
  // The same search from an offset this reader gave as `resume`, without walking the files
  // before it again: a whole volume is searched file by file in linear time.
  const EFI_FFS_FILE_HEADER* FindNextFileFrom(uint8_t type, size_t offset,
                                              size_t* resume = nullptr) const;
  const EFI_FFS_FILE_HEADER* FindFileByName(const EFI_GUID& name) const;

  // File data (after the 24- or 32-byte header) and its length, for a live file.
  bool GetFileData(const EFI_FFS_FILE_HEADER* file, const uint8_t** data, uint32_t* size) const;
  // Name, type, kFvFileAttribMemoryMapped, Buffer = data, BufferSize = data size.
  bool GetFileInfo(const EFI_FFS_FILE_HEADER* file, EFI_FV_FILE_INFO* info) const;

  // First section of the type among the file's top-level sections (encapsulations are not
  // opened): its data (after the 4- or 8-byte header) and optionally the data size; else null.
  const uint8_t* FindSection(const EFI_FFS_FILE_HEADER* file, uint8_t section_type,
                             uint32_t* data_size = nullptr) const;

  // Whether the volume holds nothing but free space (erased bytes) after its header.
  bool FilesAreaErased() const {
    return valid_ && (files_start_ >= limit_ || IsErased(files_start_, limit_ - files_start_));
  }

  // Every live file in order, pad files included (for reports and tests).
  std::vector<const EFI_FFS_FILE_HEADER*> Files() const;

 private:
  struct FileSlot {
    size_t offset;       // from the volume start
    size_t header_size;  // 24 or 32
    size_t size;         // header included; offset + size <= limit_
  };
  // The file at `offset`, or false where the walk ends.
  bool FileAt(size_t offset, FileSlot* slot) const;
  // The slot of a file header pointer on the walk.
  bool Locate(const EFI_FFS_FILE_HEADER* file, FileSlot* slot) const;
  bool IsLive(const FileSlot& slot) const;
  bool IsErased(size_t offset, size_t length) const;
  const EFI_FFS_FILE_HEADER* HeaderAt(size_t offset) const {
    return reinterpret_cast<const EFI_FFS_FILE_HEADER*>(base_ + offset);
  }
  // Calls visit(slot) for each file from `offset` on until it returns false or the walk ends.
  template <typename Visit>
  void Walk(size_t offset, Visit&& visit) const;

  const uint8_t* base_;
  size_t limit_ = 0;        // min(FvLength, size) once valid
  size_t files_start_ = 0;  // 8-byte aligned
  bool valid_ = false;
  bool erase_polarity_ = false;
};

}  // namespace sim
