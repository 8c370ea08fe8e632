// peisim: boot a simulated board with the module and see everything it did.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/components/General.h"
#include "sim/report/EditCheck.h"
#include "sim/report/Report.h"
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

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

sim::Json ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw sim::ScenarioError("cannot read file \"" + path + "\"");
  try {
    return sim::Json::parse(in);
  } catch (const sim::Json::parse_error& e) {
    throw sim::ScenarioError("\"" + path + "\" is not valid JSON: " + e.what());
  }
}

// NAME:OFFSET=VALUE[:WIDTH] as an edit of the scenario's variables.
void ApplySet(sim::Json& scenario, const std::string& arg) {
  const std::string where = "--set " + arg;
  const auto colon = arg.find(':');
  const auto equals = arg.find('=');
  if (colon == 0 || colon == std::string::npos || equals == std::string::npos || equals < colon) {
    throw UsageError(where + ": expected NAME:OFFSET=VALUE[:WIDTH], e.g. Setup:0x358=2");
  }
  const std::string name = arg.substr(0, colon);
  const std::string offset = arg.substr(colon + 1, equals - colon - 1);
  std::string value = arg.substr(equals + 1);
  uint64_t width = 1;
  if (const auto c = value.find(':'); c != std::string::npos) {
    width = sim::ParseNumber(sim::Json(value.substr(c + 1)), where + " (width)", 8);
    value = value.substr(0, c);
  }
  if (width != 1 && width != 2 && width != 4) throw UsageError(where + ": WIDTH must be 1, 2 or 4");
  const uint64_t off = sim::ParseNumber(sim::Json(offset), where + " (offset)", 0xFFFFF);
  const uint64_t val =
      sim::ParseNumber(sim::Json(value), where + " (value)", sim::WidthMask(width));
  // The variable must be one the board has: the scenario's own, or the built-in board's.
  sim::Json& variables = scenario["variables"];
  if (variables.is_null()) variables = sim::Json::object();
  if (!variables.is_object())
    throw sim::ScenarioError("variables: expected an object, got " + variables.dump());
  const bool in_scenario = variables.contains(name);
  if (in_scenario && variables[name].is_null()) {
    throw UsageError(where + ": the scenario makes " + name + " absent");
  }
  if (!in_scenario && !sim::World::DefaultScenario()["variables"].contains(name)) {
    throw UsageError(where + ": the board has no variable " + name +
                     " (add it under \"variables\" first)");
  }
  sim::Json& edits = variables[name]["edits"];
  if (!edits.is_null() && !edits.is_object()) {
    throw sim::ScenarioError("variables." + name + ".edits: expected an object, got " +
                             edits.dump());
  }
  // One key per offset, whatever spelling the scenario used for it.
  if (edits.is_object()) {
    for (auto it = edits.begin(); it != edits.end();) {
      uint64_t existing = 0;
      try {
        existing = sim::ParseNumber(sim::Json(it.key()), "", 0xFFFFF);
      } catch (const sim::ScenarioError&) {
        ++it;
        continue;  // the scenario check names a bad key
      }
      if (existing == off) {
        it = edits.erase(it);
      } else {
        ++it;
      }
    }
  }
  edits[sim::Hex(off)] = {{"value", sim::Hex(val)}, {"width", width}};
}

// KEY=VALUE over the scenario: KEY a dotted path as list-keys prints it, VALUE JSON or text.
void ApplyWith(sim::Json& scenario, const std::string& arg) {
  const auto equals = arg.find('=');
  if (equals == std::string::npos || equals == 0)
    throw UsageError("--with " + arg + ": expected KEY=VALUE");
  const std::string text = arg.substr(equals + 1);
  sim::Json value = sim::Json::parse(text, nullptr, false);
  if (value.is_discarded()) value = text;
  sim::Json* at = &scenario;
  std::stringstream path(arg.substr(0, equals));
  std::string walked;
  for (std::string key; std::getline(path, key, '.');) {
    if (key.empty()) throw UsageError("--with " + arg + ": empty key in the path");
    if (at->is_null()) *at = sim::Json::object();
    if (!at->is_object())
      throw UsageError("--with " + arg + ": " + walked + " is not an object in the scenario");
    at = &(*at)[key];
    walked += (walked.empty() ? "" : ".") + key;
  }
  *at = value;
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
      o.scenario_path.empty() ? sim::Json::object() : ReadJsonFile(o.scenario_path);
  if (!scenario.is_object())
    throw sim::ScenarioError(o.scenario_path + ": a scenario is a JSON object");
  for (const std::string& w : o.withs) ApplyWith(scenario, w);
  for (const std::string& s : o.sets) ApplySet(scenario, s);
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
  const std::string dir = o.scenario_path.empty() ? "" : DirectoryOf(o.scenario_path);
  sim::Json full;
  std::unique_ptr<sim::EditCheck> check;
  {
    sim::World world(scenario, dir);
    check = std::make_unique<sim::EditCheck>(world);
    world.Boot();
    full = sim::BuildReport(world);
    check->Finish(full);
    if (!o.trace_path.empty()) {
      std::ofstream out(o.trace_path);
      if (!out) throw sim::ScenarioError("cannot write trace file \"" + o.trace_path + "\"");
      out << (o.trace_format == "text" ? sim::TraceText(world) : sim::TraceChrome(world));
      out.flush();
      if (!out) throw sim::ScenarioError("cannot write trace file \"" + o.trace_path + "\"");
    }
  }
  check->AddFindings(full, scenario, dir);
  const sim::Json report = OnlySections(full, o.only);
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
    doc = ReadJsonFile(path);
    dir = DirectoryOf(path);
  }
  // A saved report has a schema version; anything else is a scenario to boot.
  if (doc.is_object() && doc.contains("schema_version")) return doc;
  sim::Json report;
  std::unique_ptr<sim::EditCheck> check;
  {
    sim::World world(doc, dir);
    check = std::make_unique<sim::EditCheck>(world);
    world.Boot();
    report = sim::BuildReport(world);
    check->Finish(report);
  }
  check->AddFindings(report, doc, dir);
  return report;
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
    // The findings about a scenario's own edits describe that scenario, not what the boot did.
    auto boot_only = [](sim::Json report) {
      if (report.contains("findings") && report["findings"].is_array()) {
        sim::Json kept = sim::Json::array();
        for (const sim::Json& f : report["findings"]) {
          if (f.value("kind", "").rfind("edit_", 0) != 0) kept.push_back(f);
        }
        report["findings"] = kept;
      }
      return report;
    };
    const sim::Json a = OnlySections(boot_only(ReportOf(files[0])), only);
    const sim::Json b = OnlySections(boot_only(ReportOf(files[1])), only);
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
