// The peisim binary as a user runs it: commands, flags, exit statuses, and the messages a bad
// scenario gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/foundation/FvImage.h"
#include "sim/scenario/Config.h"

namespace {

namespace fs = std::filesystem;
using sim::Json;

// The outcome of one command run by Shell. The status is the exit code, 128 plus the signal number
// when the command died of a signal, or -1 when the pipe could not be opened. Tests compare the
// status and print the output in the failure text, so a failed check shows what the program said.
struct Result {
  int status;
  std::string output;  // standard output and standard error
};

// A shell command's exit status and what it printed.
Result Shell(const std::string& command) {
  // The command goes through the shell, so callers may put quotes, redirections and $(printf ...)
  // in it. The pipe carries standard output only; a caller that wants the error text too has to
  // redirect it, as Peisim does.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[4096];
  // Reading goes on until fread returns 0, before pclose is called, so a child with much to print
  // is not left blocked on a full pipe. Appending with an explicit length keeps NUL bytes in the
  // output.
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  const int raw = pclose(pipe);
  // pclose returns a wait status, not an exit code, so it has to be decoded. A death by signal is
  // reported in the shell's manner: SIGKILL, number 9, gives 137, which cannot be taken for the 0,
  // 1 or 2 the tests expect.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), output};
}

// A run that hangs is stopped (status 124) rather than holding up the suite.
Result Peisim(const std::string& args) {
  // The arguments are pasted in as shell text, so a test can add "< file" and the program reads it
  // as its standard input. The closing 2>&1 merges both streams, which lets a test look for
  // messages and reports in one string.
  return Shell("timeout 120 " + std::string(PEISIM_BINARY_DIR) + "/peisim " + args + " 2>&1");
}

// Gives each test a fresh directory for its scenarios, reports and traces, and removes it
// afterwards. Relative file names inside a scenario written here resolve against this directory,
// which is why many tests name files such as "good.fv" without a path.
class PeisimCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side out of each other's
    // files. Tests within one process reuse the name, which works because TearDown empties it
    // between them.
    dir_ = fs::temp_directory_path() / ("peisim_cli_" + std::to_string(getpid()));
    // Creating "sub" creates its parent as well. The subdirectory serves the test of relative file
    // names and the one that passes a directory where a scenario is expected.
    fs::create_directories(dir_ / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the text byte for byte, replacing a file of the same name, and returns the path for use
  // on a command line. A name may contain a subdirectory, but that must already exist.
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a program that reads the file. Binary mode keeps NUL bytes and line
    // ends as given.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Boots with --json and returns the parsed report, recording a failure if the exit status is not
  // 0. Any test that uses it therefore also checks that its boot succeeds.
  Json BootJson(const std::string& args) {
    const Result r = Peisim("boot --json " + args);
    EXPECT_EQ(r.status, 0) << r.output;
    // With exceptions turned off, unparsable output gives a discarded value instead of a throw.
    // The parsed text includes standard error, so a stray warning there would make the report
    // unreadable.
    return Json::parse(r.output, nullptr, false);
  }

  fs::path dir_;
};

// One row of the table below: a label for failure texts, the scenario to write, and a piece of the
// error expected. The message is searched for anywhere in the output, so a row may give just the
// part that matters.
struct BadScenario {
  const char* what;
  const char* scenario;
  const char* message;  // the key or file named, and what is wrong
};

// Rows hold one mistake each, so the message can only come from that mistake. Limits are probed
// just beyond the edge: 256 for a one-byte value, 0x12345 for a 16-bit device id, and a volume
// base of 0xFFFFF000, which leaves only 4096 bytes below 4 GB. The row for "zeros.bin" needs that
// file to exist, while "missing.bin" and "none.fd" must not.
const BadScenario kBadScenarios[] = {
    {"unknown top-level key", R"({"bot_mode": "s3"})", "bot_mode: unknown key"},
    {"unknown nested key", R"({"pch": {"lpc_devce_id": 1}})", "pch.lpc_devce_id: unknown key"},
    {"unknown peer key", R"({"peers": {"CpuPolicyPpi": {"Flags": 1}}})",
     "peers.CpuPolicyPpi.Flags: unknown key"},
    {"bool given a number", R"({"pch": {"pmc_present": 1}})",
     "pch.pmc_present: expected true or false"},
    {"section given a list", R"({"variables": []})", "variables: expected an object"},
    {"number given text", R"({"pch": {"acpi_base": "base"}})", "pch.acpi_base: expected a number"},
    {"number out of range", R"({"pch": {"lpc_device_id": "0x12345"}})",
     "pch.lpc_device_id: \"0x12345\" is out of range"},
    {"negative number", R"({"timing": {"io_ns": -1}})", "timing.io_ns: must not be negative"},
    {"bad boot mode", R"({"boot_mode": "s5"})", "boot_mode: expected normal, s3, s4 or a number"},
    {"boot mode out of range", R"({"boot_mode": 256})", "boot_mode: 256 is out of range"},
    {"edit past the image", R"({"variables": {"SinitSvnSetup": {"edits": {"0x4": 1}}}})",
     "lies past the end"},
    {"edit value too wide", R"({"variables": {"Setup": {"edits": {"0x10": {"value": 256}}}}})",
     "variables.Setup.edits.0x10: value 0x100 does not fit in 1 byte"},
    {"unknown variable without GUID", R"({"variables": {"Extra": {"size": 4}}})",
     "variables.Extra.guid"},
    {"missing variable file", R"({"variables": {"Setup": {"file": "missing.bin"}}})",
     "variables.Setup.file: cannot read file"},
    {"two variable sources", R"({"variables": {"Setup": {"file": "a.bin", "bytes": "00"}}})",
     "give only one of"},
    {"missing flash image", R"({"flash": {"images": [{"file": "none.fd", "base": "0xFF000000"}]}})",
     "flash.images[0].file: cannot read file"},
    {"flash image without a name", R"({"flash": {"images": [{"base": "0xFF000000"}]}})",
     "flash.images[0].file"},
    {"flash images not a list", R"({"flash": {"images": {"file": "x"}}})",
     "flash.images: expected a list"},
    {"unknown flash image key", R"({"flash": {"images": [{"file": "zeros.bin", "size": 1}]}})",
     "flash.images[0].size: unknown key"},
    {"flash image with no volume", R"({"flash": {"images": [{"file": "zeros.bin"}]}})",
     "holds no firmware volume"},
    {"scenario not an object", R"([1, 2])", "a scenario is a JSON object"},
    {"invalid JSON", R"({"boot_mode": )", "is not valid JSON"},
    // Accepted before only by luck or in silence.
    {"key given twice", R"({"pch": {"lpc_device_id": "bad", "lpc_device_id": "0xA145"}})",
     "pch.lpc_device_id: given twice in one object"},
    {"number with a leading space", R"({"pch": {"acpi_base": " 5"}})",
     "pch.acpi_base: expected a number"},
    {"number with a plus sign", R"({"pch": {"acpi_base": "+5"}})",
     "pch.acpi_base: expected a number"},
    {"number with trailing space", R"({"pch": {"acpi_base": "0x10 "}})",
     "pch.acpi_base: expected a number"},
    {"hex prefix alone", R"({"pch": {"acpi_base": "0x"}})", "pch.acpi_base: expected a number"},
    {"module volume at 0", R"({"module_volume": {"base": 0}})",
     "module_volume.base: 0 cannot be a volume handle"},
    {"module volume past 4 GB", R"({"module_volume": {"base": "0xFFFFF000"}})",
     "module_volume.base: 0xFFFFF000 + "},
    {"NUL in a key", R"({"pch": {"acpi\u0000base": 1}})",
     "pch: key \"acpi\\u0000base\" holds a NUL, control or non-ASCII character"},
    {"non-ASCII variable name", R"({"variables": {"Set\u00e9up": {"size": 1}}})",
     "variables: key \"Set\\u00e9up\" holds a NUL"},
    {"NUL in a file name", R"({"variables": {"Setup": {"file": "a\u0000b"}}})",
     "variables.Setup.file: the file name \"a\\u0000b\" holds a NUL"},
    {"newline in a file name", R"({"flash": {"images": [{"file": "a\nb"}]}})",
     "flash.images[0].file: the file name"},
    {"number no JSON value holds", R"({"pch": {"acpi_base": 1e400}})",
     "bad.json\" is not valid JSON: [json.exception.out_of_range.406] number overflow"},
    {"hex bytes not hex", R"({"variables": {"SinitSvnSetup": {"bytes": "0g"}}})",
     "variables.SinitSvnSetup.bytes: \"0g\" at 0 is not two hex digits"},
    // Settings under which a busy wait could never end.
    {"I/O free, no poll stride", R"({"timing": {"io_ns": 0, "poll_warmup": 0}})",
     "timing.io_ns: 0 stops the virtual clock in a PM-timer delay"},
    {"I/O free, stride 0", R"({"timing": {"io_ns": 0, "poll_stride_ns": 0}})",
     "timing.io_ns: 0 stops the virtual clock"},
    {"MMIO and TSC free", R"({"timing": {"mmio_ns": 0, "msr_ns": 0}})",
     "timing.mmio_ns: 0 with msr_ns 0 stops the virtual clock"},
    {"time limit 0", R"({"timing": {"time_limit_s": 0}})", "timing.time_limit_s: must not be 0"},
    // An empty string given is an error, not "none".
    {"empty variable file", R"({"variables": {"Setup": {"file": ""}}})",
     "variables.Setup.file: an empty file name"},
    {"empty efivarfs file", R"({"variables": {"Setup": {"efivarfs": ""}}})",
     "variables.Setup.efivarfs: an empty file name"},
    {"empty bytes", R"({"variables": {"Setup": {"bytes": ""}}})", "variables.Setup.bytes: empty"},
    {"empty flash image file", R"({"flash": {"images": [{"file": ""}]}})",
     "flash.images[0].file: an image needs the name of its file"},
};

// Runs each row as a scenario file of its own and checks three things: exit status 2, the expected
// message, and that the error is the first thing printed. The label is put in each failure text
// because all rows share one loop.
TEST_F(PeisimCli, BadScenariosNameTheKeyAndExitWithStatus2) {
  // A readable file of 4096 zero bytes. It must exist so that the rows naming it get past opening
  // the file and fail on its contents or on the key beside it.
  Write("zeros.bin", std::string(4096, '\0'));
  for (const BadScenario& c : kBadScenarios) {
    const std::string path = Write("bad.json", c.scenario);
    const Result r = Peisim("boot " + path);
    EXPECT_EQ(r.status, 2) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << ": got " << r.output;
    // rfind with a start position of 0 can match only at the beginning, so this is a test for a
    // prefix. Nothing, such as part of a report, may come before the error.
    EXPECT_EQ(r.output.rfind("peisim: ", 0), 0u) << c.what << ": " << r.output;
  }
}

// Scenario text nests at most 64 levels: deeper text is refused before any value is built, in
// a scenario file, a --with value and a saved report alike (it used to overflow the stack).
TEST_F(PeisimCli, NestingDeeperThan64LevelsIsRefused) {
  // Builds brackets around nothing: "[", "]" and 3 levels give "[[[]]]". The innermost pair counts
  // as a level, so the level count equals the number of opening brackets.
  const auto nested = [](const std::string& open, const std::string& close, int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::string kMessage = "nesting deeper than 64 levels";
  std::string deep;
  // Objects rather than lists, so that each level has a key and the error has a key path to show.
  // The 20000 levels lie far above the limit of 64, deep enough to exhaust a stack if each level
  // cost a recursive call.
  for (int i = 0; i < 20000; ++i) deep += "{\"a\": ";
  deep += "1" + std::string(20000, '}');
  Result r = Peisim("boot " + Write("deep.json", deep));
  // Failure texts are cut to 300 characters, since a message that echoed the input could be tens
  // of thousands long.
  EXPECT_EQ(r.status, 2) << r.output.substr(0, 300);
  EXPECT_NE(r.output.find("deep.json\": a.a.a"), std::string::npos) << r.output.substr(0, 300);
  EXPECT_NE(r.output.find(kMessage), std::string::npos) << r.output.substr(0, 300);
  // The first newline has to be the last character, which holds only if the output is exactly one
  // line.
  EXPECT_EQ(r.output.find('\n'), r.output.size() - 1);  // one line
  // The single quotes keep the shell from treating the brackets as a file pattern. The 40000
  // bracket characters stay below the 128 KiB Linux allows for a single argument, which matters
  // because the whole command reaches the shell as one argument.
  r = Peisim("boot --with 'description=" + nested("[", "]", 20000) + "'");
  EXPECT_EQ(r.status, 2) << r.output.substr(0, 300);
  EXPECT_NE(r.output.find(kMessage), std::string::npos) << r.output.substr(0, 300);
  // The key path counts: 2 levels of path and 62 of value are 64, one more is too many.
  r = Peisim("boot --with 'peers.x=" + nested("[", "]", 62) + "'");
  // At exactly 64 levels the depth check lets the value through, and the run fails later because
  // the key is unknown. Getting that other message shows the limit is not one level too strict.
  EXPECT_NE(r.output.find("peers.x: unknown key"), std::string::npos) << r.output.substr(0, 300);
  // Two levels of key path and 63 of value make 65, so the depth message has to come before the
  // unknown key is noticed.
  r = Peisim("boot --with 'peers.x=" + nested("[", "]", 63) + "'");
  EXPECT_NE(r.output.find(kMessage), std::string::npos) << r.output.substr(0, 300);
  const std::string report =
      Write("deep-report.json", "{\"schema_version\": 1, \"x\": " + nested("[", "]", 20000) + "}");
  // The file carries a schema version so that it looks like a saved report. The depth limit has to
  // hold while the text is being parsed, before diff can tell what kind of input it has.
  r = Peisim("diff " + report + " " + report);
  EXPECT_EQ(r.status, 2) << r.output.substr(0, 300);
  EXPECT_NE(r.output.find(kMessage), std::string::npos) << r.output.substr(0, 300);
}

// Files are read only when they are regular files within their limit, checked before reading;
// every error names the key and the file.
TEST_F(PeisimCli, FilesAreBoundedAndNamedInEveryError) {
  fs::create_directories(dir_ / "adir");
  const std::string fifo = (dir_ / "fifo").string();
  // No process ever writes to this pipe. A program that opened it for reading in the usual way
  // would block until the time limit, and the status would be 124 instead of 2.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = (dir_ / "sparse.bin").string();
  // Write first creates an empty file, because truncate64 only resizes a file that exists. The
  // size, 3221225472 bytes, exceeds what a signed 32-bit offset can hold, hence the 64-bit call.
  ASSERT_EQ(truncate64(Write("sparse.bin", "").c_str(), 3ll << 30), 0);  // 3 GiB, no blocks
  // The scenario keys that name a file, each with a template. Crossing them with the four kinds of
  // file below gives 12 runs, so every key is held to the same rules.
  const struct {
    const char* key;
    const char* json;  // the scenario, with FILE for the file name
  } kKeys[] = {
      {"variables.Setup.file", R"({"variables": {"Setup": {"file": "FILE"}}})"},
      {"variables.Setup.efivarfs", R"({"variables": {"Setup": {"efivarfs": "FILE"}}})"},
      {"flash.images[0].file", R"({"flash": {"images": [{"file": "FILE"}]}})"},
  };
  // Paths paired with the message expected. For files in the test directory the message begins at
  // the last part of the path, because the directory's name changes from run to run.
  const std::pair<std::string, std::string> kFiles[] = {
      {"/dev/zero", "\"/dev/zero\" is a character device, not a regular file"},
      {(dir_ / "adir").string(), "adir\" is a directory, not a regular file"},
      {fifo, "fifo\" is a pipe, not a regular file"},
      {sparse, "sparse.bin\" is larger than "},
  };
  for (const auto& k : kKeys) {
    for (const auto& [file, message] : kFiles) {
      std::string json = k.json;
      // The search is case-sensitive, so it skips the lower-case "file" key and finds the
      // placeholder. The 4 is the length of "FILE".
      json.replace(json.find("FILE"), 4, file);
      const Result r = Peisim("boot --quiet " + Write("s.json", json));
      EXPECT_EQ(r.status, 2) << k.key << " " << file << ": " << r.output;
      // Requires the key directly after the program name, as in "peisim: variables.Setup.file: ",
      // so the reader learns which setting is at fault before reading about the file.
      EXPECT_EQ(r.output.rfind(std::string("peisim: ") + k.key + ": ", 0), 0u)
          << k.key << " " << file << ": " << r.output;
      EXPECT_NE(r.output.find(message), std::string::npos) << k.key << ": " << r.output;
    }
  }
  // The scenario file itself, and a saved report for diff.
  for (const auto& [file, message] : kFiles) {
    // Here the file is the scenario itself and no key leads to it, so only the status and the
    // description of the file are checked.
    Result r = Peisim("boot " + file);
    EXPECT_EQ(r.status, 2) << file << ": " << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << file << ": " << r.output;
    r = Peisim("diff default " + file);
    EXPECT_NE(r.output.find(message), std::string::npos) << file << ": " << r.output;
  }
  // Hex bytes are bounded as a file is: 1 MiB of data.
  const std::string big = std::string((1 << 20) * 2 + 2, 'a');
  // The string has 2097154 hex digits, which is 1048577 bytes, one more than 1 MiB. Every digit is
  // a valid "a" and their number is even, so the length is the only thing left to refuse.
  const Result r =
      Peisim("boot --quiet " +
             Write("hex.json", R"({"variables": {"SinitSvnSetup": {"bytes": ")" + big + "\"}}}"));
  EXPECT_EQ(r.status, 2) << r.output.substr(0, 300);
  EXPECT_NE(r.output.find("variables.SinitSvnSetup.bytes: more than 1 MiB"), std::string::npos)
      << r.output.substr(0, 300);
}

// What a library would have said in its own words (out_of_range.406, type_error.305 and .316,
// basic_filebuf::underflow) is one line that names the key or the file.
TEST_F(PeisimCli, LibraryErrorsBecomeLinesThatNameTheKeyOrFile) {
  // The variable is a plain number, so the --set in the first case has no object in which to put
  // its edit. The error must describe the scenario's value, not the failed insertion.
  const std::string setup5 = Write("setup5.json", R"({"variables": {"Setup": 5}})");
  // The doubled backslashes leave \377 and \001 for the shell's printf, which turns them into the
  // raw bytes 0xFF and 0x01. 0xFF can never occur in UTF-8, so any code that prints or serialises
  // such text has to cope with it. In the third case the bad byte is in the description, yet the
  // error must be about the other key.
  const struct {
    std::string args;
    std::string message;
  } kCases[] = {
      {"boot " + setup5 + " --set Setup:0x1=1", "variables.Setup: expected an object, got 5"},
      {"boot --with \"$(printf 'pch.acpi_base=\\377')\"", "pch.acpi_base: expected a number"},
      {"boot --with \"$(printf 'description=\\377')\" --with pch.acpi_base=x",
       "pch.acpi_base: expected a number"},
      {"boot --set \"$(printf 'Set\\377up:0x1=1')\"",
       "the variable name holds a NUL, control or non-ASCII"},
      {"boot --with \"$(printf 'pch.\\001=1')\"", "holds a NUL, control or non-ASCII character"},
      {"boot " + (dir_ / "sub").string(), "sub\" is a directory, not a regular file"},
  };
  for (const auto& c : kCases) {
    const Result r = Peisim(c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << ": " << r.output;
    // The expected message alone would not be enough, since a line could contain it and still
    // quote the library. These two checks rule out the JSON library's and the file stream's own
    // wording.
    EXPECT_EQ(r.output.find("json.exception"), std::string::npos) << c.args << ": " << r.output;
    EXPECT_EQ(r.output.find("basic_filebuf"), std::string::npos) << c.args << ": " << r.output;
  }
}

// A number string is decimal unless it starts with 0x: a leading 0 is not octal.
TEST_F(PeisimCli, LeadingZeroIsDecimal) {
  // The inner double quotes survive the shell, so the value is the JSON string "010". Read as
  // decimal it is ten, shown as 0x0A; read as octal it would be 0x08.
  EXPECT_EQ(BootJson("--with boot_mode='\"010\"'")["boot_mode"], "0x0A");
  // The same rule for the value of --set, which is parsed from the command line rather than from
  // JSON. The byte at 0x358 is what the report shows as policy_mode.
  EXPECT_EQ(BootJson("--set Setup:0x358=010")["policy_mode"], 10);
}

// Volumes whose every file is corrupt are an error, not a load that shows no file.
TEST_F(PeisimCli, ImageWithOnlyCorruptFilesIsRefused) {
  // Builds a volume with a single file, so that damaging one header leaves the volume with no
  // valid file at all.
  sim::FfsFileLayout file;
  file.name = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  file.raw_data = {1, 2, 3, 4};
  sim::FvLayout layout;
  layout.files = {file};
  std::vector<uint8_t> fv = sim::BuildFirmwareVolume(layout);
  const std::string good = Write("good.fv", std::string(fv.begin(), fv.end()));
  // The undamaged volume must boot first. This shows that the later refusal comes from the changed
  // byte and not from the way the volume was built.
  Result r =
      Peisim("boot --quiet " + Write("g.json", R"({"flash": {"images": [{"file": "good.fv"}]}})"));
  EXPECT_EQ(r.status, 0) << r.output;
  // The volume header takes 0x48 bytes and the first file starts right after it. The file's header
  // opens with a 16-byte GUID, so the checksum is at offset 0x58 of the image. XOR with 0xFF flips
  // every bit and so changes the byte whatever its value.
  fv[0x48 + 0x10] ^= 0xFF;  // the only file's header checksum
  Write("corrupt.fv", std::string(fv.begin(), fv.end()));
  r = Peisim("boot --quiet " +
             Write("c.json", R"({"flash": {"images": [{"file": "corrupt.fv"}]}})"));
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("flash.images[0].file: \""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("holds firmware volumes but no valid file"), std::string::npos)
      << r.output;
}

// The watchdog stops a boot whose virtual time passes its limit, and names the loop.
TEST_F(PeisimCli, WatchdogStopsALoopPastTheTimeLimit) {
  // The limit of one second overrides the one in force for this board. BootJson expects status 0,
  // so a boot cut off by the watchdog still counts as a successful run and delivers its report.
  const Json report = BootJson(std::string(PEISIM_SOURCE_DIR) +
                               "/bench/worst-case-mailbox.json --with timing.time_limit_s=1");
  // This has to be a fatal check. The report is const, and indexing a const JSON object with a key
  // it lacks is undefined behaviour.
  ASSERT_TRUE(report.contains("stopped")) << report.dump().substr(0, 300);
  const Json& stopped = report["stopped"];
  EXPECT_EQ(stopped["reason"], "time-limit");
  EXPECT_EQ(stopped["kind"], "io");
  EXPECT_EQ(stopped["address"], "0x1808");
  EXPECT_EQ(stopped["device"], "acpi-pm-timer");
  EXPECT_NE(stopped["message"].get<std::string>().find("I/O port 0x1808 (acpi-pm-timer"),
            std::string::npos);
  // The limit is 1 s, or 1e6 microseconds. The stop cannot come before it, and may come late by
  // less than 0.2 s because virtual time advances in steps.
  EXPECT_GE(stopped["time_us"].get<double>(), 1e6);
  EXPECT_LT(stopped["time_us"].get<double>(), 1.2e6);
  // The stop fell inside an EC wait (its controller is never ready): cut there, the wait did not
  // run to its limit, so the watchdog is the only error.
  for (const Json& f : report["findings"]) EXPECT_NE(f["kind"], "timeout") << f.dump();
}

// The longest legitimate boot of the benchmark ends within the default time limit.
TEST_F(PeisimCli, TheLongestBenchBoardEndsWithinTheDefaultTimeLimit) {
  // The same board as in the test above, without the shortened limit. The "stopped" entry must be
  // absent altogether when a boot reaches its end.
  EXPECT_FALSE(BootJson(std::string(PEISIM_SOURCE_DIR) + "/bench/worst-case-mailbox.json")
                   .contains("stopped"));
}

// An emulated boot's edits are checked against emulated boots without them: the same findings
// as a native boot's, not the differences between the engines.
TEST_F(PeisimCli, EditFindingsOfAnEmulatedBootAreTheNativeOnes) {
  const std::string scenario = std::string(PEISIM_SOURCE_DIR) + "/scenarios/setup-edits.json";
  // Picks the findings whose kind begins with "edit_" and joins kind and message into one string,
  // in report order. Other findings are left out because they may rightly differ between the two
  // engines.
  const auto edits = [](const Json& report) {
    std::vector<std::string> out;
    for (const Json& f : report["findings"]) {
      const std::string kind = f.value("kind", "");
      if (kind.rfind("edit_", 0) == 0) out.push_back(kind + ": " + f.value("message", ""));
    }
    return out;
  };
  const std::vector<std::string> native = edits(BootJson(scenario));
  // Guards the comparison that follows: without a fixed count, two empty lists would be equal and
  // the test would pass with nothing checked.
  EXPECT_EQ(native.size(), 6u);
  EXPECT_EQ(edits(BootJson(scenario + " --engine emulated")), native);
}

TEST_F(PeisimCli, MissingFilesAreNamed) {
  Result r = Peisim("boot " + (dir_ / "nothere.json").string());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("cannot read file \"" + (dir_ / "nothere.json").string() + "\""),
            std::string::npos)
      << r.output;
  // An efivarfs file holds 4 attribute bytes before the data.
  Write("short.var", "ab");
  // The file holds two bytes, "ab", so it ends inside the attribute field. The scenario names it
  // without a directory, and it is found beside the scenario.
  r = Peisim("boot " + Write("s.json", R"({"variables": {"Setup": {"efivarfs": "short.var"}}})"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("shorter than its 4 attribute bytes"), std::string::npos) << r.output;
  // The directories above the trace file do not exist, so it cannot be created. Status 2 is
  // required although nothing is wrong with the scenario.
  r = Peisim("boot --trace " + (dir_ / "no" / "such" / "dir.json").string());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("cannot write trace file"), std::string::npos) << r.output;
}

TEST_F(PeisimCli, BadCommandLinesExitWithStatus2) {
  // The arguments are shell text, so '' arrives as an empty argument, which is different from a
  // missing one. Values sit just over the limit of their width: 256 for the default of one byte,
  // 0x10000 for two bytes. "Setpu" is well-formed but names no variable, so its error can come
  // only from the board.
  const std::pair<const char*, const char*> cases[] = {
      {"", "no command given"},
      {"start", "unknown command \"start\""},
      {"boot --frobnicate", "unknown option --frobnicate"},
      {"boot --set Setup", "expected NAME:OFFSET=VALUE[:WIDTH]"},
      {"boot --set Setup:0x358=2:3", "WIDTH must be 1, 2 or 4"},
      {"boot --set Setup:0x358=256", "is out of range"},
      {"boot --set Setup:0x358=0x10000:2", "is out of range"},
      {"boot --set Setup:zz=1", "(offset)"},
      {"boot --set Setpu:0x10=1", "the board has no variable Setpu"},
      {"boot --boot-mode s5", "--boot-mode s5: expected normal, s3, s4"},
      {"boot --trace-format svg", "--trace-format must be chrome or text"},
      {"boot --only nothing", "--only nothing: the report has no section nothing"},
      {"boot --only records.Nothing", "--only records.Nothing: records has no entry Nothing"},
      {"boot --fail-on sometimes", "--fail-on must be findings, timeouts or never"},
      {"boot --json=1", "--json takes no value"},
      {"boot --boot-mode s3 --boot-mode s4", "--boot-mode given twice"},
      {"boot --boot-mode ''", "--boot-mode \"\": expected normal, s3, s4"},
      {"diff default default --b-boot-mode ''", "--b-boot-mode \"\": expected normal, s3, s4"},
      {"diff default default --a-boot-mode s5", "--a-boot-mode s5: expected normal, s3, s4"},
      {"list-keys extra", "list-keys takes no arguments"},
      {"help nothing", "unknown command \"nothing\""},
      {"completion zsh", "completion needs the shell: peisim completion bash"},
      {"boot --json --set", "--set needs a value"},
      {"diff onlyone.json", "diff needs two inputs, A and B"},
      {"diff default default --frob", "unknown option --frob"},
      {"boot --trace-format text", "--trace-format needs --trace FILE"},
  };
  for (const auto& [args, message] : cases) {
    const Result r = Peisim(args);
    EXPECT_EQ(r.status, 2) << args << ": " << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << args << ": got " << r.output;
    // One error line and a pointer to the help, not the whole usage.
    EXPECT_NE(r.output.find("Try 'peisim "), std::string::npos) << args << ": " << r.output;
    // The full usage text would push the error line out of sight, so it must not appear after a
    // mistake.
    EXPECT_EQ(r.output.find("usage:"), std::string::npos) << args << ": " << r.output;
  }
}

TEST_F(PeisimCli, EveryCommandHasHelpAndTheToolAVersion) {
  // For every command the two ways to ask for help, "boot --help" and "help boot", must give the
  // same text, and that text must start with the usage line.
  for (const char* command :
       {"boot", "diff", "default-scenario", "list-keys", "completion", "man"}) {
    const Result r = Peisim(std::string(command) + " --help");
    EXPECT_EQ(r.status, 0) << command << ": " << r.output;
    EXPECT_EQ(r.output.rfind(std::string("usage: peisim ") + command, 0), 0u) << r.output;
    EXPECT_EQ(Peisim(std::string("help ") + command).output, r.output) << command;
  }
  const Result boot = Peisim("boot --help");
  // A sample of what the help for boot has to explain: option names with their arguments, the kind
  // of finding called timeout, and the meaning of exit status 1.
  for (const char* expected : {"--fail-on WHAT", "--only SECTION[,SECTION...]", "timeout",
                               "exit status:", "  1  boot: --fail-on found"}) {
    EXPECT_NE(boot.output.find(expected), std::string::npos) << expected << " in " << boot.output;
  }
  Result r = Peisim("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("peisim ", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("(report schema 1)"), std::string::npos) << r.output;
  r = Peisim("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("diff A B"), std::string::npos) << r.output;
}

TEST_F(PeisimCli, FailOnFindingsOrTimeoutsSetsTheExitStatus) {
  const std::string scenarios = std::string(PEISIM_SOURCE_DIR) + "/scenarios/";
  // Pairs of runs show that the option, not the scenario, sets the status: the board that never
  // answers gives 1 under findings or timeouts, but 0 under never or with no option. The pch-lp
  // board gives 1 for findings and 0 for timeouts, so the two settings are told apart.
  const struct {
    std::string args;
    int status;
  } cases[] = {
      {"--fail-on findings", 0},  // the default board has only informational findings
      {"--fail-on timeouts", 0},
      {scenarios + "tbt-never-answers.json --fail-on findings", 1},
      {scenarios + "tbt-never-answers.json --fail-on timeouts", 1},
      {scenarios + "tbt-never-answers.json --fail-on never", 0},
      {scenarios + "tbt-never-answers.json", 0},
      {scenarios + "pch-lp.json --fail-on timeouts", 0},  // a controller not answering: no wait
      {scenarios + "pch-lp.json --fail-on findings", 1},
      {scenarios + "setup-edits.json --fail-on findings", 1},  // edits that did not take effect
  };
  for (const auto& c : cases) {
    const Result r = Peisim("boot --quiet " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.output;
  }
  const Json report = BootJson(scenarios + "tbt-never-answers.json --only findings");
  // Checked fatally because the lines below index the first element, which needs "findings" to be
  // present and to be a list.
  ASSERT_TRUE(report["findings"].is_array());
  EXPECT_EQ(report["findings"][0]["kind"], "timeout");
  EXPECT_EQ(report["findings"][0]["message"],
            "mailbox command 0x32 ran to its limit: never done after 10 polls (1.000 s)");
}

TEST_F(PeisimCli, StandardInputIsAScenarioOrADiffSide) {
  const std::string pch_lp = std::string(PEISIM_SOURCE_DIR) + "/scenarios/pch-lp.json";
  // The shell opens the scenario as standard input, and "-" makes the program read it from there.
  // The status is asserted before parsing, since this parse throws on output that is not JSON.
  Result r = Peisim("boot - --json --only post_codes < " + pch_lp);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Json::parse(r.output)["post_codes"][1]["code"], "0x5F");
  // One side comes from standard input and the other from the file itself. Equal reports show that
  // the way a scenario is read does not affect its boot.
  r = Peisim("diff - " + pch_lp + " < " + pch_lp);
  EXPECT_EQ(r.status, 0) << r.output;
  // The first "-" would use up the stream and leave nothing for the second, so the command is
  // refused rather than comparing a board with an empty input.
  r = Peisim("diff - - < " + pch_lp);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("standard input (-) can be read only once"), std::string::npos);
}

TEST_F(PeisimCli, OutputThatCannotBeWrittenIsAnError) {
  for (const char* args : {"boot", "boot --json", "diff default default", "list-keys", "man"}) {
    // Shell is called directly because the order of redirections matters. Here standard error is
    // first sent to the pipe and only then is standard output moved to /dev/full. With Peisim's
    // 2>&1 at the end, the error text would go to /dev/full too and be lost.
    const Result r =
        Shell(std::string(PEISIM_BINARY_DIR) + "/peisim " + args + " 2>&1 > /dev/full");
    // Every write to /dev/full fails as if the disk were full. With buffered output the failure
    // may appear only at the final flush, so the program has to check that as well to return 2.
    EXPECT_EQ(r.status, 2) << args << ": " << r.output;
    EXPECT_NE(r.output.find("cannot write standard output"), std::string::npos) << r.output;
  }
  // The same failure on the trace file, which is written apart from standard output. --quiet
  // leaves the trace as the thing that can fail.
  const Result r = Peisim("boot --quiet --trace /dev/full");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("cannot write trace file \"/dev/full\""), std::string::npos) << r.output;
}

TEST_F(PeisimCli, TextHeadersNameWhatOnlyTakes) {
  const Result r = Peisim("boot");
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.output);
  int headers = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("== ", 0) != 0) continue;
    // Takes the name between "== " and the colon. For "== hobs: the HOB list" the colon is at 7,
    // and 7 - 3 gives the four characters "hobs". Without a colon the count becomes huge and
    // substr stops at the end of the line.
    const std::string name = line.substr(3, line.find(':') - 3);
    if (name == "boot") continue;  // the boot block lists its keys after the colon
    ++headers;
    // Feeds each header name back into --only, so a section that is renamed in the text but not in
    // the option's list, or the reverse, is caught.
    const Result only = Peisim("boot --only " + name);
    EXPECT_EQ(only.status, 0) << name << ": " << only.output;
    EXPECT_NE(only.output.find("== " + name), std::string::npos) << name << ": " << only.output;
  }
  // Without a minimum, a change to the header style would leave the loop with no matches and the
  // test would still pass.
  EXPECT_GE(headers, 10);
  EXPECT_EQ(r.output.rfind("== findings: ", 0), 0u) << r.output.substr(0, 200);
  // Names may go down one level into records, and entries from the same section add up: both
  // records are kept and the others are dropped.
  const Json one = BootJson("--only records.CpuConfig,records.TbtInfoHob,policy_mode");
  EXPECT_EQ(one["records"].size(), 2u);
  EXPECT_TRUE(one["records"].contains("TbtInfoHob"));
  EXPECT_EQ(one["policy_mode"], 2);
}

