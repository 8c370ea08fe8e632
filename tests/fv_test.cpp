// Firmware-volume images: the builder's layout and checksums, and a reader that stays inside the
// image whatever its bytes say.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/foundation/FvImage.h"
#include "sim/foundation/Guid.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The number lands in both the first field and the last byte, so Name(2) is
// 11110002-2222-3333-0001-020304050602. Tests give file i of a layout the name i + 1, which lets
// them tell from a name which file the reader returned.
EFI_GUID Name(uint8_t n) {
  return EFI_GUID{0x11110000u + n, 0x2222, 0x3333, {0, 1, 2, 3, 4, 5, 6, n}};
}

// Each byte is 7 more than the one before, modulo 256, so Pattern(3, 0x10) is 10 17 1E. A payload
// read one byte off, or taken from a section with another seed, therefore fails the comparison.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

Bytes Span(const uint8_t* p, size_t size) { return Bytes(p, p + size); }

std::string NameOf(const EFI_FFS_FILE_HEADER* file) { return GuidToString(file->Name); }

// Copies the bytes out because an offset in an image need not be aligned for a uint32_t. There is
// no bounds check: at + 4 must not exceed the size.
uint32_t Load32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// The three stores overwrite bytes in place and do not grow the image, so the whole field must
// already lie inside it. Values go in host byte order, which the tests take to be little-endian.
void Store16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Store32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Store64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Adds the header as 16-bit little-endian words, modulo 0x10000, over the length the image itself
// states at 0x30. A header with a correct checksum sums to 0. The image must hold at least that
// many bytes, so callers shorten or damage the length field only after the sum is done, or without
// asking for one.
uint16_t HeaderSum16(const Bytes& fv) {
  uint16_t header_length;
  std::memcpy(&header_length, fv.data() + 0x30, 2);
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < header_length; i += 2) sum += fv[i] | (fv[i + 1] << 8);
  return sum;
}

// Recomputes the volume header checksum after a test has edited the header.
void FixFvChecksum(Bytes& fv) {
  // The checksum field is part of the sum, so the old value has to go first. If the other words
  // add up to 0x1234, the field becomes 0xEDCC and the total wraps to 0.
  Store16(fv, 0x32, 0);
  Store16(fv, 0x32, static_cast<uint16_t>(-HeaderSum16(fv)));
}

