// Another build's image on the board: the build's own files in each form boot as its own file
// does, a changed image shows its change against the build's, and files that hold no PEIM to run
// are refused with one line naming them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "pi/FirmwareVolume.h"
#include "sim/components/Components.h"
#include "sim/engine/EngineCache.h"
#include "sim/engine/ModuleImage.h"
#include "sim/foundation/FvImage.h"
#include "sim/report/Report.h"
#include "sim/scenario/World.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using sim::Json;

// A missing file is recorded as a failure but does not stop the test: the function goes on and
// returns no bytes. ASSERT_TRUE is not an option here, since gtest's fatal checks need a function
// that returns void.
Bytes FirmwareFile(const std::string& name) {
  std::ifstream in(std::string(PEISIM_BINARY_DIR) + "/firmware/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parses bytes that are expected to hold a PEIM. On refusal the parser's own error text becomes
// the failure message and an empty ModuleImage is returned, so the caller never dereferences an
// empty optional.
sim::ModuleImage Parse(const Bytes& bytes, const std::string& name) {
  std::string error;
  std::optional<sim::ModuleImage> image = sim::ParseModuleImage(bytes, name, &error);
  EXPECT_TRUE(image) << error;
  return image ? *image : sim::ModuleImage{};
}

// The default board's report on the emulated engine, running `image` when given.
Json EmulatedReport(const sim::ModuleImage* image = nullptr) {
  // Declared before the world, which is given a pointer to it, so that it is destroyed after the
  // world. The image is set before the world is built and booted.
  sim::EngineCache engines;
  engines.set_image(image);
  sim::World world(sim::MakeComponents, Json::object(), "", "emulated", &engines);
  world.Boot();
  return sim::BuildReport(world);
}

TEST(ModuleImage, TheBuildsImageInEveryFormBootsAsItsOwnFile) {
  const Json own = EmulatedReport();
  // Two runs that fault in the same way would also compare equal, so the reference run must first
  // be shown to end without a fault.
  ASSERT_TRUE(own["engine"]["fault"].is_null());
  struct Case {
    const char* file;
    const char* form;
  } cases[] = {{"module.ffs", "FFS file"},
               {"module.te", "TE image"},
               {"nodebug/module.fv", "firmware volume"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const sim::ModuleImage image = Parse(FirmwareFile(c.file), c.file);
    EXPECT_TRUE(image.builds_own);
    Json report = EmulatedReport(&image);
    const Json source = report["engine"]["image"]["source"];
    EXPECT_EQ(source["file"], c.file);
    EXPECT_EQ(source["form"], c.form);
    EXPECT_EQ(source["symbols"], "the firmware build's");
    // The reference run was given no image file, so its report has no such entry to match. With
    // the entry checked above and then erased, the rest of the two reports must agree entirely,
    // which DiffReports shows as an empty string.
    report["engine"]["image"].erase("source");
    EXPECT_EQ(sim::DiffReports(own, report), "");
  }
}

// Builds a volume with erase polarity 0 around the build's FFS file and expects the parser to hand
// the file back byte for byte, with its state bits turned back to the form they have in
// module.ffs.
TEST(ModuleImage, AFileOfAVolumeErasedToZerosIsTheSameFile) {
  const Bytes ffs = FirmwareFile("module.ffs");
  sim::FvLayout layout;
  layout.erase_polarity = false;
  layout.files.push_back(sim::FfsFileLayout{});
  layout.files.back().prebuilt = ffs;
  // The state bits as a volume erased to 0s stores them.
  uint8_t& state = layout.files.back().prebuilt[offsetof(EFI_FFS_FILE_HEADER, State)];
  // The operator widens the byte to int before inverting it, hence the cast back: a state of 0xF8,
  // for example, is stored as 0x07.
  state = static_cast<uint8_t>(~state);
  const sim::ModuleImage image = Parse(sim::BuildFirmwareVolume(layout), "zeros.fv");
  EXPECT_EQ(image.ffs, ffs);
  EXPECT_TRUE(image.builds_own);
}

TEST(ModuleImage, ThePe32ImageTheTeWasMadeFromRunsAsThePe32Section) {
  const sim::ModuleImage image = Parse(FirmwareFile("module.efi"), "module.efi");
  EXPECT_TRUE(image.builds_own);
  const Json report = EmulatedReport(&image);
  EXPECT_EQ(report["engine"]["image"]["form"], "PE32");
  EXPECT_EQ(report["engine"]["image"]["source"]["form"], "PE32 image");
  // The PE32 section is larger than the TE one: the volume's later files lie further on, and
  // the records that hold their flash addresses say so. Nothing else differs.
  for (const sim::DiffChange& c : sim::DiffChanges(EmulatedReport(), report)) {
    // rfind with position 0 matches only at the start of the path, while GraphicsFile may appear
    // anywhere in it. A change under any other path fails the test and is named in the message.
    const bool moved = c.path.rfind("module_volume", 0) == 0 ||
                       c.path.rfind("engine.image", 0) == 0 ||
                       c.path.find("GraphicsFile") != std::string::npos;
    EXPECT_TRUE(moved) << c.path;
  }
}

// A copy of a file with its PE32 header's machine field changed.
Bytes WithMachine(Bytes pe, uint16_t machine) {
  // The four bytes at 0x3C of the DOS header give the offset of the "PE\0\0" signature, and the
  // machine field follows those four signature bytes. The argument must therefore be a whole PE
  // file; it is taken by value, so the caller's bytes stay as they were.
  uint32_t pe_offset = 0;
  std::memcpy(&pe_offset, pe.data() + 0x3C, 4);
  std::memcpy(pe.data() + pe_offset + 4, &machine, 2);
  return pe;
}

// A well-formed volume whose single file is raw data, so a refusal has to come from the lack of a
// PEIM and not from a damaged volume.
Bytes VolumeWithRawFile() {
  sim::FvLayout layout;
  sim::FfsFileLayout raw;
  raw.name = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  raw.raw_data = {1, 2, 3, 4};
  layout.files.push_back(raw);
  return sim::BuildFirmwareVolume(layout);
}

TEST(ModuleImage, FilesWithNoPeimToRunAreRefusedByName) {
  // The fixed seed makes the noise the same on every run, so a failure can be repeated.
  std::mt19937 random(7);
  Bytes noise(4096);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  noise[0] = 0;  // neither "MZ" nor "VZ"
  Bytes ffs = FirmwareFile("module.ffs");
  Bytes bad_checksum = ffs;
  // XOR with a nonzero value always changes the byte, so the checksum is certain to be wrong while
  // the rest of the file stays intact.
  bad_checksum[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] ^= 0x5A;
  Bytes raw_file = ffs;
  raw_file[offsetof(EFI_FFS_FILE_HEADER, Type)] = EFI_FV_FILETYPE_RAW;
  // The header's bytes must still sum to zero modulo 256. Going from type 0x06 to 0x01 takes 5
  // from the sum, so 5 is added to the checksum; otherwise the file would be refused as damaged
  // before its type mattered.
  raw_file[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] +=
      EFI_FV_FILETYPE_PEIM - EFI_FV_FILETYPE_RAW;
  const Bytes te = FirmwareFile("module.te");
  Bytes te_of_x64 = te;
  // The field is little-endian, so 0x64 followed by 0x86 reads as 0x8664.
  te_of_x64[2] = 0x64;  // the TE header's machine
  te_of_x64[3] = 0x86;
  // The reason is only the start of the expected text after the name. The short.te case uses this
  // to leave the detail after "its TE image: " open.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"empty.bin", {}, "an empty file"},
      {"noise.bin", noise, "not a firmware volume, an FFS file or a PE32/TE image"},
      {"raw.fv", VolumeWithRawFile(), "a firmware volume with no PEIM file"},
      {"x64.efi", WithMachine(FirmwareFile("module.efi"), 0x8664),
       "a PE32 image for machine 0x8664, not IA-32 (0x014C)"},
      {"x64.te", te_of_x64, "a TE image for machine 0x8664, not IA-32 (0x014C)"},
      {"short.te", Bytes(te.begin(), te.begin() + 100), "its TE image: "},
      {"raw.ffs", raw_file, "an FFS file of type 0x01, not a PEIM"},
      {"damaged.ffs", bad_checksum, "not a firmware volume, an FFS file or a PE32/TE image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(sim::ParseModuleImage(c.bytes, c.name, &error));
    // Anchored at position 0, so the message must begin with the file's name, as in "empty.bin: an
    // empty file".
    EXPECT_EQ(error.rfind(std::string(c.name) + ": " + c.reason, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// --- The command line.

struct Result {
  // The exit code, or 128 plus the signal number if a signal ended the command: 137 for signal 9.
  int status;
  std::string output;  // standard output and standard error
};

// Runs the program through the shell, so arguments are split at spaces and paths in them must
// contain none. A run that hangs is ended after 120 seconds, and timeout then exits with 124, a
// status no test here expects.
Result Peisim(const std::string& args) {
  FILE* pipe = popen(
      ("timeout 120 " + std::string(PEISIM_BINARY_DIR) + "/peisim " + args + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  // Reading to the end of the output comes first; pclose then waits for the command and returns
  // its wait status, which still has to be decoded.
  const int raw = pclose(pipe);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), output};
}

// Gives each test an empty scratch directory and removes it afterwards. The process id in its name
// keeps test processes running at the same time apart.
class ImageCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("peisim_image_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The build's TE image with `code` at its entry point (relocations dropped, as they would
  // change the patched bytes), written to a file.
  std::string PatchedTe(const std::string& name, const Bytes& code) {
    Bytes te = FirmwareFile("module.te");
    uint32_t entry = 0;
    uint16_t stripped = 0;
    std::memcpy(&entry, te.data() + 8, 4);
    std::memcpy(&stripped, te.data() + 6, 2);
    std::memset(te.data() + 28, 0, 4);  // the relocation directory's size
    // The entry point is an address in the unstripped image. Taking off the stripped bytes and
    // adding the 40-byte TE header gives the file offset: entry 0x400 with 0x1B8 stripped is
    // 0x270. The code overwrites what is there, so the file keeps its size.
    std::memcpy(te.data() + entry - stripped + 40, code.data(), code.size());
    const fs::path path = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(te.data()), te.size());
    return path.string();
  }

  fs::path dir_;
};

const std::string kFirmware = std::string(PEISIM_BINARY_DIR) + "/firmware/";

TEST_F(ImageCli, AChangedImageDiffsAgainstTheBuildsOwn) {
  // mov eax, EFI_UNSUPPORTED; ret
  const std::string patched = PatchedTe("unsupported.te", {0xB8, 0x03, 0x00, 0x00, 0x80, 0xC3});
  Result r = Peisim("diff --b-image " + patched + " default default");
  // diff exits with 1 when the reports differ and with 0 when they do not.
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("~ entry_status: \"0x00000000\" -> \"0x80000003\""), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(
                "+ engine.image.source: {\"file\":\"" + patched +
                "\",\"form\":\"TE image\",\"file_size\":" + std::to_string(fs::file_size(patched)) +
                ",\"builds_own\":false,\"symbols\":\"none\"}"),
            std::string::npos)
      << r.output;
  // The build's own file in another form boots the same.
  r = Peisim("diff --a-image " + kFirmware + "module.ffs --b-image " + kFirmware +
             "module.te --only post_codes,records,hobs default default");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "no differences\n");
}

TEST_F(ImageCli, SymbolsComeFromTheGivenElfOrThereAreNone) {
  // The bytes are the ud2 instruction, which raises an invalid-opcode exception, so the image
  // faults at its very first instruction.
  const std::string faulting = PatchedTe("ud2.te", {0x0F, 0x0B});
  Result r = Peisim("boot --quiet --engine emulated --image " + faulting);
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("(EIP in the image)"), std::string::npos) << r.output;
  // The patch left the code's layout alone, so the build's ELF still names the faulting address
  // correctly.
  r = Peisim("boot --quiet --engine emulated --image " + faulting + " --symbols " + kFirmware +
             "module.elf");
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("(in _ModuleEntryPoint)"), std::string::npos) << r.output;
  // Coverage needs a line table for the image: the build's is not this image's.
  const std::string info = (dir_ / "c.info").string();
  r = Peisim("boot --quiet --engine emulated --image " + faulting + " --coverage " + info);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("is not the build's own image: give its linked image (ELF) with "
                          "--symbols"),
            std::string::npos)
      << r.output;
  // The refusal must come before the tracefile is created.
  EXPECT_FALSE(fs::exists(info));
  r = Peisim("boot --quiet --engine emulated --image " + faulting + " --symbols " + kFirmware +
             "module.elf --coverage " + info);
  EXPECT_EQ(r.status, 3) << r.output;
  std::ifstream tracefile(info);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(tracefile)),
                         std::istreambuf_iterator<char>());
  // FN: starts a function record in an lcov tracefile. Coverage is thus written even though the
  // boot ended in a fault.
  EXPECT_NE(text.find("FN:"), std::string::npos);
}