TEST_F(PeisimCli, ManPageAndBashCompletionComeFromTheCommandTable) {
  Result r = Peisim("man");
  ASSERT_EQ(r.status, 0);
  // The strings are man page source, in which a hyphen of an option is written as a backslash and
  // a hyphen; the doubled backslashes are the C++ spelling of that.
  for (const char* expected :
       {".TH PEISIM 1", ".SS peisim boot [SCENARIO] [options]", ".SS peisim diff A B [options]",
        ".B \\-\\-fail\\-on", ".SH EXIT STATUS", ".B edit_overwritten"}) {
    EXPECT_NE(r.output.find(expected), std::string::npos) << expected;
  }
  const std::string script = Write("peisim.bash", Peisim("completion bash").output);
  // bash -n parses the script without running it, so a syntax error is reported here and not as a
  // puzzling empty completion below.
  EXPECT_EQ(system(("bash -n " + script).c_str()), 0);
  // What the completion offers after a few command lines.
  auto complete = [&](const std::string& words) {
    // Stands in for an interactive shell: it loads the completion, sets the words typed so far,
    // points COMP_CWORD at the last of them and prints one offer per line. For "peisim di" there
    // are 2 words and the index is 1. The words are shell text, so a final "" stands for a cursor
    // after a space.
    const std::string program = Write("complete.sh", "source " + script + "\nCOMP_WORDS=(" + words +
                                                         ")\nCOMP_CWORD=$((${#COMP_WORDS[@]}-1))\n"
                                                         "_peisim\nprintf '%s\\n' "
                                                         "\"${COMPREPLY[@]}\"\n");
    return Shell("bash " + program + " 2>&1").output;
  };
  EXPECT_EQ(complete("peisim di"), "diff\n");
  EXPECT_EQ(complete("peisim boot --boot-mode \"\""), "normal\ns3\ns4\n");
  EXPECT_EQ(complete("peisim boot --fail-on t"), "timeouts\n");
  // In a comma-separated list only the part after the last comma is completed. The offer must
  // repeat the earlier part, because bash replaces the whole word.
  EXPECT_EQ(complete("peisim boot --only findings,post"), "findings,post_codes\n");
  EXPECT_NE(complete("peisim boot --only records.Cpu").find("records.CpuConfig\n"),
            std::string::npos);
  EXPECT_NE(complete("peisim diff --a-").find("--a-set\n"), std::string::npos);
  // Offers for --with end in "=", so the user can go straight on to type the value.
  EXPECT_NE(complete("peisim boot --with pch.lpc").find("pch.lpc_device_id="), std::string::npos);
}

