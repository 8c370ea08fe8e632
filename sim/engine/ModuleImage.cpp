#include "sim/engine/ModuleImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pi/FirmwareVolume.h"
#include "sim/foundation/FvImage.h"
#include "sim/foundation/GuestMemory.h"
#include "sim/foundation/PeImage.h"

namespace sim {
namespace {

constexpr uint16_t kMachineIa32 = 0x014C;

std::string HexText(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
  return text;
}

// A volume of one file, laid out as the board's module volume lays out a prebuilt file, so that
// the Foundation's own reader judges it.
std::vector<uint8_t> OneFileVolume(std::span<const uint8_t> ffs) {
  FvLayout layout;
  layout.files.push_back(FfsFileLayout{});
  layout.files.back().prebuilt.assign(ffs.begin(), ffs.end());
  return BuildFirmwareVolume(layout);
}

// A live file's bytes, header included.
std::vector<uint8_t> FileBytes(const FvReader& reader, const EFI_FFS_FILE_HEADER* file) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  (void)reader.GetFileData(file, &data, &size);
  return {reinterpret_cast<const uint8_t*>(file), data + size};
}

bool IsVolume(std::span<const uint8_t> bytes) {
  uint32_t signature = 0;
  constexpr size_t at = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
  if (bytes.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return false;
  std::memcpy(&signature, bytes.data() + at, sizeof(signature));
  return signature == EFI_FVH_SIGNATURE;
}

bool IsExecutable(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && (bytes[0] == 'M' || bytes[0] == 'V') && bytes[1] == 'Z';
}

// The volume's PEIM file named like the build's, else its first PEIM file.
std::optional<std::vector<uint8_t>> PeimOfVolume(std::span<const uint8_t> bytes, std::string* why) {
  const FvReader reader(bytes.data(), bytes.size());
  if (!reader.IsValid()) {
    *why = "a firmware volume whose header is malformed (length, checksum or file system)";
    return std::nullopt;
  }
  const auto* build = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(ModuleFfsFile().data());
  const EFI_FFS_FILE_HEADER* named = reader.FindFileByName(build->Name);
  const EFI_FFS_FILE_HEADER* file = named != nullptr && named->Type == EFI_FV_FILETYPE_PEIM
                                        ? named
                                        : reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr);
  if (file == nullptr) {
    *why = "a firmware volume with no PEIM file";
    return std::nullopt;
  }
  std::vector<uint8_t> bytes_of_file = FileBytes(reader, file);
  // The module volume's erased bytes are 1s: a file's state bits from a volume whose erased
  // bytes are 0s are stored inverted there.
  uint8_t& state = bytes_of_file[offsetof(EFI_FFS_FILE_HEADER, State)];
  if (!reader.ErasePolarity()) state = static_cast<uint8_t>(~state);
  return bytes_of_file;
}

// The bytes of an FFS file as far as its header's size says.
std::optional<std::vector<uint8_t>> FfsFile(std::span<const uint8_t> bytes, std::string* why) {
  *why = bytes.empty() ? "an empty file" : "not a firmware volume, an FFS file or a PE32/TE image";
  if (bytes.size() < sizeof(EFI_FFS_FILE_HEADER)) return std::nullopt;
  EFI_FFS_FILE_HEADER header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  uint64_t stated = header.Size[0] | header.Size[1] << 8 | header.Size[2] << 16;
  size_t header_size = sizeof(EFI_FFS_FILE_HEADER);
  if ((header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    header_size = sizeof(EFI_FFS_FILE_HEADER2);
    if (bytes.size() < header_size) return std::nullopt;
    std::memcpy(&stated, bytes.data() + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), 8);
  }
  if (stated < header_size || stated > bytes.size()) return std::nullopt;
  const std::vector<uint8_t> file(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(stated));
  // The reader takes only a file whose checksums and state are those of a live file.
  const std::vector<uint8_t> volume = OneFileVolume(file);
  const FvReader reader(volume.data(), volume.size());
  const EFI_FFS_FILE_HEADER* live = reader.FindNextFile(0, nullptr);
  if (live == nullptr) return std::nullopt;
  if (live->Type != EFI_FV_FILETYPE_PEIM) {
    *why = "an FFS file of type " + HexText(live->Type, 2) + ", not a PEIM";
    return std::nullopt;
  }
  return file;
}

// The build's file with `image` in place of its executable section: its name, dependency
// expression and UI stay.
std::vector<uint8_t> WrapAsModuleFile(std::span<const uint8_t> image, uint8_t section_type) {
  const std::vector<uint8_t> build_volume = OneFileVolume(ModuleFfsFile());
  const FvReader reader(build_volume.data(), build_volume.size());
  const EFI_FFS_FILE_HEADER* build = reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  (void)reader.GetFileData(build, &data, &size);
  FfsFileLayout file;
  file.name = build->Name;
  file.type = EFI_FV_FILETYPE_PEIM;
  file.checksum_data = (build->Attributes & FFS_ATTRIB_CHECKSUM) != 0;
  // The build writes its sections in the 4-byte header form, each 4-byte aligned.
  for (uint32_t at = 0; at + sizeof(EFI_COMMON_SECTION_HEADER) <= size;) {
    const uint32_t length = data[at] | data[at + 1] << 8 | data[at + 2] << 16;
    const uint8_t type = data[at + 3];
    if (length < sizeof(EFI_COMMON_SECTION_HEADER) || length > size - at) break;
    if (type == EFI_SECTION_TE || type == EFI_SECTION_PE32) {
      file.sections.push_back({section_type, {image.begin(), image.end()}});
    } else {
      file.sections.push_back({type, {data + at + 4, data + at + length}});
    }
    at = (at + length + 3) & ~3u;
  }
  FvLayout layout;
  layout.files.push_back(std::move(file));
  const std::vector<uint8_t> volume = BuildFirmwareVolume(layout);
  const FvReader wrapped(volume.data(), volume.size());
  return FileBytes(wrapped, wrapped.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr));
}

