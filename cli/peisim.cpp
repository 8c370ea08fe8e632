// peisim: boot a simulated board with the module and see everything it did.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/report/Report.h"
#include "sim/components/General.h"
#include "sim/scenario/ScenarioInput.h"
#include "sim/scenario/World.h"

namespace {

constexpr const char* kUsage = R"(usage:
  peisim boot [SCENARIO.json] [options]   boot the built-in default board, or the scenario
      --set NAME:OFFSET=VALUE[:WIDTH]      edit a variable's image (repeatable), e.g.
                                           --set Setup:0x358=2  --set CpuSetup:0xDD=15000:4
      --boot-mode normal|s3|s4|N           override the scenario's boot mode
      --json                               the whole report as JSON on standard output
      --trace FILE                         write the access trace to FILE
      --trace-format chrome|text           Chrome trace-event JSON (Perfetto) or text
      --quiet                              print nothing but errors
      --with KEY=VALUE                     set any scenario key (repeatable; a path as list-keys
                                           prints it, a JSON value or plain text), e.g.
                                           --with pch.lpc_device_id=0x9D48
      --only SECTION[,SECTION...]          show only these report sections (e.g. records,cache)
  peisim default-scenario                 print the built-in board as a scenario file
  peisim list-keys                        every scenario key of the built-in board, one a line
  peisim diff A B [--only SECTION,...]    boot two scenarios (or read two --json reports; the
                                           name "default" is the built-in board) and show what
                                           differs; exit status 1 when they differ
Exit status: 0 success, 1 diff found differences, 2 a bad command line or scenario.
)";

using sim::UsageError;

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct BootOptions {
  std::string scenario_path;
  std::vector<std::string> withs;
  std::vector<std::string> sets;
  std::string boot_mode;
  bool json = false;
  bool quiet = false;
  std::string trace_path;
  std::string trace_format = "chrome";
  std::vector<std::string> only;
  bool trace_format_given = false;
};

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The report restricted to the named top-level sections. The schema version stays, so that a
// saved selection is still read as a report.
sim::Json OnlySections(const sim::Json& report, const std::vector<std::string>& only) {
  if (only.empty()) return report;
  sim::Json out = sim::Json::object();
  if (report.contains("schema_version")) out["schema_version"] = report["schema_version"];
  for (const std::string& key : only) {
    if (!report.contains(key)) {
      std::string all;
      for (auto it = report.begin(); it != report.end(); ++it)
        all += (all.empty() ? "" : ", ") + it.key();
      throw UsageError("--only " + key + ": the report has no such section (it has: " + all + ")");
    }
    out[key] = report[key];
  }
  return out;
}

// Prints every leaf of the default scenario as path = value.
void ListKeys(const sim::Json& v, const std::string& path) {
  if (v.is_object() && !v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      ListKeys(*it, path.empty() ? it.key() : path + "." + it.key());
    return;
  }
  std::cout << path << " = " << v.dump() << "\n";
}

sim::Json LoadScenario(const BootOptions& o) {
  sim::Json scenario =
      o.scenario_path.empty() ? sim::Json::object() : sim::ReadJsonFile(o.scenario_path);
  if (!scenario.is_object())
    throw sim::ScenarioError(o.scenario_path + ": a scenario is a JSON object");
  for (const std::string& w : o.withs) sim::ApplyWith(scenario, w);
  for (const std::string& s : o.sets) sim::ApplySet(scenario, s);
  if (!o.boot_mode.empty()) {
    try {
      (void)sim::ParseBootMode(o.boot_mode);
    } catch (const sim::ScenarioError&) {
      throw UsageError("--boot-mode " + o.boot_mode +
                       ": expected normal, s3, s4 or a number up to 0xFF");
    }
    scenario["boot_mode"] = o.boot_mode;
  }
  return scenario;
}