TEST_F(PeisimCli, InstallPutsTheToolManPageAndCompletionUnderThePrefix) {
  const fs::path prefix = dir_ / "prefix";
  // Installs from the build directory, which must therefore be built already. The prefix lies
  // inside the test directory, so TearDown removes the installed files as well.
  const std::string command = "cmake --install " + std::string(PEISIM_BINARY_DIR) + " --prefix " +
                              prefix.string() + " > /dev/null 2>&1";
  ASSERT_EQ(system(command.c_str()), 0);
  EXPECT_TRUE(fs::exists(prefix / "bin" / "peisim"));
  EXPECT_TRUE(fs::exists(prefix / "share" / "man" / "man1" / "peisim.1"));
  EXPECT_TRUE(fs::exists(prefix / "share" / "bash-completion" / "completions" / "peisim"));
}

TEST_F(PeisimCli, BootPrintsTextOrJson) {
  Result r = Peisim("boot");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("entry status:       0x00000000 EFI_SUCCESS"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("== records"), std::string::npos);

  const Json report = BootJson("");
  ASSERT_TRUE(report.is_object());
  // Collects the keys in the order the report prints them. The expected order is not alphabetical,
  // so this works only while the JSON type keeps the order of insertion.
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> first = {
      "schema_version", "findings",  "entry_status", "end_of_pei_status", "policy_mode",
      "boot_mode",      "ppis",      "hobs",         "records",           "post_codes",
      "cache",          "io_writes", "mmio_writes",  "msr_writes",        "time_us",
      "time_breakdown", "services",  "guest_errors", "unclaimed_accesses"};
  // Fatal, because the next check steps first.size() keys forward and would run past the end of a
  // shorter list. A longer list is accepted: new keys may follow the known ones.
  ASSERT_GE(keys.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + first.size()), first);
  EXPECT_EQ(report["policy_mode"], 2);

  r = Peisim("boot --quiet");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");

  const Json only = BootJson("--only policy_mode,boot_mode");
  // Comparing the whole object shows that nothing else is left in it. The schema version stays
  // although it was not asked for, which is what lets a saved selection be used by diff.
  EXPECT_EQ(only, Json({{"schema_version", 1}, {"policy_mode", 2}, {"boot_mode", "normal"}}));
  r = Peisim("boot --only records,hobs");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("== hobs: the HOB list"), std::string::npos) << r.output;
}