// The image's sections as they lie once loaded at one address (relocations applied), the
// headers left out: the same for a TE image and the PE32 image it was made from, whatever base
// each was linked or rebased to.
std::vector<uint8_t> LoadedSections(const uint8_t* image, uint32_t size, uint8_t section_type) {
  constexpr uint32_t kAnyAddress = 0x10000000;
  ImageInfo info;
  if (!ParseSectionImage(image, size, section_type, &info, nullptr) || info.sections.empty() ||
      info.size_of_image > GuestMemory::kImageSize) {
    return {};
  }
  std::vector<uint8_t> loaded(info.size_of_image);
  if (!LoadImage(image, size, info, kAnyAddress, loaded.data(), nullptr)) return {};
  loaded.erase(loaded.begin(),
               loaded.begin() + std::min<size_t>(info.sections[0].rva, loaded.size()));
  const auto* entry = reinterpret_cast<const uint8_t*>(&info.entry_rva);
  loaded.insert(loaded.end(), entry, entry + sizeof(info.entry_rva));
  return loaded;
}

// Whether an image is the build's own: its TE image, or the PE32 image that was made from.
bool IsBuildsImage(const uint8_t* image, uint32_t size, uint8_t section_type) {
  const std::vector<uint8_t> volume = OneFileVolume(ModuleFfsFile());
  const FvReader reader(volume.data(), volume.size());
  uint32_t te_size = 0;
  const uint8_t* te = reader.FindSection(reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr),
                                         EFI_SECTION_TE, &te_size);
  const std::vector<uint8_t> ours = LoadedSections(image, size, section_type);
  return !ours.empty() && ours == LoadedSections(te, te_size, EFI_SECTION_TE);
}

// Why the image of a PEIM file would not run, or empty when it would; `builds_own` whether it
// is the build's own.
std::string CheckPeimImage(const std::vector<uint8_t>& ffs, bool* builds_own) {
  const std::vector<uint8_t> volume = OneFileVolume(ffs);
  const FvReader reader(volume.data(), volume.size());
  uint8_t type = 0;
  uint32_t size = 0;
  const uint8_t* image =
      FindPeimImage(reader, reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr), &type, &size);
  if (image == nullptr) return "a PEIM file with no TE or PE32 section";
  const char* form = type == EFI_SECTION_TE ? "TE" : "PE32";
  ImageInfo info;
  std::string error;
  if (!ParseSectionImage(image, size, type, &info, &error)) {
    if (info.machine != 0 && info.machine != kMachineIa32) {
      return std::string("a ") + form + " image for machine " + HexText(info.machine, 4) +
             ", not IA-32 (0x014C)";
    }
    return std::string("its ") + form + " image: " + error;
  }
  if (info.size_of_image > GuestMemory::kImageSize) {
    return std::string("its ") + form + " image (" + std::to_string(info.size_of_image) +
           " bytes) is larger than the image area (" + std::to_string(GuestMemory::kImageSize) +
           " bytes)";
  }
  std::vector<uint8_t> loaded(info.size_of_image);
  if (!LoadImage(image, size, info, info.image_base, loaded.data(), &error)) {
    return std::string("its ") + form + " image: " + error;
  }
  *builds_own = IsBuildsImage(image, size, type);
  return "";
}

}  // namespace

std::string ModuleImage::SymbolAt(uint32_t rva) const {
  if (!symbols_file.empty()) return sim::SymbolAt(symbols, rva);
  return builds_own ? ModuleSymbolAt(rva) : "";
}

std::string ModuleImage::SymbolsFrom() const {
  if (!symbols_file.empty()) return symbols_file;
  return builds_own ? "the firmware build's" : "none";
}

std::optional<ModuleImage> ParseModuleImage(std::span<const uint8_t> bytes, const std::string& path,
                                            std::string* error) {
  ModuleImage image;
  image.path = path;
  image.file_size = bytes.size();
  std::string why;
  std::optional<std::vector<uint8_t>> ffs;
  if (IsVolume(bytes)) {
    image.form = "firmware volume";
    ffs = PeimOfVolume(bytes, &why);
  } else if (IsExecutable(bytes)) {
    const bool te = bytes[0] == 'V';
    image.form = te ? "TE image" : "PE32 image";
    ffs = WrapAsModuleFile(bytes, te ? EFI_SECTION_TE : EFI_SECTION_PE32);
  } else {
    image.form = "FFS file";
    ffs = FfsFile(bytes, &why);
  }
  if (ffs) why = CheckPeimImage(*ffs, &image.builds_own);
  if (!why.empty()) {
    *error = path + ": " + why;
    return std::nullopt;
  }
  image.ffs = std::move(*ffs);
  return image;
}

}  // namespace sim