// The image copied so that its last byte sits just below an inaccessible page: any read past the
// end faults, with or without a sanitizer.
class GuardedImage {
 public:
  // Maps whole pages plus one guard page and places the bytes flush against the guard. A failed
  // system call aborts, since a test without the guard would prove nothing.
  explicit GuardedImage(const Bytes& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the size up to full pages, then adds the guard. With 4 KiB pages an image of 0x1800
    // bytes takes 0x2000 + 0x1000. An empty image gets the guard page alone, so reading even its
    // first byte faults.
    map_size_ = (bytes.size() + page - 1) / page * page + page;
    void* map =
        mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    map_ = static_cast<uint8_t*>(map);
    if (mprotect(map_ + map_size_ - page, page, PROT_NONE) != 0) std::abort();
    // Counts back from the guard page: 0x1800 bytes in a 0x3000 mapping start at 0x800. The start
    // address is therefore only as aligned as the image's size.
    data_ = map_ + map_size_ - page - bytes.size();
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~GuardedImage() { munmap(map_, map_size_); }
  // The object owns its mapping; a copy would unmap the same pages a second time.
  GuardedImage(const GuardedImage&) = delete;
  GuardedImage& operator=(const GuardedImage&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* map_;
  size_t map_size_;
  // Points into the mapping, not at its start, so munmap has to be given map_ instead.
  uint8_t* data_;
  size_t size_;
};

// A PEIM with sections in both header forms, a raw file, a pad file, a large freeform file and
// a raw file with a data checksum.
FvLayout SampleLayout(bool erase_polarity) {
  FvLayout layout;
  layout.erase_polarity = erase_polarity;
  // The files need far less than 0x1800 bytes, so min_size sets the volume's size: three blocks of
  // 0x800, with a long erased tail for the tests to check.
  layout.block_size = 0x800;
  layout.min_size = 0x1800;
  FfsFileLayout peim{.name = Name(1), .type = EFI_FV_FILETYPE_PEIM};
  // The payload sizes are odd on purpose for the layout checks: 4 + 3 and 4 + 37 bytes both end
  // off a 4-byte boundary, so the next section shows whether padding was added. The third section
  // uses the long header although 21 bytes would fit the short one.
  peim.sections = {{EFI_SECTION_PEI_DEPEX, Pattern(3, 0x10)},
                   {EFI_SECTION_PE32, Pattern(37, 0x20)},
                   {EFI_SECTION_RAW, Pattern(21, 0x30), /*large=*/true}};
  FfsFileLayout raw{.name = Name(2), .raw_data = Pattern(13, 0x40)};
  FfsFileLayout pad{.name = Name(3), .type = EFI_FV_FILETYPE_FFS_PAD, .raw_data = Pattern(8, 0)};
  // large_file forces the 32-byte header on a file whose size would fit in 24 bits, so the long
  // form is covered without a huge image.
  FfsFileLayout big{.name = Name(4), .type = EFI_FV_FILETYPE_FREEFORM, .large_file = true};
  big.sections = {{EFI_SECTION_RAW, Pattern(300, 0x50)}};
  FfsFileLayout summed{.name = Name(5), .raw_data = Pattern(9, 0x60), .checksum_data = true};
  layout.files = {peim, raw, pad, big, summed};
  return layout;
}

// The parameter is the erase polarity: true means erased bytes read 0xFF, false means 0x00.
class FvRoundTrip : public testing::TestWithParam<bool> {};

// Builds the sample volume, then asks the reader for the same files by walk, by type and by name,
// and compares each pointer with the offset worked out by hand from the layout. Results point into
// the guarded copy, while fv holds identical bytes for direct loads.
TEST_P(FvRoundTrip, FindsFilesDataAndSections) {
  const bool polarity = GetParam();
  const Bytes fv = BuildFirmwareVolume(SampleLayout(polarity));
  ASSERT_EQ(fv.size(), 0x1800u);  // min_size, a multiple of the block size
  GuardedImage image(fv);
  FvReader reader(image.data(), image.size());
  ASSERT_TRUE(reader.IsValid());
  EXPECT_EQ(reader.ErasePolarity(), polarity);

  const auto files = reader.Files();
  ASSERT_EQ(files.size(), 5u);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(NameOf(files[i]), GuidToString(Name(static_cast<uint8_t>(i + 1))));
    // Files are aligned to 8 bytes counted from the start of the volume, so the check uses offsets
    // and not addresses.
    EXPECT_EQ(
        (reinterpret_cast<uintptr_t>(files[i]) - reinterpret_cast<uintptr_t>(image.data())) % 8,
        0u);
  }
  // 0x48 is the size of the volume header, including its block map, and is already a multiple of
  // 8.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(files[0]), image.data() + 0x48);

  // By type: raw files in order, then the end; type 0 skips the pad file; 0xF0 finds it.
  const EFI_FFS_FILE_HEADER* f = reader.FindNextFile(EFI_FV_FILETYPE_RAW, nullptr);
  ASSERT_EQ(f, files[1]);
  f = reader.FindNextFile(EFI_FV_FILETYPE_RAW, f);
  ASSERT_EQ(f, files[4]);
  EXPECT_EQ(reader.FindNextFile(EFI_FV_FILETYPE_RAW, f), nullptr);
  std::vector<const EFI_FFS_FILE_HEADER*> any;
  for (f = reader.FindNextFile(kFileTypeAll, nullptr); f;
       f = reader.FindNextFile(kFileTypeAll, f)) {
    any.push_back(f);
  }
  EXPECT_EQ(any, (std::vector{files[0], files[1], files[3], files[4]}));
  EXPECT_EQ(reader.FindNextFile(EFI_FV_FILETYPE_FFS_PAD, nullptr), files[2]);
  EXPECT_EQ(reader.FindNextFile(EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, nullptr), nullptr);

  // By name.
  EXPECT_EQ(reader.FindFileByName(Name(4)), files[3]);
  EXPECT_EQ(reader.FindFileByName(Name(5)), files[4]);
  EXPECT_EQ(reader.FindFileByName(Name(3)), nullptr);  // pad files are not content
  EXPECT_EQ(reader.FindFileByName(Name(9)), nullptr);

  // Raw file data follows the 24-byte header.
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(reader.GetFileData(files[1], &data, &size));
  EXPECT_EQ(data, reinterpret_cast<const uint8_t*>(files[1]) + 24);
  EXPECT_EQ(Span(data, size), Pattern(13, 0x40));

  // Sections: 4-byte header, 8-byte header, 4-byte alignment between them.
  ASSERT_TRUE(reader.GetFileData(files[0], &data, &size));
  // In order: a 4-byte header with 3 bytes, 1 of padding, a 4-byte header with 37 bytes, 3 of
  // padding, and an 8-byte header with 21 bytes. That is 81 in all; no padding is counted after
  // the last section.
  EXPECT_EQ(size, 4 + 3 + 1 + 4 + 37 + 3 + 8 + 21u);
  uint32_t section_size = 0;
  const uint8_t* section = reader.FindSection(files[0], EFI_SECTION_PEI_DEPEX, &section_size);
  EXPECT_EQ(section, data + 4);
  EXPECT_EQ(Span(section, section_size), Pattern(3, 0x10));
  section = reader.FindSection(files[0], EFI_SECTION_PE32, &section_size);
  // The first section ends at 7, so this one starts at 8 and its payload at 12. It ends at 49,
  // which puts the third section at 52.
  EXPECT_EQ(section, data + 8 + 4);
  EXPECT_EQ(Span(section, section_size), Pattern(37, 0x20));
  section = reader.FindSection(files[0], EFI_SECTION_RAW, &section_size);
  EXPECT_EQ(section, data + 52 + 8);
  EXPECT_EQ(Span(section, section_size), Pattern(21, 0x30));
  // A 24-bit size of 0xFFFFFF says that the real size follows as a 32-bit word. That word, checked
  // next, counts the 8-byte header too: 8 + 21 = 29.
  EXPECT_EQ(Load32(fv, 0x48 + 24 + 52), 0x19FFFFFFu);  // size field 0xFFFFFF, type RAW
  EXPECT_EQ(Load32(fv, 0x48 + 24 + 56), 8 + 21u);
  EXPECT_EQ(reader.FindSection(files[0], EFI_SECTION_TE), nullptr);

  // Large file: 32-byte header, u64 size, data after it.
  ASSERT_TRUE(reader.GetFileData(files[3], &data, &size));
  EXPECT_EQ(data, reinterpret_cast<const uint8_t*>(files[3]) + 32);
  // One section of 4 + 300 bytes. The stored size adds the 32-byte header, giving 336, and sits in
  // ExtendedSize while the 24-bit field stays 0.
  EXPECT_EQ(size, 304u);
  EXPECT_EQ(files[3]->Attributes & FFS_ATTRIB_LARGE_FILE, FFS_ATTRIB_LARGE_FILE);
  EXPECT_EQ(ReadSize24(files[3]->Size), 0u);
  EXPECT_EQ(reinterpret_cast<const EFI_FFS_FILE_HEADER2*>(files[3])->ExtendedSize, 336u);
  section = reader.FindSection(files[3], EFI_SECTION_RAW, &section_size);
  EXPECT_EQ(Span(section, section_size), Pattern(300, 0x50));

  EFI_FV_FILE_INFO info;
  // Filled with a non-zero byte so that a field GetFileInfo leaves unset cannot match by luck.
  std::memset(&info, 0x5A, sizeof(info));
  ASSERT_TRUE(reader.GetFileInfo(files[3], &info));
  EXPECT_EQ(GuidToString(info.FileName), GuidToString(Name(4)));
  EXPECT_EQ(info.FileType, EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ(info.FileAttributes, kFvFileAttribMemoryMapped);
  EXPECT_EQ(info.Buffer, data);
  EXPECT_EQ(info.BufferSize, 304u);

  // Everything after the last file is erased.
  const uint8_t erased = polarity ? 0xFF : 0x00;
  ASSERT_TRUE(reader.GetFileData(files[4], &data, &size));
  // data points into the guarded copy, but the offset holds for fv as well because the bytes are
  // the same. The loop asserts, so a wrong tail reports its first bad byte only.
  const size_t end = static_cast<size_t>(data + size - image.data());
  for (size_t i = end; i < fv.size(); ++i) ASSERT_EQ(fv[i], erased) << "offset " << i;
}

// Checks the built bytes at fixed offsets, mostly without the reader, so that a mistake shared by
// builder and reader does not cancel out.
TEST_P(FvRoundTrip, ChecksumsAndStoredFields) {
  const bool polarity = GetParam();
  const Bytes fv = BuildFirmwareVolume(SampleLayout(polarity));
  FvReader reader(fv.data(), fv.size());
  ASSERT_TRUE(reader.IsValid());
  EXPECT_EQ(HeaderSum16(fv), 0);
  // The signature: the bytes 5F 46 56 48 in memory, "_FVH" as text.
  EXPECT_EQ(Load32(fv, 0x28), 0x4856465Fu);
  // Bit 0x800 of the attributes word records the erase polarity.
  EXPECT_EQ(Load32(fv, 0x2C) & 0x800, polarity ? 0x800u : 0u);
  EXPECT_EQ(fv[0x30], 0x48);
  EXPECT_EQ(fv[0x37], 2);
  // Three blocks of 0x800 bytes make the 0x1800 of the volume. The pair of zero words after them
  // ends the block map, which brings the header to 0x48 bytes.
  EXPECT_EQ(Load32(fv, 0x38), 3u);      // blocks
  EXPECT_EQ(Load32(fv, 0x3C), 0x800u);  // block length
  EXPECT_EQ(Load32(fv, 0x40), 0u);
  EXPECT_EQ(Load32(fv, 0x44), 0u);
  EXPECT_EQ(GuidToString(*reinterpret_cast<const EFI_GUID*>(fv.data() + 0x10)),
            "8C8CE578-8A3D-4F1C-9935-896185C32DD3");

  for (const EFI_FFS_FILE_HEADER* file : reader.Files()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(file);
    const size_t header_size = (file->Attributes & FFS_ATTRIB_LARGE_FILE) ? 32 : 24;
    uint8_t sum = 0;
    for (size_t i = 0; i < header_size; ++i) sum += bytes[i];
    // The header checksum is computed as if FileChecksum and State were zero, so both come out of
    // the sum before it is compared with 0.
    sum -= file->FileChecksum + file->State;
    EXPECT_EQ(sum, 0) << NameOf(file);
    // State bits are stored relative to the erased value: 0x07 stays 0x07 on a volume erased to 0
    // and becomes its complement, 0xF8, on one erased to 0xFF.
    EXPECT_EQ(file->State, polarity ? 0xF8 : 0x07);
    const uint8_t* data;
    uint32_t size;
    ASSERT_TRUE(reader.GetFileData(file, &data, &size));
    // With the attribute set, the data bytes and FileChecksum add up to 0 modulo 256; here that is
    // the last file. Without it the field holds the fixed value 0xAA.
    if (file->Attributes & FFS_ATTRIB_CHECKSUM) {
      uint8_t data_sum = file->FileChecksum;
      for (uint32_t i = 0; i < size; ++i) data_sum += data[i];
      EXPECT_EQ(data_sum, 0) << NameOf(file);
    } else {
      EXPECT_EQ(file->FileChecksum, 0xAA) << NameOf(file);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FvPolarity, FvRoundTrip, testing::Bool(),
                         [](const auto& info) { return info.param ? "One" : "Zero"; });

// Files that are not live are skipped, and the walk goes on past them.
TEST(FvFileState, OnlyDataValidFilesAreLive) {
  // bits are the logical state, before StoredFileState applies the polarity. The highest bit set
  // decides: 0x04 is live by itself, while 0x0F is not, because 0x08 outranks it.
  struct Case {
    uint8_t bits;
    bool live;
  };
  const Case cases[] = {
      {0x07, true},  {0x04, true},  {0x06, true},   // data valid highest
      {0x01, false}, {0x03, false}, {0x00, false},  // header not complete
      {0x0F, false},                                // marked for update
      {0x17, false}, {0x1F, false},                 // deleted
      {0x27, false}, {0x47, false},                 // header invalid, reserved bit
  };
  for (const bool polarity : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "polarity " << polarity << " state bits " << int{c.bits});
      FvLayout layout{.erase_polarity = polarity};
      layout.files = {
          {.name = Name(1), .raw_data = {1}},
          {.name = Name(2), .raw_data = {2}, .state = StoredFileState(c.bits, polarity)},
          {.name = Name(3), .raw_data = {3}}};
      const Bytes fv = BuildFirmwareVolume(layout);
      FvReader reader(fv.data(), fv.size());
      EXPECT_EQ(reader.Files().size(), c.live ? 3u : 2u);
      EXPECT_EQ(reader.FindFileByName(Name(2)) != nullptr, c.live);
      const EFI_FFS_FILE_HEADER* first = reader.FindNextFile(EFI_FV_FILETYPE_RAW, nullptr);
      // Starting after file 1, the walk must give file 2 when it is live and file 3 when it is
      // not, so a dead file is stepped over without ending the walk.
      const EFI_FFS_FILE_HEADER* next = reader.FindNextFile(EFI_FV_FILETYPE_RAW, first);
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(NameOf(next), GuidToString(Name(c.live ? 2 : 3)));
    }
  }
}

TEST(FvFileState, BadHeaderChecksumIsSkipped) {
  FvLayout layout;
  layout.files = {{.name = Name(1), .raw_data = {1}}, {.name = Name(2), .raw_data = {2}}};
  Bytes fv = BuildFirmwareVolume(layout);
  // Offset 0x10 of a file header is its header checksum. The volume's own checksum covers only the
  // first 0x48 bytes, so the volume stays valid and just this file drops out.
  fv[0x48 + 0x10] ^= 1;
  FvReader reader(fv.data(), fv.size());
  const auto files = reader.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(NameOf(files[0]), GuidToString(Name(2)));
}

// An extended header moves the first file to its 8-byte-aligned end.
TEST(FvExtHeader, FilesStartAfterIt) {
  FvLayout layout;
  // 40 bytes of data put file 2 at 0x60 + 40 = 0x88. The extended header written below ends at
  // 0x60 + 37 = 0x85, which rounds up to the same 0x88.
  layout.files = {{.name = Name(1), .raw_data = Bytes(40, 0)}, {.name = Name(2), .raw_data = {2}}};
  Bytes fv = BuildFirmwareVolume(layout);
  // File 1's data (at 0x60) becomes the extended header: 16-byte name, u32 size 37.
  Store32(fv, 0x60 + 16, 37);
  // The offset field lies inside the summed header, so the checksum must be redone before the
  // reader will accept the volume.
  Store16(fv, 0x34, 0x60);
  FixFvChecksum(fv);
  FvReader reader(fv.data(), fv.size());
  ASSERT_TRUE(reader.IsValid());
  const auto files = reader.Files();
  // File 1's header now lies before the point where the walk starts, so only file 2 is left.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(files[0]), fv.data() + 0x88);  // 0x60 + 37, aligned
  EXPECT_EQ(NameOf(files[0]), GuidToString(Name(2)));
}

// Malformed images: the reader ends the walk or refuses the volume, never reads outside it and
// never loops. Base image: file A (PEIM, sections RAW 4 bytes at data+0, UI 3 bytes at data+8,
// PE32 8 bytes at data+16) at 0x48, data at 0x60; file B (raw, 16 bytes) at 0x80.
constexpr size_t kFileA = 0x48, kDataA = 0x60, kUiSection = kDataA + 8, kFileB = 0x80;

// The sections take 4 + 4, then 4 + 3 padded to 8, then 4 + 8 bytes: 28 of data. With its 24-byte
// header file A ends at 0x48 + 52 = 0x7C, so file B starts at 0x80 and ends at 0xA8. Changing a
// size here moves the constants above.
Bytes MalformedBase() {
  FvLayout layout;
  FfsFileLayout a{.name = Name(1), .type = EFI_FV_FILETYPE_PEIM};
  a.sections = {{EFI_SECTION_RAW, Bytes(4, 0xA1)},
                {EFI_SECTION_USER_INTERFACE, Bytes(3, 0xA2)},
                {EFI_SECTION_PE32, Bytes(8, 0xA3)}};
  layout.files = {a, {.name = Name(2), .raw_data = Bytes(16, 0xB1)}};
  return BuildFirmwareVolume(layout);
}

// One damaged image and what the reader must still make of it. The edit runs on a fresh base
// image, so cases do not affect each other.
struct MalformedCase {
  const char* name;
  std::function<void(Bytes&)> edit;  // header edits fix the checksum themselves where wanted
  bool valid;
  // The count expected both from Files() and from stepping with FindNextFile; 0 for a volume that
  // is refused.
  size_t files;
  bool pe32_found;  // PE32 section of file A, after the UI section
};

// GoogleTest finds this by overload and prints the case's name in failures instead of the struct's
// raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// Writes exactly three bytes, low byte first. The fourth belongs to another field, the type in a
// section header or State in a file header, and must survive.
void SetSize24(Bytes& b, size_t at, uint32_t size) {
  b[at] = size & 0xFF;
  b[at + 1] = (size >> 8) & 0xFF;
  b[at + 2] = (size >> 16) & 0xFF;
}

// Recomputes a 24-byte file header's checksum after a test has edited the header.
void FixFileChecksum(Bytes& fv, size_t file) {
  fv[file + 0x10] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < 24; ++i) sum += fv[file + i];
  // FileChecksum at 0x11 and State at 0x17 do not count towards the header checksum.
  sum -= fv[file + 0x11] + fv[file + 0x17];
  fv[file + 0x10] = static_cast<uint8_t>(-sum);
}

// Cuts the image and makes FvLength agree, so the volume itself stays valid and the reader meets
// the cut in a file or section instead of refusing everything.
void Truncate(Bytes& fv, size_t size) {
  fv.resize(size);
  // The 64-bit length at 0x20 needs 0x28 bytes to be there, and the checksum needs the full
  // 0x48-byte header.
  if (size >= 0x28) {
    Store64(fv, 0x20, size);
    if (size >= 0x48) FixFvChecksum(fv);
  }
}

// Columns after the edit: volume accepted, files found, PE32 section of file A found. Where an
// edit touches the volume header and redoes the checksum, the edited field is the sole reason for
// refusal.
const MalformedCase kMalformed[] = {
    {"pristine", [](Bytes&) {}, true, 2, true},
    {"empty buffer", [](Bytes& fv) { fv.clear(); }, false, 0, false},
    {"cut inside the fixed header", [](Bytes& fv) { fv.resize(0x30); }, false, 0, false},
    {"cut inside the block map", [](Bytes& fv) { fv.resize(0x44); }, false, 0, false},
    {"cut inside file B's header", [](Bytes& fv) { Truncate(fv, kFileB + 10); }, true, 1, true},
    {"cut inside file B's data", [](Bytes& fv) { Truncate(fv, kFileB + 30); }, true, 1, true},
    {"cut inside file A", [](Bytes& fv) { Truncate(fv, kDataA + 4); }, true, 0, false},
    {"FvLength past the buffer",
     [](Bytes& fv) {
       Store64(fv, 0x20, fv.size() + 8);
       FixFvChecksum(fv);
     },
     false, 0, false},
    {"FvLength huge",
     [](Bytes& fv) {
       Store64(fv, 0x20, ~0ull);
       FixFvChecksum(fv);
     },
     false, 0, false},
    {"FvLength below the header",
     [](Bytes& fv) {
       Store64(fv, 0x20, 0x40);
       FixFvChecksum(fv);
     },
     false, 0, false},
    {"FvLength shorter than the buffer",
     [](Bytes& fv) {
       // Leaves 8 bytes of file B inside the volume. The rest is still in the buffer, but the walk
       // must stop at the stated length.
       Store64(fv, 0x20, kFileB + 8);
       FixFvChecksum(fv);
     },
     true, 1, true},
    {"bad signature",
     [](Bytes& fv) {
       fv[0x28] = 'X';
       FixFvChecksum(fv);
     },
     false, 0, false},
    {"unknown file system",
     [](Bytes& fv) {
       fv[0x10] ^= 1;
       FixFvChecksum(fv);
     },
     false, 0, false},
    {"bad header checksum", [](Bytes& fv) { fv[0x32] ^= 1; }, false, 0, false},
    {"header length 0", [](Bytes& fv) { Store16(fv, 0x30, 0); }, false, 0, false},
    {"header length odd", [](Bytes& fv) { Store16(fv, 0x30, 0x49); }, false, 0, false},
    {"header length past the volume", [](Bytes& fv) { Store16(fv, 0x30, 0xFFFE); }, false, 0,
     false},
    {"ExtHeaderOffset huge",
     [](Bytes& fv) {
       Store16(fv, 0x34, 0xFFF8);
       FixFvChecksum(fv);
     },
     false, 0, false},
    {"ExtHeaderOffset at the end",
     [](Bytes& fv) {
       // Only 8 bytes remain, too few for the 16-byte name and 4-byte size of an extended header.
       Store16(fv, 0x34, static_cast<uint16_t>(fv.size() - 8));
       FixFvChecksum(fv);
     },
     false, 0, false},
    {"extended header size 0",
     [](Bytes& fv) {
       Store16(fv, 0x34, kDataA);
       Store32(fv, kDataA + 16, 0);
       FixFvChecksum(fv);
     },
     false, 0, false},
    {"extended header size huge",
     [](Bytes& fv) {
       Store16(fv, 0x34, kDataA);
       // In 32-bit arithmetic 0x60 + 0xFFFFFFF0 wraps to 0x50, which would look like an end inside
       // the volume.
       Store32(fv, kDataA + 16, 0xFFFFFFF0);
       FixFvChecksum(fv);
     },
     false, 0, false},
    {"file A size 0", [](Bytes& fv) { SetSize24(fv, kFileA + 0x14, 0); }, true, 0, false},
    {"file A size below its header", [](Bytes& fv) { SetSize24(fv, kFileA + 0x14, 23); }, true, 0,
     false},
    {"file B size past the end", [](Bytes& fv) { SetSize24(fv, kFileB + 0x14, 0xFFFFFF); }, true, 1,
     true},
    {"file B large, size huge",
     [](Bytes& fv) {
       fv[kFileB + 0x13] |= FFS_ATTRIB_LARGE_FILE;
       // For a large file the size is the 64-bit word at offset 24, here laid over the first data
       // bytes. The low 32 bits of this value are zero, so narrowing it would lose the size
       // altogether.
       Store64(fv, kFileB + 24, 1ull << 63);
     },
     true, 1, true},
    {"file B large, size wraps",
     [](Bytes& fv) {
       fv[kFileB + 0x13] |= FFS_ATTRIB_LARGE_FILE;
       // 0x80 plus this value wraps to 0x7B in 64 bits, just before the file's own start.
       Store64(fv, kFileB + 24, ~0ull - 4);
     },
     true, 1, true},
    {"file B large, header cut by the volume end",
     [](Bytes& fv) {
       fv[kFileB + 0x13] |= FFS_ATTRIB_LARGE_FILE;
       // Keeps the 24-byte header and 4 bytes more, so the 64-bit size is cut in half.
       Truncate(fv, kFileB + 28);
     },
     true, 1, true},
    {"file B large, size below its header",
     [](Bytes& fv) {
       fv[kFileB + 0x13] |= FFS_ATTRIB_LARGE_FILE;
       Store64(fv, kFileB + 24, 24);
     },
     true, 1, true},
    {"section size 0", [](Bytes& fv) { SetSize24(fv, kUiSection, 0); }, true, 2, false},
    {"section size 1", [](Bytes& fv) { SetSize24(fv, kUiSection, 1); }, true, 2, false},
    {"section size 3", [](Bytes& fv) { SetSize24(fv, kUiSection, 3); }, true, 2, false},
    {"section size past the file", [](Bytes& fv) { SetSize24(fv, kUiSection, 0x1000); }, true, 2,
     false},
    {"large section size past the file",
     [](Bytes& fv) {
       SetSize24(fv, kUiSection, 0xFFFFFF);
       // Fills the word before the PE32 section at 0x70 and leaves that section intact; it is not
       // found because the walk cannot get past this size.
       Store32(fv, kUiSection + 4, 0xFFFFFFF0);
     },
     true, 2, false},
    {"large section header cut by the volume end",
     [](Bytes& fv) {
       SetSize24(fv, kUiSection, 0xFFFFFF);
       // File A now ends 4 bytes into the UI section, after the short header but before the long
       // size. Its checksum is redone so that the file stays live and the section walk is what
       // meets the cut.
       SetSize24(fv, kFileA + 0x14, kUiSection + 4 - kFileA);
       FixFileChecksum(fv, kFileA);
       Truncate(fv, kUiSection + 4);
     },
     true, 1, false},
    {"large section size below its header",
     [](Bytes& fv) {
       SetSize24(fv, kUiSection, 0xFFFFFF);
       Store32(fv, kUiSection + 4, 7);
     },
     true, 2, false},
};

class FvMalformed : public testing::TestWithParam<MalformedCase> {};

// Runs every lookup on the damaged image in guarded memory. A read past the end crashes the test,
// and the expected counts show where the walk stopped.
TEST_P(FvMalformed, ReaderStaysInsideAndEndsCleanly) {
  const MalformedCase& c = GetParam();
  Bytes fv = MalformedBase();
  c.edit(fv);
  GuardedImage image(fv);
  FvReader reader(image.data(), image.size());
  EXPECT_EQ(reader.IsValid(), c.valid);

  const auto files = reader.Files();
  EXPECT_EQ(files.size(), c.files);
  size_t walked = 0;
  for (auto* f = reader.FindNextFile(kFileTypeAll, nullptr); f;
       f = reader.FindNextFile(kFileTypeAll, f)) {
    // Turns a walk that goes round in circles into a failure instead of a hang.
    ASSERT_LT(++walked, 100u);
  }
  EXPECT_EQ(walked, c.files);
  for (const EFI_FFS_FILE_HEADER* file : files) {
    // The results do not matter. Looking for a type the file lacks drives the search through all
    // its sections, up to the damaged one.
    for (uint8_t type = 0; type < 0x20; ++type) (void)reader.FindSection(file, type);
  }
  const EFI_FFS_FILE_HEADER* a = reader.FindFileByName(Name(1));
  EXPECT_EQ(a != nullptr && reader.FindSection(a, EFI_SECTION_PE32) != nullptr, c.pe32_found);
  if (a != nullptr) {
    // The RAW section lies before the damaged one, so whenever file A is found, this one must be
    // too.
    EXPECT_NE(reader.FindSection(a, EFI_SECTION_RAW), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(FvBadImage, FvMalformed, testing::ValuesIn(kMalformed),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores here, so "file
                           // A size 0" becomes file_A_size_0. Case names must stay distinct after
                           // this replacement.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(*p) ? *p : '_';
                           return name;
                         });

// Handles that are not file headers of the volume are refused.
TEST(FvHandles, ForeignPointersAreRefused) {
  const Bytes fv = MalformedBase();
  FvReader reader(fv.data(), fv.size());
  ASSERT_TRUE(reader.IsValid());
  const uint8_t* data;
  uint32_t size;
  EFI_FV_FILE_INFO info;
  const Bytes outside(64, 0);
  // In turn: the volume header, the middle of file A's header, file A's data, the end of the
  // image, 8 bytes before it, and a separate buffer. Being inside the image is not enough; a
  // handle has to be the start of a file.
  for (const uint8_t* p : {fv.data(), fv.data() + kFileA + 8, fv.data() + kDataA,
                           fv.data() + fv.size(), fv.data() + fv.size() - 8, outside.data()}) {
    const auto* handle = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(p);
    EXPECT_EQ(reader.FindNextFile(kFileTypeAll, handle), nullptr);
    EXPECT_FALSE(reader.GetFileData(handle, &data, &size));
    EXPECT_FALSE(reader.GetFileInfo(handle, &info));
    EXPECT_EQ(reader.FindSection(handle, EFI_SECTION_RAW), nullptr);
  }
}

TEST(FvGuid, TextFormRoundTrips) {
  const EFI_GUID guid = gEfiFirmwareFileSystem3Guid;
  EXPECT_EQ(GuidToString(guid), "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");
  // Parsing takes either letter case and an optional pair of braces, while the text produced above
  // is upper case without braces.
  for (const char* text :
       {"5473C07A-3DCB-4DCA-BD6F-1E9689E7349A", "5473c07a-3dcb-4dca-bd6f-1e9689e7349a",
        "{5473C07A-3DCB-4DCA-BD6F-1E9689E7349A}"}) {
    const auto parsed = ParseGuid(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(CompareGuid(&*parsed, &guid)) << text;
  }
  // In turn: empty, a digit short, a digit too many, a wrong separator, a letter that is not
  // hexadecimal, and an opening brace with no closing one.
  for (const char* text :
       {"", "5473C07A-3DCB-4DCA-BD6F-1E9689E7349", "5473C07A-3DCB-4DCA-BD6F-1E9689E7349AB",
        "5473C07A+3DCB-4DCA-BD6F-1E9689E7349A", "5473C07G-3DCB-4DCA-BD6F-1E9689E7349A",
        "{5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"}) {
    EXPECT_FALSE(ParseGuid(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace sim
