// The scenario layer as peisim drives it: scenario JSON text, then --with and --set arguments,
// into World construction. Every way this can fail must be a ScenarioError whose message is one
// line of printable ASCII (peisim's exit status 2); any other exception, a crash or a hang is a
// finding. The board is built, not booted (the device_answers harness boots fuzzed boards).
//
// Input: NUL-separated pieces. The first is the scenario text; each further piece is an argument
// whose first byte says which: 'w' --with, 's' --set, 'b' --boot-mode (the rest is its value).
// File names resolve in a scratch directory holding a.bin (16 bytes), s.var (an efivarfs file),
// v.fv (a firmware volume), a directory d and a pipe p; a scenario naming a file outside it
// (an absolute name or "..") is skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "sim/base/JsonText.h"
#include "sim/components/Components.h"
#include "sim/components/General.h"
#include "sim/foundation/FvImage.h"
#include "sim/scenario/ScenarioInput.h"

namespace {

using fuzz::Bytes;
using fuzz::Json;

namespace fs = std::filesystem;

// The scratch directory with the files a scenario may name, made once per process.
const std::string& ScratchDir() {
  static const std::string dir = [] {
    const fs::path d = fs::temp_directory_path() / ("fuzz_scenario_" + std::to_string(getpid()));
    fs::create_directories(d / "d");
    std::ofstream(d / "a.bin", std::ios::binary) << std::string(16, '\x5A');
    std::string var(4 + 2, '\0');
    var[0] = 7;
    std::ofstream(d / "s.var", std::ios::binary) << var;
    sim::FfsFileLayout file;
    file.name = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    file.raw_data = {1, 2, 3, 4};
    sim::FvLayout layout;
    layout.files = {file};
    const Bytes fv = sim::BuildFirmwareVolume(layout);
    std::ofstream(d / "v.fv", std::ios::binary)
        .write(reinterpret_cast<const char*>(fv.data()), static_cast<std::streamsize>(fv.size()));
    mkfifo((d / "p").c_str(), 0600);
    // The path outlives every static (it is never freed), so the exit handler may use it after
    // the function's own string is gone.
    static const std::string* const kept = new std::string(d.string());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*kept, ec);
    });
    return d.string();
  }();
  return dir;
}

// Whether a file name in the scenario stays inside the scratch directory.
bool StaysInside(const Json& v) {
  std::vector<const Json*> open = {&v};
  while (!open.empty()) {
    const Json* j = open.back();
    open.pop_back();
    if (j->is_structured()) {
      for (const Json& e : *j) open.push_back(&e);
    } else if (j->is_string()) {
      const std::string& s = j->get_ref<const std::string&>();
      if ((!s.empty() && s[0] == '/') || s.find("..") != std::string::npos) return false;
    }
  }
  return true;
}

[[noreturn]] void Finding(const char* what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what, message.c_str());
  std::abort();
}

int One(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  try {
    Json scenario = parts[0].empty() ? Json::object() : sim::ParseScenarioText(parts[0], "fuzz");
    if (!scenario.is_object()) return 0;  // peisim: "a scenario is a JSON object"
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      const std::string arg = parts[i].substr(1);
      switch (parts[i][0]) {
        case 'w':
          sim::ApplyWith(scenario, arg);
          break;
        case 's':
          sim::ApplySet(scenario, arg, sim::MakeComponents);
          break;
        case 'b':
          (void)sim::ParseBootMode(arg);
          scenario["boot_mode"] = arg;
          break;
        default:
          break;
      }
    }
    if (!StaysInside(scenario)) return 0;
    sim::World world(sim::MakeComponents, fuzz::WithHarnessTiming(std::move(scenario)),
                     ScratchDir());
  } catch (const sim::ScenarioError& e) {
    const std::string message = e.what();
    if (message.empty() || !sim::IsPrintableAscii(message)) Finding("not one line", message);
  } catch (const std::exception& e) {
    Finding("not a scenario error", e.what());
  }
  return 0;
}

Bytes Text(const std::string& text, std::initializer_list<std::string> args = {}) {
  Bytes out(text.begin(), text.end());
  for (const std::string& a : args) {
    out.push_back(0);
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  out.emplace_back("empty", Bytes{});
  out.emplace_back("default", Text(fuzz::DefaultScenario().dump(1)));
  for (const auto& [name, scenario] : fuzz::ExampleScenarios()) {
    out.emplace_back("scenario-" + name, Text(scenario.dump()));
  }
  out.emplace_back("with-and-set", Text(R"({"pch": {"lpc_device_id": "0x9D48"}})",
                                        {"wtiming.io_ns=500", "wvariables.Setup.edits.0x358=1",
                                         "wthunderbolt.mailbox.by_command={\"0x08\": \"never\"}",
                                         "sCpuSetup:0xDD=15000:4", "sSetup:856=0", "bs3"}));
  out.emplace_back("files", Text(R"({"variables": {"Setup": {"file": "a.bin"},
                             "TbtHRStatusVar": {"efivarfs": "s.var"},
                             "SinitSvnSetup": {"bytes": "01"}},
                        "flash": {"images": [{"file": "v.fv", "base": "0xFF000000"},
                                             {"file": "v.fv"}]}})"));
  out.emplace_back("bad-files", Text(R"({"variables": {"Setup": {"file": "d"},
                                          "CpuSetup": {"efivarfs": "p"}}})"));
  out.emplace_back("peers", Text(R"({"peers": {"PlatformInfoHob": {"size": 9},
                                      "CpuConfigInputHob": {"size": 3, "value": "0x1234"},
                                      "SiliconPolicyPpi": {"blocks": [2, 0, 7]}},
                        "cpu": {"msrs": {"0xCE": "0x0000080000001C00", "0x194": null}},
                        "timing": {"time_limit_s": 30}})"));
  return out;
}

const fuzz::Register kRegister({"scenario_text", One, Seeds});

}  // namespace
