/*
 * Turns the bytes of a 32-bit ELF file into source line ranges and a function list, and answers
 * lookups by address. ReadImageDebugInfo drives it: ReadElf builds the section list,
 * LineTableReader runs the line program of each unit and appends to the result's files and ranges,
 * and ReadFunctions walks the symbol tables. Ranges arrive in table order, so they must be sorted
 * before RangeAt can search them. Parsing goes through Reader, whose checks end in Fail, so
 * malformed input raises an exception instead of giving a partial result. The parsed sections are
 * views of the caller's bytes, while the result owns its strings.
 */
#include "sim/report/ImageDebugInfo.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace sim {
namespace {

constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShfAlloc = 0x2;
constexpr uint32_t kShfExecInstr = 0x4;
constexpr uint8_t kSttFunc = 2;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("debug information: " + what);
}

// A bounds-checked little-endian reader over one section.
class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, const char* what) : bytes_(bytes), what_(what) {}

  bool done() const { return at_ >= bytes_.size(); }
  size_t at() const { return at_; }
  // A position equal to the size is allowed: it is the state in which done() holds, and the next
  // read fails there.
  void Seek(size_t at) {
    if (at > bytes_.size()) Fail(std::string(what_) + " is cut short");
    at_ = at;
  }
  void Skip(size_t n) { Seek(at_ + n); }
  uint64_t Fixed(size_t n) {
    // Compares n with what is left rather than at_ + n with the size, so a huge n cannot wrap the
    // sum and pass.
    if (n > bytes_.size() - std::min(at_, bytes_.size()))
      Fail(std::string(what_) + " is cut short");
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= uint64_t{bytes_[at_ + i]} << (8 * i);
    at_ += n;
    return value;
  }
  uint8_t U8() { return static_cast<uint8_t>(Fixed(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Fixed(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Fixed(4)); }
  // Seven bits per byte, lowest group first, with the top bit meaning more follow: 0xAC 0x02 gives
  // 0x2C + (2 << 7) = 300. Bits past 64 are dropped, but their bytes are still consumed so the
  // cursor stays in step.
  uint64_t Uleb() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = U8();
      if (shift < 64) value |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return value;
    }
  }
  int64_t Sleb() {
    int64_t value = 0;
    int shift = 0;
    uint8_t b = 0;
    do {
      b = U8();
      if (shift < 64) value |= static_cast<int64_t>(uint64_t{b & 0x7Fu} << shift);
      shift += 7;
    } while (b & 0x80);
    // Bit 0x40 of the last byte is the sign, and it is copied into every higher bit. The single
    // byte 0x7E reads as 126, then 126 | -128 gives -2.
    if (shift < 64 && (b & 0x40)) value |= -(int64_t{1} << shift);
    return value;
  }
  std::string String() {
    const auto* begin = bytes_.data() + at_;
    const auto* end = static_cast<const uint8_t*>(std::memchr(begin, 0, bytes_.size() - at_));
    if (done() || end == nullptr) Fail(std::string(what_) + ": a string runs off its end");
    // The extra one steps over the NUL, which is not part of the returned string.
    at_ += static_cast<size_t>(end - begin) + 1;
    return std::string(begin, end);
  }

 private:
  std::span<const uint8_t> bytes_;
  const char* what_;
  size_t at_ = 0;
};

struct Section {
  uint32_t name_offset;  // in the section names
  std::string name;
  uint32_t type, flags, addr, offset, size, link;
};

// Borrows the file's bytes, so the caller's buffer must outlive this and each span taken from it.
struct Elf {
  std::span<const uint8_t> bytes;
  std::vector<Section> sections;