TEST_F(PeisimCli, SetEditsLittleEndianFieldsOfTheImage) {
  // Byte 0x358 of Setup is the one reported as policy_mode. The tests below use it as their probe,
  // since a change to it is easy to see in the report.
  EXPECT_EQ(BootJson("--set Setup:0x358=1")["policy_mode"], 1);
  // A 4-byte field at 0x356: byte 0x358 is its third byte.
  EXPECT_EQ(BootJson("--set Setup:0x356=0x00010000:4")["policy_mode"], 1);
  // Stored in little-endian order, 0x0100 puts 00 at 0x357 and 01 at 0x358. In big-endian order
  // the 01 would land at 0x357 and policy_mode would be 0.
  EXPECT_EQ(BootJson("--set Setup:0x357=0x0100:2")["policy_mode"], 1);
  // A --set stands over the scenario's own edit of the same offset, however it is spelled.
  const std::string path =
      Write("mode0.json", R"({"variables": {"Setup": {"edits": {"856": 0}}}})");
  // 856 is 0x358 in decimal. This first boot shows that the scenario's edit works, so that the
  // next line really tests which of two edits prevails.
  EXPECT_EQ(BootJson(path)["policy_mode"], 0);
  EXPECT_EQ(BootJson(path + " --set Setup:0x358=2")["policy_mode"], 2);
  // Repeatable; the last edit of an offset wins.
  EXPECT_EQ(BootJson("--set Setup:0x358=0 --set Setup:0x358=1")["policy_mode"], 1);
  // An edit given as null is not given: the board's own edit (PolicyMode 2) stands.
  EXPECT_EQ(
      BootJson(Write("null.json",
                     R"({"variables": {"Setup": {"edits": {"0x358": null}}}})"))["policy_mode"],
      2);
  const Result r = Peisim("boot " + Write("absent.json", R"({"variables": {"Setup": null}})") +
                          " --set Setup:0x358=1");
  // A null variable does not exist on the board, so there is no image to edit. The run has to
  // fail, because ignoring --set would hide the user's request.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("makes Setup absent"), std::string::npos) << r.output;
}

