// peipack: packages the module for a firmware build.
//
//   peipack pe32 MODULE.elf -o MODULE.efi
//   peipack peim --pe MODULE.efi --name GUID --ui NAME [--depex GUID]...
//                (--at ADDRESS | --first-in-fv BASE) -o MODULE.ffs [--te MODULE.te]
//   peipack freeform --name GUID (--pattern SIZE:SEED | --data FILE) [--large-section] -o FILE.ffs
//   peipack fv --base ADDRESS [--block-size SIZE] -o VOLUME.fv FILE.ffs...
//
// Each command writes its outputs and prints one line per output with its size.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tools/peipack/Bytes.h"
#include "tools/peipack/Elf32.h"
#include "tools/peipack/Ffs.h"
#include "tools/peipack/Fv.h"
#include "tools/peipack/Guid.h"
#include "tools/peipack/Pe32.h"

namespace peipack {
namespace {

// Command-line front end that turns build inputs into firmware images. Main picks a command by its
// first argument after Parse has sorted the rest into options, switches and positionals. Each
// command then rejects options it does not know, converts text with Number and ParseGuid, calls
// the builders from the included headers, and hands the resulting bytes to Write. Bad input is
// reported by throwing Error, which Main turns into a message and exit status 1.
constexpr char kUsage[] =
    "usage: peipack pe32 MODULE.elf -o MODULE.efi\n"
    "       peipack peim --pe MODULE.efi --name GUID --ui NAME [--depex GUID]...\n"
    "                    (--at ADDRESS | --first-in-fv BASE) -o MODULE.ffs [--te MODULE.te]\n"
    "       peipack freeform --name GUID (--pattern SIZE:SEED | --data FILE) [--large-section]\n"
    "                        -o FILE.ffs\n"
    "       peipack fv --base ADDRESS [--block-size SIZE] -o VOLUME.fv FILE.ffs...\n";

// Options of one command: "--key value" pairs (repeatable), "--flag" switches, and positionals.
struct Arguments {
  // A multimap keeps repeated keys, so One can detect duplicates and All can return them in full.
  std::multimap<std::string, std::string> options;
  std::vector<std::string> flags;
  std::vector<std::string> positional;

  bool Has(const std::string& key) const { return options.count(key) != 0; }
  bool Flag(const std::string& name) const {
    for (const std::string& f : flags) {
      if (f == name) return true;
    }
    return false;
  }
  // Requires exactly one occurrence: a missing option and a repeated one both throw. Test optional
  // keys with Has first.
  std::string One(const std::string& key) const {
    if (options.count(key) != 1) throw Error("give " + key + " once");
    return options.find(key)->second;
  }
  // Equal keys keep their insertion order in a multimap, so the values come back in command-line
  // order; an absent key gives an empty list.
  std::vector<std::string> All(const std::string& key) const {
    std::vector<std::string> values;
    for (auto [it, end] = options.equal_range(key); it != end; ++it) values.push_back(it->second);
    return values;
  }
};

// Expects argv without the program and command names. Switches must be listed up front, because
// any other argument starting with a dash takes the next one as its value.
Arguments Parse(int argc, char** argv, const std::vector<std::string>& switches) {
  Arguments args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-", 0) != 0) {
      args.positional.push_back(arg);
      continue;
    }
    bool is_switch = false;
    for (const std::string& s : switches) is_switch = is_switch || s == arg;
    if (is_switch) {
      args.flags.push_back(arg);
    } else if (i + 1 < argc) {
      // The value is consumed whatever it looks like, even with a leading dash: "--ui -o" stores
      // "-o" as the value of --ui.
      args.options.emplace(arg, argv[++i]);
    } else {
      throw Error(arg + " needs a value");
    }
  }
  return args;
}

// Base 0 lets the prefix choose the radix: "0x1000" gives 4096, "4096" gives the same, and "010"
// is octal 8.
uint32_t Number(const std::string& text) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject good input.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // The end pointer catches trailing text such as "12k". A leading minus needs its own test
  // because strtoull accepts it and negates the result as unsigned.
  if (text.empty() || *end != '\0' || errno != 0 || value > UINT32_MAX || text[0] == '-') {
    throw Error("not a 32-bit number: " + text);
  }
  return static_cast<uint32_t>(value);
}

void Write(const std::string& path, const Bytes& bytes) {
  WriteFile(path, bytes);
  std::printf("peipack: %s: %zu bytes\n", path.c_str(), bytes.size());
}

// Without this check a misspelled option would be stored and silently ignored.
void CheckKnown(const Arguments& args, const std::vector<std::string>& known) {
  for (const auto& [key, value] : args.options) {
    bool found = false;
    for (const std::string& k : known) found = found || k == key;
    if (!found) throw Error("unknown option " + key);
  }
}