int Boot(const BootOptions& o) {
  sim::Json scenario = LoadScenario(o);
  sim::World world(scenario, o.scenario_path.empty() ? "" : DirectoryOf(o.scenario_path));
  world.Boot();
  const sim::Json report = OnlySections(sim::BuildReport(world), o.only);
  if (!o.trace_path.empty()) {
    std::ofstream out(o.trace_path);
    if (!out) throw sim::ScenarioError("cannot write trace file \"" + o.trace_path + "\"");
    out << (o.trace_format == "text" ? sim::TraceText(world) : sim::TraceChrome(world));
    out.flush();
    if (!out) throw sim::ScenarioError("cannot write trace file \"" + o.trace_path + "\"");
  }
  if (o.quiet) return 0;
  if (o.json) {
    std::cout << report.dump(2) << "\n";
  } else {
    std::cout << sim::RenderText(report);
  }
  return 0;
}

sim::Json ReportOf(const std::string& path) {
  sim::Json doc;
  std::string dir;
  if (path == "default" && !std::ifstream(path)) {
    doc = sim::Json::object();
  } else {
    doc = sim::ReadJsonFile(path);
    dir = DirectoryOf(path);
  }
  // A saved report has a schema version; anything else is a scenario to boot.
  if (doc.is_object() && doc.contains("schema_version")) return doc;
  sim::World world(doc, dir);
  world.Boot();
  return sim::BuildReport(world);
}

int Run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command given");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "default-scenario") {
    if (argc != 2) throw UsageError("default-scenario takes no arguments");
    std::cout << sim::World::DefaultScenario().dump(2) << "\n";
    return 0;
  }
  if (command == "list-keys") {
    if (argc != 2) throw UsageError("list-keys takes no arguments");
    ListKeys(sim::World::DefaultScenario(), "");
    return 0;
  }
  if (command == "diff") {
    std::vector<std::string> files, only;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--only") {
        if (i + 1 >= argc) throw UsageError("--only needs a value");
        for (const std::string& key : SplitCommas(argv[++i])) only.push_back(key);
      } else if (!arg.empty() && arg[0] == '-') {
        throw UsageError("unknown option " + arg);
      } else {
        files.push_back(arg);
      }
    }
    if (files.size() != 2) throw UsageError("diff needs two files");
    const sim::Json a = OnlySections(ReportOf(files[0]), only);
    const sim::Json b = OnlySections(ReportOf(files[1]), only);
    const std::string diff = sim::DiffReports(a, b);
    std::cout << (diff.empty() ? "no differences\n" : diff);
    return diff.empty() ? 0 : 1;
  }
  if (command != "boot") throw UsageError("unknown command \"" + command + "\"");
  BootOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto need = [&](const char* flag) -> std::string {
      if (i + 1 >= argc) throw UsageError(std::string(flag) + " needs a value");
      return argv[++i];
    };
    if (arg == "--set") {
      o.sets.push_back(need("--set"));
    } else if (arg == "--with") {
      o.withs.push_back(need("--with"));
    } else if (arg == "--boot-mode") {
      o.boot_mode = need("--boot-mode");
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--only") {
      for (const std::string& key : SplitCommas(need("--only"))) o.only.push_back(key);
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--trace") {
      o.trace_path = need("--trace");
    } else if (arg == "--trace-format") {
      o.trace_format = need("--trace-format");
      o.trace_format_given = true;
      if (o.trace_format != "chrome" && o.trace_format != "text") {
        throw UsageError("--trace-format must be chrome or text");
      }
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError("unknown option " + arg);
    } else if (o.scenario_path.empty()) {
      o.scenario_path = arg;
    } else {
      throw UsageError("more than one scenario given");
    }
  }
  if (o.trace_format_given && o.trace_path.empty())
    throw UsageError("--trace-format needs --trace FILE");
  return Boot(o);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "peisim: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const sim::ScenarioError& e) {
    std::cerr << "peisim: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    // Whatever else goes wrong (a file that vanishes, a value no reader expected) is still
    // a message and an exit status, never a crash.
    std::cerr << "peisim: error: " << e.what() << "\n";
    return 2;
  } catch (...) {
    std::cerr << "peisim: error: unexpected failure\n";
    return 2;
  }
}