TEST_F(PeisimCli, WithSetsAnyScenarioKey) {
  // The value s3 is not valid JSON and is taken as a plain string, which spares the user a second
  // layer of quotes. In the next line false is valid JSON and has to arrive as a boolean.
  EXPECT_EQ(BootJson("--with boot_mode=s3")["boot_mode"], "s3");
  EXPECT_EQ(BootJson("--with foundation.variable_ppi=false")["policy_mode"], 0);
  EXPECT_EQ(BootJson("--with 'variables.Setup.edits.0x358=1'")["policy_mode"], 1);
  // A key set on the command line passes through the same checks as one in a file, down to the
  // wording of the error.
  const Result r = Peisim("boot --with pch.lpc_devce_id=1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("pch.lpc_devce_id: unknown key"), std::string::npos) << r.output;
  EXPECT_EQ(Peisim("boot --with boot_mode").status, 2);
}

TEST_F(PeisimCli, BootModeOverridesTheScenario) {
  const std::string path = Write("s3.json", R"({"boot_mode": "s3"})");
  // Boots without the option first, so the next line shows a real override and not a default.
  EXPECT_EQ(BootJson(path)["boot_mode"], "s3");
  EXPECT_EQ(BootJson(path + " --boot-mode s4")["boot_mode"], "s4");
  EXPECT_EQ(BootJson("--boot-mode normal")["boot_mode"], "normal");
  // 0x11 is the number of the S3 resume boot mode, so the report shows it by name. Mode 2 has no
  // name here and is shown as a two-digit hex number.
  EXPECT_EQ(BootJson("--boot-mode 0x11")["boot_mode"], "s3");
  EXPECT_EQ(BootJson("--boot-mode 2")["boot_mode"], "0x02");
}

TEST_F(PeisimCli, DefaultScenarioBootsAsTheBuiltInBoard) {
  Result r = Peisim("default-scenario");
  ASSERT_EQ(r.status, 0);
  const Json scenario = Json::parse(r.output, nullptr, false);
  ASSERT_TRUE(scenario.is_object()) << r.output;
  EXPECT_TRUE(scenario.contains("variables"));
  const std::string path = Write("default-copy.json", r.output);
  // Compares the built-in board, named by the word "default", with a boot from its printed form.
  // "no differences" means the printed scenario leaves out no setting that changes the report.
  r = Peisim("diff default " + path);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "no differences\n");
  r = Peisim("list-keys");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("pch.lpc_device_id = \"0xA145\"\n"), std::string::npos) << r.output;
}

