// Coverage of the firmware image: emulated boots mapped through module.elf's line table to an
// lcov tracefile, read back as lcov and genhtml read it.
#include "sim/report/Coverage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/engine/ModuleFirmware.h"
#include "support/Harness.h"

namespace {

namespace fs = std::filesystem;
using sim::Json;

// One SF record of a tracefile, as its lines say.
struct FileRecord {
  std::map<int, uint64_t> lines;                     // DA
  std::map<int, std::vector<std::string>> branches;  // BRDA line -> "block,branch,taken"
  std::map<std::string, uint64_t> functions;         // FNDA
  int lf = -1, lh = -1, brf = -1, brh = -1;
};
using Tracefile = std::map<std::string, FileRecord>;  // by path relative to the source tree

Tracefile Parse(const std::string& text) {
  Tracefile out;
  FileRecord* file = nullptr;
  std::istringstream in(text);
  const std::string root = std::string(PEISIM_SOURCE_DIR) + "/";
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    const std::string key = line.substr(0, colon), value = line.substr(colon + 1);
    if (key == "SF") {
      EXPECT_EQ(value.rfind(root, 0), 0u) << value;
      file = &out[value.substr(root.size())];
      continue;
    }
    if (file == nullptr) continue;
    const auto comma = value.find(',');
    if (key == "DA") file->lines[std::stoi(value)] = std::stoull(value.substr(comma + 1));
    if (key == "BRDA") file->branches[std::stoi(value)].push_back(value.substr(comma + 1));
    if (key == "FNDA") file->functions[value.substr(comma + 1)] = std::stoull(value);
    if (key == "LF") file->lf = std::stoi(value);
    if (key == "LH") file->lh = std::stoi(value);
    if (key == "BRF") file->brf = std::stoi(value);
    if (key == "BRH") file->brh = std::stoi(value);
  }
  return out;
}

// The tracefile of one emulated boot of the built-in board with `patch` over it.
std::string BootCoverage(const Json& patch = Json::object()) {
  sim::EngineCache engines;
  sim::ExecutedCode code;
  engines.set_coverage(&code);
  sim::World world(sim::MakeComponents, patch, "", "emulated", &engines);
  world.Boot();
  EXPECT_EQ(world.engine().Fault(), "");
  return sim::CoverageTracefile(sim::ModuleDebugInfo(), code, "test");
}

// The 1-based line of `text` in a source file of the tree.
int SourceLine(const std::string& file, const std::string& text) {
  std::ifstream in(std::string(PEISIM_SOURCE_DIR) + "/" + file);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.find(text) != std::string::npos) return n;
  }
  ADD_FAILURE() << text << " not in " << file;
  return 0;
}

std::string Shell(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
  return output;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Coverage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("peisim-coverage-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Peisim(const std::string& args) {
    return Shell("cd " + dir_.string() + " && " + PEISIM_BINARY_DIR + "/peisim " + args);
  }
  fs::path dir_;
};

TEST_F(Coverage, TheEntryPointsLinesRunAndTotalsMatchTheRecords) {
  const Tracefile t = Parse(BootCoverage());
  ASSERT_TRUE(t.count("module/core/ModuleEntry.cpp"));
  const FileRecord& entry = t.at("module/core/ModuleEntry.cpp");
  const int first = SourceLine("module/core/ModuleEntry.cpp", "_ModuleEntryPoint(");
  const int last = SourceLine("module/core/ModuleEntry.cpp", "return (*services)->NotifyPpi(");
  int lines_with_code = 0;
  for (int line = first; line <= last; ++line) {
    if (!entry.lines.count(line)) continue;
    ++lines_with_code;
    EXPECT_GT(entry.lines.at(line), 0u) << "ModuleEntry.cpp:" << line;
  }
  EXPECT_GE(lines_with_code, 5);
  EXPECT_EQ(entry.functions.at("_ModuleEntryPoint"), 1u);
  // A header's inline code counts in the header; nothing outside module/ and pi/ is listed.
  for (const auto& [path, file] : t) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(path.rfind("module/", 0) == 0 || path.rfind("pi/", 0) == 0);
    int hit = 0;
    for (const auto& [line, count] : file.lines) hit += count > 0;
    EXPECT_EQ(file.lf, static_cast<int>(file.lines.size()));
    EXPECT_EQ(file.lh, hit);
  }
}

