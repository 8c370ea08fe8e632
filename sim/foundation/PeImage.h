// A reader and loader for the module's executable image as a Foundation finds it in a PE32 or
// TE section: headers, sections, entry point and base relocations, every field checked against
// the bytes it came from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/foundation/FvImage.h"

namespace sim {

struct ImageSection {
  std::string name;
  uint32_t rva;
  uint32_t virtual_size;
  uint32_t file_offset;  // in the section's bytes (TE: RVA - StrippedSize + 40)
  uint32_t raw_size;
  uint32_t characteristics;  // EFI_IMAGE_SCN_*: what the section holds and how it may be used
};

struct ImageInfo {
  enum class Format { kPe32, kTe };
  Format format = Format::kPe32;
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint32_t image_base = 0;  // where the image was linked (TE: rebased) to run
  uint32_t entry_rva = 0;
  uint32_t size_of_image = 0;
  uint32_t stripped_size = 0;  // TE only: the PE bytes the TE header replaced
  uint32_t header_size = 0;    // bytes before the first section in the file
  uint32_t reloc_rva = 0;
  uint32_t reloc_size = 0;
  std::vector<ImageSection> sections;
};

// Reads the headers of a PE32 (IA-32) or TE image. False, with a one-line reason, when the bytes
// are not such an image or a header points outside them.
bool ParseImage(const uint8_t* bytes, size_t size, ImageInfo* info, std::string* error);

// ParseImage for the image of a PEIM's section, which must be of the section's form: a TE
// section holds a TE image, a PE32 section a PE32 image.
bool ParseSectionImage(const uint8_t* bytes, size_t size, uint8_t section_type, ImageInfo* info,
                       std::string* error);

// Lays the image out at `load_address` in `dest` (info.size_of_image bytes, zeroed first):
// each section at its RVA, then every base relocation moved by load_address - image_base.
// False, with a reason, on a relocation entry of another type than HIGHLOW or padding, or one
// that points outside the image.
bool LoadImage(const uint8_t* bytes, size_t size, const ImageInfo& info, uint32_t load_address,
               uint8_t* dest, std::string* error);

// The executable image of a PEIM file as a Foundation takes it: the TE section, else the PE32
// section. Null when the file has neither; *section_type says which it found.
const uint8_t* FindPeimImage(const FvReader& reader, const EFI_FFS_FILE_HEADER* file,
                             uint8_t* section_type, uint32_t* size);

}  // namespace sim