  std::span<const uint8_t> Data(const Section& s) const {
    // Widened to 64 bits because a 32-bit offset + size could wrap round and look small.
    if (uint64_t{s.offset} + s.size > bytes.size())
      Fail("section " + s.name + " runs off the file");
    return bytes.subspan(s.offset, s.size);
  }
  const Section* Find(const std::string& name) const {
    for (const Section& s : sections) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
};

Elf ReadElf(std::span<const uint8_t> bytes) {
  if (bytes.size() < 52 || std::memcmp(bytes.data(),
                                       "\x7F"
                                       "ELF",
                                       4) != 0)
    Fail("not an ELF file");
  if (bytes[4] != 1 || bytes[5] != 1) Fail("not a little-endian 32-bit ELF file");
  Reader header(bytes, "the ELF header");
  header.Seek(0x20);
  const uint32_t shoff = header.U32();
  header.Seek(0x2E);
  const uint16_t shentsize = header.U16();
  const uint16_t shnum = header.U16();
  const uint16_t shstrndx = header.U16();
  // 40 bytes is the size of an ELF32 section header; longer entries are accepted because the loop
  // below steps by shentsize. The index test also rejects an empty table.
  if (shentsize < 40 || shstrndx >= shnum) Fail("bad section header table");
  Elf elf{bytes, {}};
  Reader table(bytes, "the section header table");
  for (uint16_t i = 0; i < shnum; ++i) {
    table.Seek(shoff + size_t{i} * shentsize);
    Section s;
    s.name_offset = table.U32();
    s.type = table.U32();
    s.flags = table.U32();
    s.addr = table.U32();
    s.offset = table.U32();
    s.size = table.U32();
    s.link = table.U32();
    elf.sections.push_back(s);
  }
  // Names need a second pass: they lie in a section that can be located only once the whole table
  // has been read.
  Reader names(elf.Data(elf.sections[shstrndx]), "the section names");
  for (Section& s : elf.sections) {
    names.Seek(s.name_offset);
    s.name = names.String();
  }
  return elf;
}

std::vector<ImageFunction> ReadFunctions(const Elf& elf) {
  std::vector<ImageFunction> functions;
  for (const Section& s : elf.sections) {
    // A symbol table's link field is the index of the section holding its strings, so a link out
    // of range leaves nothing to name the symbols with.
    if (s.type != kShtSymtab || s.link >= elf.sections.size()) continue;
    Reader symbols(elf.Data(s), "the symbol table");
    Reader strings(elf.Data(elf.sections[s.link]), "the symbol names");
    // A symbol entry is 16 bytes; a shorter tail is ignored rather than reported.
    while (symbols.at() + 16 <= s.size) {
      const uint32_t name = symbols.U32();
      const uint32_t value = symbols.U32();
      const uint32_t size = symbols.U32();
      const uint8_t info = symbols.U8();
      // Steps over the last three bytes of the entry before any filtering, so that the continue
      // below lands on the next symbol.
      symbols.Skip(3);
      // The low four bits of info are the symbol type. Functions of size zero cover no address and
      // are left out.
      if ((info & 0xF) != kSttFunc || size == 0) continue;
      strings.Seek(name);
      functions.push_back({strings.String(), value, size});
    }
  }
  std::sort(functions.begin(), functions.end(),
            [](const ImageFunction& a, const ImageFunction& b) { return a.address < b.address; });
  return functions;
}

// The DWARF forms line table headers use for their directory and file entries.
enum Form : uint64_t {
  kFormBlock = 0x09,
  kFormData1 = 0x0B,
  kFormData2 = 0x05,
  kFormData4 = 0x06,
  kFormData8 = 0x07,
  kFormData16 = 0x1E,
  kFormString = 0x08,
  kFormStrp = 0x0E,
  kFormUdata = 0x0F,
  kFormLineStrp = 0x1F,
};
constexpr uint64_t kLnctPath = 1;
constexpr uint64_t kLnctDirectoryIndex = 2;

struct Entry {
  std::string path;
  uint64_t directory = 0;
};

// Runs the line programs of .debug_line and adds the ranges they describe to `out`. It keeps
// references to both constructor arguments, which must outlive it.
class LineTableReader {
 public:
  LineTableReader(const Elf& elf, ImageDebugInfo& out) : elf_(elf), out_(out) {
    for (const Section& s : elf.sections) {
      if ((s.flags & (kShfAlloc | kShfExecInstr)) == (kShfAlloc | kShfExecInstr))
        code_.push_back(s);
    }
    // Without the section the span stays empty, and reading fails only if a header entry refers to
    // a string in it.
    if (const Section* s = elf.Find(".debug_str")) str_ = elf.Data(*s);
    if (const Section* s = elf.Find(".debug_line_str")) line_str_ = elf.Data(*s);
  }