// Whether a boot took the early return of the end-of-PEI cache step on S3 resume: the one
// conditional jump of that line goes one way on a normal boot and the other way on S3.
TEST_F(Coverage, ABranchGoesTheWayTheBoardSends) {
  const std::string file = "module/cache/CacheInit.cpp";
  const int line = SourceLine(file, "if (boot_mode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;");
  const auto outcomes = [&](const Json& patch) {
    const Tracefile t = Parse(BootCoverage(patch));
    EXPECT_TRUE(t.count(file));
    return t.count(file) && t.at(file).branches.count(line) ? t.at(file).branches.at(line)
                                                            : std::vector<std::string>{};
  };
  const std::vector<std::string> normal = outcomes(Json::object());
  const std::vector<std::string> s3 = outcomes({{"boot_mode", "s3"}});
  ASSERT_EQ(normal.size(), 2u);
  ASSERT_EQ(s3.size(), 2u);
  // The same jump (block) in both boots; taken and not taken once each way between the two
  // boots, never both in one.
  const std::string block = normal[0].substr(0, normal[0].find(','));
  EXPECT_EQ(s3[0].substr(0, s3[0].find(',')), block);
  const auto is = [&](const std::vector<std::string>& b, int taken, int not_taken) {
    return b[0] == block + ",0," + std::to_string(taken) &&
           b[1] == block + ",1," + std::to_string(not_taken);
  };
  EXPECT_TRUE((is(normal, 1, 0) && is(s3, 0, 1)) || (is(normal, 0, 1) && is(s3, 1, 0)))
      << normal[0] << " " << normal[1] << " / " << s3[0] << " " << s3[1];
  const Tracefile t = Parse(BootCoverage());
  const int after = SourceLine(file, "const EFI_STATUS located = LocatePpi(&PeiCachePpiGuid");
  EXPECT_GT(t.at(file).lines.at(after), 0u);
  EXPECT_EQ(Parse(BootCoverage({{"boot_mode", "s3"}})).at(file).lines.at(after), 0u);
}

// Two boots merged, by peisim coverage and by lcov's own merge: the counts add up, and a line
// either boot ran is hit.
TEST_F(Coverage, MergingTwoBootsGivesTheUnion) {
  std::ofstream(dir_ / "s3.json") << R"({"boot_mode": "s3"})";
  Peisim("boot --engine emulated --quiet --coverage normal.info");
  Peisim("boot s3.json --engine checked --quiet --coverage s3.info");
  Peisim("coverage default s3.json -o both.info");
  Shell("cd " + dir_.string() + " && lcov -q --rc lcov_branch_coverage=1 -a normal.info -a " +
        "s3.info -o lcov.info");
  const Tracefile normal = Parse(Read(dir_ / "normal.info"));
  const Tracefile s3 = Parse(Read(dir_ / "s3.info"));
  const Tracefile both = Parse(Read(dir_ / "both.info"));
  const Tracefile merged = Parse(Read(dir_ / "lcov.info"));
  ASSERT_EQ(both.size(), normal.size());
  int only_one = 0;
  for (const auto& [path, file] : both) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(merged.count(path));
    EXPECT_EQ(merged.at(path).lh, file.lh);
    EXPECT_EQ(std::max(merged.at(path).brh, 0), file.brh);  // lcov leaves out a count of 0
    EXPECT_EQ(std::max(merged.at(path).brf, 0), file.brf);
    for (const auto& [line, count] : file.lines) {
      EXPECT_EQ(merged.at(path).lines.at(line) > 0, count > 0) << "line " << line;
      const uint64_t a = normal.at(path).lines.at(line), b = s3.at(path).lines.at(line);
      EXPECT_EQ(count > 0, a > 0 || b > 0) << "line " << line;
      only_one += (a > 0) != (b > 0);
    }
  }
  EXPECT_GT(only_one, 10);  // the two boots ran different code
  const std::string summary = Shell("lcov --summary " + (dir_ / "both.info").string());
  EXPECT_NE(summary.find("lines......:"), std::string::npos) << summary;
}

TEST_F(Coverage, CoverageNeedsAnEmulatedEngine) {
  const std::string out = Shell("{ " + std::string(PEISIM_BINARY_DIR) +
                                "/peisim boot --coverage x.info; test $? -eq 2; }");
  EXPECT_NE(out.find("--coverage needs --engine emulated or checked"), std::string::npos) << out;
}

// The line table read back agrees with binutils' decoding of it: at every address a row of the
// image's code starts at, the last row there names the same file and line.
TEST_F(Coverage, LineTableIsReadAsReadelfDecodesIt) {
  const sim::ImageDebugInfo& info = sim::ModuleDebugInfo();
  std::istringstream out(Shell("readelf --debug-dump=decodedline " +
                               std::string(PEISIM_BINARY_DIR) + "/firmware/module.elf"));
  std::map<uint32_t, std::string> rows;  // address -> "file:line"
  for (std::string line; std::getline(out, line);) {
    std::istringstream words(line);
    std::string file, number, address;
    if (!(words >> file >> number >> address) || address.rfind("0x", 0) != 0 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    rows[static_cast<uint32_t>(std::stoul(address, nullptr, 16))] = file + ":" + number;
  }
  ASSERT_GT(rows.size(), 1000u);
  int compared = 0;
  for (const auto& [address, expected] : rows) {
    const sim::LineRange* range = info.RangeAt(address);
    if (address < 0x200) {  // code the link dropped: its rows say address 0
      EXPECT_EQ(range, nullptr);
      continue;
    }
    if (range == nullptr || range->begin != address) continue;  // an empty row
    ++compared;
    const std::string file = info.files[range->file];
    EXPECT_EQ(file.substr(file.rfind('/') + 1) + ":" + std::to_string(range->line), expected)
        << sim::Hex(address);
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