TEST_F(PeisimCli, DiffShowsOnlyWhatDiffersAndExitsWith1) {
  // The two reports come from boots that differ in a single byte of Setup, so the expected
  // differences are known in advance.
  const std::string a = Write("a.json", Peisim("boot --json").output);
  const std::string b = Write("b.json", Peisim("boot --json --set Setup:0x358=1").output);
  Result r = Peisim("diff " + a + " " + b);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("~ policy_mode: 2 -> 1\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("schema_version"), std::string::npos) << r.output;
  r = Peisim("diff " + a + " " + a);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "no differences\n");
  // Selections saved with --only are reports too.
  const std::string only_b =
      Write("only-b.json", Peisim("boot --json --only policy_mode --set Setup:0x358=1").output);
  // One side is a full report and the other holds a single section. Limiting the comparison to
  // that section keeps the sections missing from one side from counting as differences.
  r = Peisim("diff " + a + " " + only_b + " --only policy_mode");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, "~ policy_mode: 2 -> 1\n");
  // The reports do differ, but not in the sections chosen. The exit status must follow the
  // selection, not the whole reports.
  r = Peisim("diff " + a + " " + b + " --only boot_mode,ppis");
  EXPECT_EQ(r.status, 0) << r.output;
  r = Peisim("diff " + a + " " + b + " --only policy_mode");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, "~ policy_mode: 2 -> 1\n");
  // A scenario and a saved report can be compared too.
  r = Peisim("diff " + Write("mode1.json", R"({"variables": {"Setup": {"edits": {"0x358": 1}}}})") +
             " " + b);
  // The edit comes from a scenario file on one side and from --set on the other. Status 0 shows
  // that the two routes lead to the same boot.
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(PeisimCli, DiffSidesTakeTheirOwnEditsAndJsonListsTheChanges) {
  Result r = Peisim("diff default default --b-set Setup:0x358=1 --only policy_mode");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, "~ policy_mode: 2 -> 1\n");
  // A plain --set applies to both sides, so policy_mode is 1 on each and is not listed. Only the
  // boot mode, set for side A alone, remains as a difference.
  r = Peisim(
      "diff default default --set Setup:0x358=1 --a-boot-mode s3 --only policy_mode,boot_mode");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, "~ boot_mode: \"s3\" -> \"normal\"\n");
  r = Peisim("diff default default --b-set Setup:0x358=1 --only policy_mode --json");
  EXPECT_EQ(r.status, 1) << r.output;
  // Both texts are parsed before they are compared, so layout does not matter. For a plain value
  // outside any list the two indexes are null, and identity and field are empty.
  EXPECT_EQ(Json::parse(r.output), Json::parse(R"([{"change": "changed", "path": "policy_mode",
      "a_index": null, "b_index": null, "identity": "", "field": "", "a": 2, "b": 1}])"));
  const std::string saved = Write("saved.json", Peisim("boot --json --only policy_mode").output);
  // A saved report is the result of a boot that is over, so an edit for that side has nothing to
  // act on. It must be an error, not an option silently dropped.
  r = Peisim("diff " + saved + " default --a-set Setup:0x358=1");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("is a saved report, not a scenario"), std::string::npos) << r.output;
}