  void ReadAll() {
    const Section* line = elf_.Find(".debug_line");
    if (line == nullptr) Fail("the file has no line table (.debug_line)");
    Reader r(elf_.Data(*line), "the line table");
    while (!r.done()) ReadUnit(r);
  }

 private:
  std::string StringAt(std::span<const uint8_t> section, uint64_t offset) {
    Reader r(section, "a string section");
    r.Seek(offset);
    return r.String();
  }

  // A directory or file entry's value in `form`: a path for strings, a number otherwise.
  void ReadForm(Reader& r, uint64_t form, std::string* text, uint64_t* number) {
    switch (form) {
      case kFormString:
        *text = r.String();
        return;
      // The offset is four bytes wide because ReadUnit turns away 64-bit tables, where it would be
      // eight.
      case kFormLineStrp:
        *text = StringAt(line_str_, r.U32());
        return;
      case kFormStrp:
        *text = StringAt(str_, r.U32());
        return;
      case kFormUdata:
        *number = r.Uleb();
        return;
      case kFormData1:
        *number = r.U8();
        return;
      case kFormData2:
        *number = r.U16();
        return;
      case kFormData4:
        *number = r.U32();
        return;
      case kFormData8:
        *number = r.Fixed(8);
        return;
      // Skipped values leave both outputs untouched, but their bytes must be consumed or the next
      // field would be read from the wrong place.
      case kFormData16:
        r.Skip(16);
        return;
      case kFormBlock:
        r.Skip(r.Uleb());
        return;
      default:
        // The size of an unknown form is unknown too, so there is no way to step over it and go
        // on.
        Fail("unknown form " + std::to_string(form) + " in a line table header");
    }
  }

  // Version 5 tables describe themselves: first a list of (content type, form) pairs, then a
  // count, then the entries, each holding one value per pair in that order. Values of other
  // content types are read and dropped.
  std::vector<Entry> ReadEntries(Reader& r) {
    std::vector<std::pair<uint64_t, uint64_t>> format(r.U8());
    for (auto& [type, form] : format) {
      type = r.Uleb();
      form = r.Uleb();
    }
    std::vector<Entry> entries(r.Uleb());
    for (Entry& e : entries) {
      for (const auto& [type, form] : format) {
        std::string text;
        uint64_t number = 0;
        ReadForm(r, form, &text, &number);
        if (type == kLnctPath) e.path = text;
        if (type == kLnctDirectoryIndex) e.directory = number;
      }
    }
    return entries;
  }

  // Version 4 and earlier: NUL-terminated lists.
  static std::vector<Entry> ReadV4Directories(Reader& r) {
    std::vector<Entry> dirs = {Entry{}};  // 0: the compilation directory, unnamed here
    for (std::string d = r.String(); !d.empty(); d = r.String()) dirs.push_back({d, 0});
    return dirs;
  }
  // The caller has already read the name, since an empty one ends the list; the three numbers
  // after it are read here.
  static Entry ReadV4File(Reader& r, const std::string& path) {
    Entry e{path, r.Uleb()};
    r.Uleb();  // modification time
    r.Uleb();  // length
    return e;
  }

