// Every example scenario in scenarios/ is booted and its JSON report compared with the committed
// golden file tests/golden/<name>.json. To accept a change of output on purpose:
//   make refresh-goldens        (or PEISIM_UPDATE_GOLDENS=1 build/default/tests/peisim_tests
//   --gtest_filter='Golden*')
// then review `git diff tests/golden` before committing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "sim/base/OutputFile.h"
#include "sim/components/Components.h"
#include "sim/foundation/GuestMemory.h"
#include "sim/report/EditCheck.h"
#include "sim/report/Report.h"
#include "sim/scenario/World.h"
#include "support/Harness.h"

// Bounds of this executable's image (code, constants, data), from the linker.
extern "C" char __executable_start;
extern "C" char _end;

namespace {

namespace fs = std::filesystem;
using sim::Json;

const fs::path kSource = PEISIM_SOURCE_DIR;

bool InImage(uint64_t value) {
  const auto start = reinterpret_cast<uintptr_t>(&__executable_start);
  const auto end = reinterpret_cast<uintptr_t>(&_end);
  return value >= start && value < end;
}

// Addresses of the module's code and constant tables move whenever any code changes: they are
// shown as "<image>" (values) and "xxxxxxxx" (aligned words inside record bytes), so a golden
// file changes only when what the module produced changes, in any build of the tests.
void MaskImageAddresses(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "bytes" && it->is_string()) {
        std::string hex = it->get<std::string>();
        // Pointers the module stores sit at 4-byte offsets of its records.
        for (size_t i = 0; i + 8 <= hex.size(); i += 8) {
          uint32_t word = 0;
          bool ok = true;
          for (int b = 3; b >= 0 && ok; --b) {
            const std::string byte = hex.substr(i + 2 * b, 2);
            ok = byte.find('x') == std::string::npos;
            if (ok) word = (word << 8) | static_cast<uint32_t>(std::stoul(byte, nullptr, 16));
          }
          if (ok && InImage(word)) hex.replace(i, 8, "xxxxxxxx");
        }
        *it = hex;
      } else {
        MaskImageAddresses(*it);
      }
    }
  } else if (v.is_array()) {
    for (Json& e : v) MaskImageAddresses(e);
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.size() > 2 && s.size() <= 18 && s.rfind("0x", 0) == 0 &&
        s.find_first_not_of("0123456789ABCDEFabcdef", 2) == std::string::npos &&
        InImage(std::stoull(s, nullptr, 16))) {
      v = "<image>";
    }
  }
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, ReportMatchesGoldenFile) {
#ifdef PEISIM_SANITIZE
  // A sanitizer build is many times larger, so more plain data words fall inside its image and
  // would be masked as addresses: the golden files describe the default build.
  GTEST_SKIP() << "golden reports are compared in the default build";
#endif
  if (reinterpret_cast<uintptr_t>(sim::GuestMemory::Get().base()) !=
      sim::GuestMemory::kPreferredBase) {
    GTEST_SKIP() << "guest memory is not at its fixed address, so addresses in reports differ";
  }
  const fs::path scenario_path = kSource / "scenarios" / (GetParam() + ".json");
  const fs::path golden_path = kSource / "tests" / "golden" / (GetParam() + ".json");
  std::ifstream in(scenario_path);
  ASSERT_TRUE(in) << scenario_path;
  const Json scenario = Json::parse(in);
  // As peisim boots it: the report, then the check of each variable edit.
  Json report;
  std::unique_ptr<sim::EditCheck> check;
  {
    sim::World world(sim::MakeComponents, scenario, scenario_path.parent_path().string());
    check = std::make_unique<sim::EditCheck>(world);
    world.Boot();
    report = sim::BuildReport(world);
    check->Finish(report);
  }
  check->AddFindings(report, scenario, scenario_path.parent_path().string());
  MaskImageAddresses(report);

  const char* update = std::getenv("PEISIM_UPDATE_GOLDENS");
  if (update != nullptr && std::string(update) == "1") {
    sim::OutputFile out(golden_path.string(), golden_path.string());
    out.stream() << report.dump(2) << "\n";
    out.Commit();
    return;
  }
  std::ifstream golden_in(golden_path);
  ASSERT_TRUE(golden_in) << "no golden file " << golden_path << "; run `make refresh-goldens`";
  const Json golden = Json::parse(golden_in);
  const std::string diff = sim::DiffReports(golden, report);
  EXPECT_TRUE(diff.empty())
      << "the report of scenarios/" << GetParam() << ".json differs from " << golden_path
      << " (golden -> now):\n"
      << diff << "If the change is intended: make refresh-goldens, and review git diff.";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Golden, ::testing::ValuesIn(test::ScenarioNames()),
                         [](const auto& info) { return test::TestName(info.param); });

}  // namespace