TEST_F(PeisimCli, DiffComparesAPostCodeLogOrATextTraceWithABoot) {
  // The log format is loose: comment lines, codes with or without 0x, and text after a code are
  // accepted. In the output, [1|-] means entry 1 of side A with no partner in side B. A time may
  // be given in ms or us: 100.040 ms becomes 100040.0 us, which differs from the simulated
  // 100046.75 and so gives status 1.
  const struct {
    const char* log;
    int status;
    const char* output;
  } cases[] = {
      {"# the board\n0x50\n51\n", 0, "no differences\n"},
      {"0x50\n0x5F  the controller\n", 1,
       "- post_codes[1|-] 0x5F: mailbox read all-ones: the controller is not answering\n"
       "+ post_codes[-|1] 0x51: done bit seen: the command succeeded\n"},
      // With times: the same codes, a little earlier than the simulation has them.
      {"100.040 ms 0x50\n300080us 0x51\n", 1,
       "~ post_codes: 2 entries otherwise equal at other times (first: [0|0] 0x50 time_us "
       "100040.0 -> 100046.75)\n"},
  };
  for (const auto& c : cases) {
    const Result r = Peisim("diff " + Write("post.log", c.log) + " default");
    EXPECT_EQ(r.status, c.status) << c.log << r.output;
    EXPECT_NE(r.output.find("is a POST-code log: comparing post_codes only"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << c.log << r.output;
  }
  Result r = Peisim("diff " + Write("bad.log", "0x50\nstarted\n") + " default");
  // The position "bad.log:2" counts lines from 1. One unreadable line rejects the whole log, since
  // skipping it could hide a code that is missing.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("bad.log:2: \"started\" is not a POST code"), std::string::npos)
      << r.output;
  // A saved text trace holds the writes and POST codes of its boot, to the nanosecond.
  const std::string trace = (dir_ / "tbt.txt").string();
  const std::string tbt = std::string(PEISIM_SOURCE_DIR) + "/scenarios/tbt-never-answers.json";
  ASSERT_EQ(Peisim("boot " + tbt + " --quiet --trace " + trace + " --trace-format text").status, 0);
  // Compares a trace with a new boot of the same scenario, times included. Status 0 means the text
  // form loses no precision and that the boot is repeatable.
  r = Peisim("diff " + trace + " " + tbt);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("comparing post_codes, io_writes, mmio_writes, msr_writes only"),
            std::string::npos)
      << r.output;
  // The two boards reach their codes at different times, so --ignore-time is needed to reduce the
  // result to the one code that really differs.
  r = Peisim("diff " + trace + " default --ignore-time --only post_codes");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("- post_codes[1|-] 0x52: no done bit after 10 polls: the command failed\n"
                          "+ post_codes[-|1] 0x51: done bit seen: the command succeeded\n"),
            std::string::npos)
      << r.output;
}