  // Builds the full path and gives it one number across all units. With dirs[0] "/w" and directory
  // 1 "src", the file "a.c" becomes "/w/src/a.c"; a path that is already absolute is kept as it
  // is.
  uint32_t FileIndex(const std::vector<Entry>& dirs, const Entry& file) {
    std::string path = file.path;
    if (path.empty() || path[0] != '/') {
      std::string dir = file.directory < dirs.size() ? dirs[file.directory].path : "";
      if (!dir.empty() && dir[0] != '/' && !dirs.empty()) dir = dirs[0].path + "/" + dir;
      if (!dir.empty()) path = dir + "/" + path;
    }
    // emplace leaves an existing path with its old number, so files grows only for a new path and
    // the numbers stay equal to its indexes.
    auto [it, added] = file_index_.emplace(path, out_.files.size());
    if (added) out_.files.push_back(path);
    return it->second;
  }

  bool InCode(uint64_t begin, uint64_t end) const {
    for (const Section& s : code_) {
      // `end` is exclusive, so it may equal the section's end. The whole span must lie within one
      // section.
      if (begin >= s.addr && end <= uint64_t{s.addr} + s.size) return true;
    }
    return false;
  }

  void ReadUnit(Reader& r) {
    const uint32_t length = r.U32();
    if (length >= 0xFFFFFFF0u) Fail("64-bit DWARF line tables are not read");
    // The length does not count its own four bytes, so the end is measured from the position after
    // them.
    const size_t unit_end = r.at() + length;
    const uint16_t version = r.U16();
    if (version < 2 || version > 5) Fail("line table version " + std::to_string(version));
    if (version >= 5) r.Skip(2);  // address size, segment selector size
    const uint32_t header_length = r.U32();
    const size_t program = r.at() + header_length;
    const uint8_t min_length = r.U8();
    if (version >= 4) r.U8();  // operations per instruction: 1 on IA-32
    r.U8();                    // whether rows start statements by default: every row counts here
    const auto line_base = static_cast<int8_t>(r.U8());
    const uint8_t line_range = r.U8();
    const uint8_t opcode_base = r.U8();
    if (line_range == 0 || opcode_base == 0) Fail("bad line table header");
    // lengths[op - 1] is the operand count of standard opcode op. Opcodes start at 1, hence one
    // entry fewer than opcode_base.
    std::vector<uint8_t> lengths(opcode_base - 1);
    for (uint8_t& n : lengths) n = r.U8();
    std::vector<Entry> dirs, files;
    if (version >= 5) {
      dirs = ReadEntries(r);
      files = ReadEntries(r);
    } else {
      dirs = ReadV4Directories(r);
      files.push_back(Entry{});  // file numbers start at 1
      for (std::string f = r.String(); !f.empty(); f = r.String())
        files.push_back(ReadV4File(r, f));
    }
    // Jumps to where the header says the program starts, past any header bytes not read above.
    r.Seek(program);

    struct Row {
      uint64_t address;
      uint64_t file;
      uint32_t line;
    };
    std::vector<Row> sequence;
    uint64_t address = 0, file = 1;
    int64_t line = 1;
    const auto emit = [&] { sequence.push_back({address, file, static_cast<uint32_t>(line)}); };
    const auto end_sequence = [&] {
      emit();
      if (!sequence.empty() && InCode(sequence.front().address, sequence.back().address)) {
        for (size_t i = 0; i + 1 < sequence.size(); ++i) {
          const Row& row = sequence[i];
          if (sequence[i + 1].address <= row.address || row.file >= files.size()) continue;
          out_.ranges.push_back({static_cast<uint32_t>(row.address),
                                 static_cast<uint32_t>(sequence[i + 1].address),
                                 FileIndex(dirs, files[row.file]), row.line});
        }
      }
      sequence.clear();
      address = 0;
      file = 1;
      line = 1;
    };
    while (r.at() < unit_end) {
      const uint8_t op = r.U8();
      if (op >= opcode_base) {
        // A special opcode packs an address step and a line step into one byte and emits a row.
        // With opcode_base 13, line_base -5 and line_range 14, op 75 gives adjusted 62: the
        // address moves by 62 / 14 = 4 instructions and the line by -5 + 62 % 14 = 1.
        const uint8_t adjusted = op - opcode_base;
        address += static_cast<uint64_t>(adjusted / line_range) * min_length;
        line += line_base + adjusted % line_range;
        emit();
        continue;
      }
      switch (op) {
        case 0: {  // extended
          const uint64_t n = r.Uleb();
          // n counts the sub-opcode byte as well, so the position is taken before reading it.
          // Seeking to `next` afterwards passes over sub-opcodes not handled here.
          const size_t next = r.at() + n;
          if (n == 0) break;
          const uint8_t sub = r.U8();
          if (sub == 1) end_sequence();
          // The address fills the rest of the instruction: n = 5 means a four-byte address.
          if (sub == 2) address = r.Fixed(n - 1);
          r.Seek(next);
          break;
        }
        case 1:
          emit();
          break;  // copy
        case 2:
          address += r.Uleb() * min_length;
          break;
        case 3:
          line += r.Sleb();
          break;
        case 4:
          file = r.Uleb();
          break;
        case 8:
          // Moves the address as special opcode 255 would, but leaves the line alone and emits no
          // row. With opcode_base 13 and line_range 14 that is 242 / 14 = 17 instructions.
          address += static_cast<uint64_t>((255 - opcode_base) / line_range) * min_length;
          break;
        case 9:
          // This operand is a plain byte count, so unlike the other advances it is not multiplied
          // by min_length.
          address += r.U16();
          break;
        default:  // column, statement and block flags, ISA: operands only
          for (uint8_t i = 0; i < lengths[op - 1]; ++i) r.Uleb();
          break;
      }
    }
    // Puts the cursor at the next unit. Rows not closed by an end of sequence are discarded with
    // `sequence`.
    r.Seek(unit_end);
  }