void Pe32Command(const Arguments& args) {
  CheckKnown(args, {"-o"});
  if (args.positional.size() != 1) throw Error("pe32 takes one ELF file");
  Write(args.One("-o"), ElfToPe32(Elf32(ReadFile(args.positional[0]))));
}

void PeimCommand(const Arguments& args) {
  CheckKnown(args, {"--pe", "--name", "--ui", "--depex", "--at", "--first-in-fv", "-o", "--te"});
  if (!args.positional.empty()) throw Error("peim takes no positional arguments");
  PeimLayout layout;
  layout.name = ParseGuid(args.One("--name"));
  layout.ui_name = args.One("--ui");
  for (const std::string& guid : args.All("--depex")) layout.depex.push_back(ParseGuid(guid));
  uint32_t file_address = 0;
  // Equal answers mean both options or neither were given, and both cases are errors.
  if (args.Has("--at") == args.Has("--first-in-fv")) {
    throw Error("give either --at or --first-in-fv");
  } else if (args.Has("--at")) {
    file_address = Number(args.One("--at"));
  } else {
    // The first file starts right after the volume header, so its address is the base plus the
    // header size. The sum is taken in 64 bits so that a base near 0xFFFFFFFF is rejected below
    // instead of wrapping to a low address.
    const uint64_t address = uint64_t{Number(args.One("--first-in-fv"))} + kFvHeaderSize;
    if (address > UINT32_MAX) throw Error("--first-in-fv too high");
    file_address = static_cast<uint32_t>(address);
  }
  const Peim peim = BuildPeim(ParsePe32(ReadFile(args.One("--pe"))), layout, file_address);
  Write(args.One("-o"), peim.file);
  if (args.Has("--te")) Write(args.One("--te"), peim.te);
}

void FreeformCommand(const Arguments& args) {
  CheckKnown(args, {"--name", "--pattern", "--data", "-o"});
  if (!args.positional.empty()) throw Error("freeform takes no positional arguments");
  Section raw{EFI_SECTION_RAW, {}, args.Flag("--large-section")};
  if (args.Has("--pattern") == args.Has("--data")) throw Error("give either --pattern or --data");
  if (args.Has("--pattern")) {
    const std::string pattern = args.One("--pattern");
    // Splits at the first colon: "0x1000:7" gives size 4096 and seed 7. A second colon stays in
    // the seed text, where Number rejects it.
    const size_t colon = pattern.find(':');
    if (colon == std::string::npos) throw Error("--pattern is SIZE:SEED");
    const uint32_t seed = Number(pattern.substr(colon + 1));
    if (seed > 0xFF) throw Error("a pattern seed is one byte");
    const uint32_t size = Number(pattern.substr(0, colon));
    // 0x1000000 is 16 MiB, so the largest accepted pattern is 0xFFFFFF bytes.
    if (size >= 0x1000000) throw Error("a pattern is smaller than 16 MiB");
    raw.data = Pattern(size, static_cast<uint8_t>(seed));
  } else {
    raw.data = ReadFile(args.One("--data"));
  }
  FfsFileLayout file;
  file.name = ParseGuid(args.One("--name"));
  file.type = EFI_FV_FILETYPE_FREEFORM;
  file.sections = {raw};
  Write(args.One("-o"), BuildFfsFile(file));
}

void FvCommand(const Arguments& args) {
  CheckKnown(args, {"--base", "--block-size", "-o"});
  std::vector<Bytes> files;
  // Files are passed to BuildVolume in command-line order.
  for (const std::string& path : args.positional) files.push_back(ReadFile(path));
  const uint32_t block_size = args.Has("--block-size") ? Number(args.One("--block-size")) : 0x1000;
  Write(args.One("-o"), BuildVolume(files, Number(args.One("--base")), block_size).image);
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  try {
    // With no arguments after the command the count is 0, so Parse reads nothing. Parsing precedes
    // the command check, so an option lacking its value exits with 1 even when the command is
    // unknown.
    const Arguments args = Parse(argc - 2, argv + 2, {"--large-section"});
    if (command == "pe32") {
      Pe32Command(args);
    } else if (command == "peim") {
      PeimCommand(args);
    } else if (command == "freeform") {
      FreeformCommand(args);
    } else if (command == "fv") {
      FvCommand(args);
    } else {
      std::fputs(kUsage, stderr);
      // Status 2 marks a missing or unknown command, as opposed to 1 for a command that failed.
      return 2;
    }
  } catch (const Error& e) {
    std::fprintf(stderr, "peipack %s: %s\n", command.c_str(), e.what());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace peipack

int main(int argc, char** argv) { return peipack::Main(argc, argv); }