TEST_F(ImageCli, BadImageArgumentsAreOneLineErrors) {
  const std::string empty = (dir_ / "empty.ffs").string();
  // Opening the stream for writing creates the file, and closing it at once leaves it empty.
  std::ofstream(empty).close();
  struct Case {
    std::string args;
    std::string first_line;
  } cases[] = {
      {"boot --engine emulated --image " + empty, "peisim: --image: " + empty + ": an empty file"},
      {"boot --engine emulated --image " + (dir_ / "none.fv").string(),
       "peisim: --image: cannot read file \"" + (dir_ / "none.fv").string() + "\""},
      {"boot --image " + kFirmware + "module.te",
       "peisim: --image needs --engine emulated or checked (native runs the host build)"},
      {"boot --engine emulated --symbols " + kFirmware + "module.elf",
       "peisim: --symbols needs --image"},
      {"boot --engine emulated --image " + kFirmware + "module.te --symbols " + kFirmware +
           "module.te",
       "peisim: --symbols: " + kFirmware + "module.te: "},
      {"diff --engine native --a-image " + kFirmware + "module.te default default",
       "peisim: --a-image and --b-image need --engine emulated or checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Peisim(c.args);
    EXPECT_EQ(r.status, 2);
    // Standard error is merged into the output, so the message must be the first thing printed.
    // Only its start is compared, which leaves the reason for refusing a TE file as symbols open.
    EXPECT_EQ(r.output.rfind(c.first_line, 0), 0u) << r.output;
  }
}

}  // namespace