  const Elf& elf_;
  ImageDebugInfo& out_;
  std::vector<Section> code_;
  std::span<const uint8_t> str_, line_str_;
  std::map<std::string, uint32_t> file_index_;
};

}  // namespace

const LineRange* ImageDebugInfo::RangeAt(uint32_t address) const {
  // Finds the first range that begins after the address, then steps back to the one before it.
  // With [0x100, 0x104) and [0x110, 0x118), address 0x106 steps back to the first, fails the end
  // test and gives null. The pointer refers into ranges and is good only while that vector is
  // unchanged.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), address,
                             [](uint32_t a, const LineRange& r) { return a < r.begin; });
  if (it == ranges.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

ImageDebugInfo ReadImageDebugInfo(std::span<const uint8_t> bytes) {
  const Elf elf = ReadElf(bytes);
  ImageDebugInfo info;
  LineTableReader(elf, info).ReadAll();
  // Stable, so ranges with the same begin keep the order in which the table gave them.
  std::stable_sort(info.ranges.begin(), info.ranges.end(),
                   [](const LineRange& a, const LineRange& b) { return a.begin < b.begin; });
  info.functions = ReadFunctions(elf);
  return info;
}

SymbolList FunctionNames(const ImageDebugInfo& info) {
  SymbolList names;
  for (const ImageFunction& f : info.functions) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(f.name.c_str(), nullptr, nullptr, &status);
    // A name that does not demangle, such as one with C linkage, is kept as linked.
    std::string name = status == 0 && demangled != nullptr ? demangled : f.name;
    // __cxa_demangle allocates its result with malloc, so it is released with free, which accepts
    // null; the text has been copied by now.
    std::free(demangled);
    // Cuts from the first parenthesis, so "Add(int, int)" becomes "Add" and overloads share a
    // name, told apart by address.
    if (const size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
    names.emplace_back(f.address, name);
  }
  return names;
}

}  // namespace sim