TEST_F(PeisimCli, TraceFilesInBothFormats) {
  const std::string chrome = (dir_ / "trace.json").string();
  Result r = Peisim("boot --quiet --trace " + chrome);
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(chrome);
  const Json trace = Json::parse(in, nullptr, false);
  ASSERT_TRUE(trace.is_object());
  ASSERT_TRUE(trace["traceEvents"].is_array());
  bool phase = false;
  // Looks through all events for at least one named "entry" of type "X", which in the Chrome trace
  // format is a complete event with a duration.
  for (const Json& e : trace["traceEvents"]) phase |= e["name"] == "entry" && e["ph"] == "X";
  EXPECT_TRUE(phase);
  const std::string text = (dir_ / "trace.txt").string();
  r = Peisim("boot --quiet --trace " + text + " --trace-format text");
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream tin(text);
  // The extra parentheses keep the compiler from reading this as a function declaration. The empty
  // braces stand for the iterator at the end of the stream.
  const std::string body((std::istreambuf_iterator<char>(tin)), {});
  EXPECT_NE(body.find("phase: entry"), std::string::npos) << body;
}

// A board whose text trace is some 25 MB: every EC wait polls until it times out, so writing
// the trace takes long enough for another run or a signal to meet it half-way.
constexpr char kLongTraceBoard[] = R"({"ec": {"ibf_busy_reads": "forever"}})";

// peisim with `args`, its output thrown away; the child's id.
pid_t SpawnPeisim(const std::vector<std::string>& args) {
  // Started without a shell or timeout, so the id returned belongs to peisim itself and a signal
  // sent to it reaches the right process. Arguments are passed as they are and need no quoting.
  const std::string program = std::string(PEISIM_BINARY_DIR) + "/peisim";
  // posix_spawn wants pointers to non-const characters but does not change them, hence the casts.
  // The pointers refer to program and args, which live until the call returns.
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value. The -1 given then must not be passed to
  // waitpid or kill, where it has a special meaning; callers test for a positive id first and have
  // to wait for the child.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Returns the whole file, or an empty string if it cannot be opened. A trace that has vanished
// therefore compares as different from the old one.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Lists the names directly in the directory, without descending. Comparing two such sets reveals a
// leftover temporary file without having to know how it is named.
std::set<std::string> EntriesOf(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Runs that write the same trace path at the same time each leave either their whole trace or
// the other's, never a mix, and no temporary file behind.
TEST_F(PeisimCli, ConcurrentRunsWritingOneTraceLeaveOneWholeTrace) {
  const std::string board = Write("long.json", kLongTraceBoard);
  // The same boot, its trace written in both formats: 25 MB of text, or some 14 KB of chrome
  // events that a run writes while another is half-way through the text.
  const std::vector<std::string> text = {"boot", "--quiet", board, "--trace-format", "text"};
  const std::vector<std::string> chrome = {"boot", "--quiet", board};
  // Takes the arguments by value because it adds the trace path to them; the shared lists stay as
  // they are for the next run.
  const auto run_to = [](std::vector<std::string> args, const fs::path& trace) {
    args.insert(args.end(), {"--trace", trace.string()});
    return SpawnPeisim(args);
  };
  // Waits for the child and accepts only a normal exit with status 0. The test for a positive id
  // comes first, since waitpid with -1 would collect any other child.
  const auto succeeded = [](pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  };
  // Each format is first written by a run on its own. These files are the references against which
  // the contested file is compared.
  ASSERT_TRUE(succeeded(run_to(text, dir_ / "alone.txt")));
  ASSERT_TRUE(succeeded(run_to(chrome, dir_ / "alone.json")));
  const std::string text_trace = ReadAll(dir_ / "alone.txt");
  const std::string chrome_trace = ReadAll(dir_ / "alone.json");
  const std::set<std::string> before = EntriesOf(dir_);

  const fs::path shared = dir_ / "shared.txt";
  // In the first round the trace does not exist yet; in the second the runs replace a finished
  // one. Both cases must end with a whole file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // All four runs are started before any is waited for, so that their writing overlaps.
    const pid_t pids[] = {run_to(text, shared), run_to(chrome, shared), run_to(text, shared),
                          run_to(chrome, shared)};
    for (const pid_t pid : pids) EXPECT_TRUE(succeeded(pid));
    const std::string left = ReadAll(shared);
    // Compared inside EXPECT_TRUE, so a failure prints only the size and not two traces of many
    // megabytes.
    EXPECT_TRUE(left == text_trace || left == chrome_trace)
        << "a torn trace of " << left.size() << " bytes";
  }
  std::set<std::string> expected = before;
  expected.insert("shared.txt");
  EXPECT_EQ(EntriesOf(dir_), expected);
}

// A run stopped by SIGTERM while it writes its trace leaves the file that was there before, and
// takes its temporary file with it.
TEST_F(PeisimCli, ARunStoppedWhileWritingItsTraceLeavesTheOldOne) {
  const std::string board = Write("long.json", kLongTraceBoard);
  const std::string old_trace = "the trace of an earlier run\n";
  const std::string trace = Write("trace.txt", old_trace);
  const std::set<std::string> before = EntriesOf(dir_);
  const pid_t pid =
      SpawnPeisim({"boot", "--quiet", board, "--trace", trace, "--trace-format", "text"});
  ASSERT_GT(pid, 0);
  // Writing has begun once the trace file changed or a new file appeared beside it.
  int status = 0;
  bool ended = false;
  // Polls for either sign of writing, so the test does not depend on how the program goes about
  // replacing the file.
  while (ReadAll(trace) == old_trace && EntriesOf(dir_) == before) {
    // Checks without blocking whether the run has already ended; otherwise a run that fails before
    // writing would keep this loop going forever. Once collected here the id is no longer valid,
    // which is why the kill below is skipped.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    usleep(500);
  }
  if (!ended) {
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  // The run must die of SIGTERM itself. An ordinary exit after cleaning up would not do, since the
  // parent could not tell that the run was stopped. A run that finished too early also fails here,
  // because then nothing was tested.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "the run ended before it could be stopped (status " << status << ")";
  EXPECT_EQ(ReadAll(trace), old_trace);
  EXPECT_EQ(EntriesOf(dir_), before);
}

TEST_F(PeisimCli, RelativeFilesAreTakenFromTheScenarioDirectory) {
  // efivarfs form: 4 attribute bytes, then the data (here a 4718-byte Setup with PolicyMode 1).
  std::string var(4 + 4718, '\0');
  // Attributes are a little-endian 32-bit number, so the first byte holds the low bits. 7 sets
  // non-volatile, boot service access and runtime access.
  var[0] = 7;
  // The data starts after the 4 attribute bytes, so offset 0x358 (856) of the variable is byte 860
  // of the file.
  var[4 + 0x358] = 1;
  Write("sub/Setup.var", var);
  // The scenario names just "Setup.var", which lies beside it in "sub" and not in the directory
  // the test runs from. The boot can find it only by starting from the scenario's own directory.
  const std::string path =
      Write("sub/s.json", R"({"variables": {"Setup": {"efivarfs": "Setup.var"}}})");
  const Result r = Peisim("boot --json " + path + " --only policy_mode");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Json::parse(r.output, nullptr, false),
            Json({{"schema_version", 1}, {"policy_mode", 1}}));
}

}  // namespace
