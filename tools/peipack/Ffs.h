// FFS2 files and their sections: the PEIM file of the module (TE image, dependency expression,
// user-interface name) and freeform files of raw data.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pi/FirmwareVolume.h"
#include "tools/peipack/Bytes.h"
#include "tools/peipack/Guid.h"
#include "tools/peipack/Pe32.h"

namespace peipack {

inline constexpr uint32_t kFfsHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
inline constexpr uint32_t kSectionHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
// With erase polarity 1 the state bits are stored inverted: header construction, header valid
// and data valid set read back as 0xF8.
inline constexpr uint8_t kFileStateValid = static_cast<uint8_t>(
    ~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID));
static_assert(kFileStateValid == 0xF8);

struct Section {
  uint8_t type = EFI_SECTION_RAW;
  Bytes data;
  bool large = false;  // 8-byte header: size field 0xFFFFFF, then the u32 size
};

struct FfsFileLayout {
  Guid name{};
  uint8_t type = EFI_FV_FILETYPE_FREEFORM;
  std::vector<Section> sections;
  bool checksum_data = false;   // attribute 0x40; else the file checksum is 0xAA
  uint32_t data_alignment = 1;  // 1, 16, 128, ... 64 KiB: attribute bits 5..3
};

// Sections 4-byte aligned from the file data, the bytes between them 0; a header of 24 bytes
// with both checksums and the valid state. Throws Error for a file of 16 MiB or more.
Bytes BuildFfsFile(const FfsFileLayout& layout);

// The bytes of a dependency expression that holds once every PPI named is installed:
// PUSH g1 (PUSH gi AND)... END, or TRUE END for none.
Bytes DependencyExpression(const std::vector<Guid>& all_of);
// The name as UCS-2 with its terminating NUL (ASCII names only).
Bytes UserInterfaceName(const std::string& name);
// Byte i is seed + 7 * i.
Bytes Pattern(uint32_t size, uint8_t seed);

// The alignment the FFS attribute bits 5..3 give the file data.
uint32_t FileDataAlignment(uint8_t attributes);

struct PeimLayout {
  Guid name{};
  std::string ui_name;
  std::vector<Guid> depex;
};

struct Peim {
  Bytes file;
  Bytes te;
};

// The PEIM file, its TE section first, then the dependency expression and the name. The TE
// image is rebased to execute in place with the file header at `file_address`, and the file asks
// for the data alignment the image's sections need (none beyond the 8 bytes every FFS2 file's
// data has, for at most 8). Throws Error when that alignment is not met at `file_address`.
Peim BuildPeim(const PeImage& pe, const PeimLayout& layout, uint32_t file_address);

}  // namespace peipack
