// peisim: boot a simulated board with the module and see everything it did.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "sim/base/JsonText.h"
#include "sim/base/OutputFile.h"
#include "sim/components/Components.h"
#include "sim/components/General.h"
#include "sim/debug/GdbStub.h"
#include "sim/engine/EmulatedEngine.h"
#include "sim/engine/Engines.h"
#include "sim/engine/ModuleImage.h"
#include "sim/report/Capture.h"
#include "sim/report/Coverage.h"
#include "sim/report/EditCheck.h"
#include "sim/report/Findings.h"
#include "sim/report/ImageDebugInfo.h"
#include "sim/report/Report.h"
#include "sim/scenario/ScenarioInput.h"
#include "sim/scenario/World.h"

#ifndef PEISIM_VERSION
#define PEISIM_VERSION "0.0.0"
#endif
#ifndef PEISIM_MODULE_ELF
#define PEISIM_MODULE_ELF "module.elf"
#endif

namespace {

using sim::Json;

// A bad command line: the message, then a pointer to the command's help.
struct UsageError : std::runtime_error {
  UsageError(const std::string& message, std::string command = "")
      : std::runtime_error(message), command(std::move(command)) {}
  std::string command;
};
// Output that could not be written (a full disk, a closed pipe).
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --- The command line.

struct Arguments {
  std::vector<std::string> operands;
  std::map<std::string, std::vector<std::string>> values;  // option -> values, in order
  std::set<std::string> flags;
  bool help = false;

  bool Flag(const char* name) const { return flags.count(name) != 0; }
  std::vector<std::string> All(const char* name) const {
    auto it = values.find(name);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
  std::string Last(const char* name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? fallback : it->second.back();
  }
  bool Has(const char* name) const { return values.count(name) != 0; }
};

// The options of `command` from argv[first...]: "--name value", "--name=value", flags; "-" is
// an operand (standard input) and "--" ends the options.
Arguments Parse(const peisim::CommandEntry& command, int argc, char** argv, int first) {
  Arguments out;
  bool options = true;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options || arg == "-" || arg.empty() || arg[0] != '-') {
      out.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    const peisim::OptionEntry* option = peisim::FindOption(command, arg);
    if (option == nullptr) throw UsageError("unknown option " + arg, command.name);
    if (option->value == nullptr) {
      if (inline_value) throw UsageError(arg + " takes no value", command.name);
      out.flags.insert(arg);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value", command.name);
      value = argv[++i];
    }
    if (!option->repeatable && out.values.count(arg) != 0)
      throw UsageError(arg + " given twice", command.name);
    out.values[arg].push_back(value);
  }
  return out;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// --- Inputs.

std::string DirectoryOf(const std::string& path) {
  if (path == "-") return ".";
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file's contents; "-" is standard input, which can be read once.
std::string ReadInput(const std::string& path) {
  static bool stdin_used = false;
  if (path == "-") {
    if (stdin_used) throw UsageError("standard input (-) can be read only once");
    stdin_used = true;
    std::string text;
    char buffer[65536];
    while (std::cin.read(buffer, sizeof(buffer)) || std::cin.gcount() > 0) {
      text.append(buffer, static_cast<size_t>(std::cin.gcount()));
      if (text.size() > sim::kMaxJsonFileSize) {
        throw sim::ScenarioError("standard input: more than " +
                                 std::to_string(sim::kMaxJsonFileSize >> 20) + " MiB");
      }
    }
    return text;
  }
  const std::vector<uint8_t> bytes = sim::ReadBoundedFile(path, sim::kMaxJsonFileSize, "");
  return std::string(bytes.begin(), bytes.end());
}

std::string Named(const std::string& path) { return path == "-" ? "standard input" : path; }

Json ParseJson(const std::string& text, const std::string& path) {
  return sim::ParseScenarioText(text, "\"" + Named(path) + "\"");
}

// --- Scenario edits from the command line.

// The edit as the scenario layer reads it (nesting, key and range limits), its messages naming
// the option the user gave (--set, --a-set, ...), a bad argument pointing at the command's help.
template <typename Apply>
void ApplyEdit(Apply apply, const char* plain, const std::string& option,
               const std::string& command) {
  try {
    apply();
  } catch (const sim::ScenarioError& e) {
    std::string message = e.what();
    if (option != plain && message.rfind(plain, 0) == 0) {
      message = option + message.substr(std::string(plain).size());
    }
    throw UsageError(message, command);
  }
}

// NAME:OFFSET=VALUE[:WIDTH] as an edit of the scenario's variables.
void ApplySet(Json& scenario, const std::string& arg, const std::string& option,
              const std::string& command) {
  ApplyEdit([&] { sim::ApplySet(scenario, arg, sim::MakeComponents); }, "--set", option, command);
}

// KEY=VALUE: any scenario key by its dotted path.
void ApplyWith(Json& scenario, const std::string& arg, const std::string& option,
               const std::string& command) {
  ApplyEdit([&] { sim::ApplyWith(scenario, arg); }, "--with", option, command);
}

struct Edits {
  std::vector<std::string> withs, sets;
  std::optional<std::string> boot_mode;  // an empty one given is an error, not "none"
  std::string with_option = "--with", set_option = "--set", mode_option = "--boot-mode";
  std::string command = "boot";
  bool empty() const { return withs.empty() && sets.empty() && !boot_mode; }
};

// The boot mode an option gives, when it is given (empty too).
std::optional<std::string> GivenBootMode(const Arguments& args, const char* option) {
  if (!args.Has(option)) return std::nullopt;
  return args.Last(option);
}

// --with, then --set, then --boot-mode, over the scenario.
void ApplyEdits(Json& scenario, const Edits& edits) {
  for (const std::string& w : edits.withs) ApplyWith(scenario, w, edits.with_option, edits.command);
  for (const std::string& s : edits.sets) ApplySet(scenario, s, edits.set_option, edits.command);
  if (edits.boot_mode) {
    const std::string& mode = *edits.boot_mode;
    try {
      (void)sim::ParseBootMode(mode);
    } catch (const sim::ScenarioError&) {
      throw UsageError(edits.mode_option + " " + (mode.empty() ? "\"\"" : mode) +
                           ": expected normal, s3, s4 or a number up to 0xFF",
                       edits.command);
    }
    scenario["boot_mode"] = mode;
  }
}

// --- Booting.

struct TraceRequest {
  std::string path;  // "" none, "-" standard output
  std::string format = "chrome";
};

// Where boot --gdb listens; port 0 is any free one.
struct GdbRequest {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string elf = PEISIM_MODULE_ELF;  // what gdb reads the image's symbols from; "" none
};

// --gdb [HOST:]PORT
GdbRequest ParseGdb(const std::string& value) {
  GdbRequest request;
  const size_t colon = value.rfind(':');
  const std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
  if (colon != std::string::npos && colon > 0) request.host = value.substr(0, colon);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    throw UsageError("--gdb takes [HOST:]PORT, a port of 0 to 65535: " + value, "boot");
  }
  request.port = static_cast<uint16_t>(std::stoul(port));
  return request;
}

// A gdb stub listening, for the boots of `world`'s scenario; says on standard error how to
// attach.
std::unique_ptr<sim::GdbStub> ListenForGdb(const sim::World& world, const GdbRequest& request) {
  std::unique_ptr<sim::GdbStub> stub;
  try {
    stub = std::make_unique<sim::GdbStub>(world.engine(), request.host, request.port);
  } catch (const std::runtime_error& e) {
    throw sim::ScenarioError(e.what());
  }
  std::cerr << "peisim: waiting for gdb on " << request.host << ":" << stub->port()
            << " before the module's first instruction; attach with:\n  gdb "
            << (request.elf.empty() ? "" : request.elf + " ") << "-ex 'target remote "
            << request.host << ":" << stub->port() << "'" << std::endl;
  return stub;
}

// The stub serves the boot of this world's emulated engine.
void AttachGdb(sim::World& world, sim::GdbStub& stub) {
  auto* engine = dynamic_cast<sim::EmulatedEngine*>(&world.engine());
  if (engine == nullptr) throw std::logic_error("--gdb on an engine that runs no image");
  stub.Reattach(world.engine());
  engine->set_debugger(&stub);
}

void CheckWritten(std::ostream& out, const std::string& what) {
  out.flush();
  if (!out) {
    const int error = errno;
    throw OutputError("cannot write " + what +
                      (error != 0 ? ": " + std::string(std::strerror(error)) : ""));
  }
}

// The trace to standard output, or to a file that appears whole once all of it is written.
void WriteTrace(const sim::World& world, const TraceRequest& trace) {
  const auto write = [&](std::ostream& out) {
    if (trace.format == "text") {
      sim::WriteTraceText(world, out);
    } else {
      sim::WriteTraceChrome(world, out);
    }
  };
  if (trace.path == "-") {
    write(std::cout);
    CheckWritten(std::cout, "the trace to standard output");
    return;
  }
  sim::OutputFile file(trace.path, "trace file \"" + trace.path + "\"");
  write(file.stream());
  file.Commit();
}

// What this run's emulated boots hand on to each other (the processor with its translations of
// the image): every boot the program makes takes it up, the edit check's too.
sim::EngineCache& ProgramEngines() {
  static sim::EngineCache engines;
  return engines;
}

// --- Another build's image.

// A linked image with its debug information is larger than its firmware image by far.
constexpr uint64_t kMaxSymbolsFileSize = 64ull << 20;

// An image given in place of the build's file, and the line table of its --symbols file.
struct GivenImage {
  sim::ModuleImage image;
  std::optional<sim::ImageDebugInfo> debug_info;
};

// The image of `image_option` (--image, --a-image, ...) with the symbols of `symbols_option`,
// when given; a file that cannot be read or holds no PEIM to run is one line naming it.
std::optional<GivenImage> ReadGivenImage(const Arguments& args, const std::string& image_option,
                                         const std::string& symbols_option,
                                         const std::string& command) {
  const std::string path = args.Last(image_option.c_str());
  const std::string symbols = args.Last(symbols_option.c_str());
  if (!args.Has(image_option.c_str())) {
    if (args.Has(symbols_option.c_str()))
      throw UsageError(symbols_option + " needs " + image_option, command);
    return std::nullopt;
  }
  const std::vector<uint8_t> bytes =
      sim::ReadBoundedFile(path, sim::kMaxFlashImageSize, image_option);
  std::string error;
  std::optional<sim::ModuleImage> image = sim::ParseModuleImage(bytes, path, &error);
  if (!image) throw sim::ScenarioError(image_option + ": " + error);
  GivenImage given{std::move(*image), std::nullopt};
  if (!args.Has(symbols_option.c_str())) return given;
  const std::vector<uint8_t> elf =
      sim::ReadBoundedFile(symbols, kMaxSymbolsFileSize, symbols_option);
  try {
    given.debug_info = sim::ReadImageDebugInfo(elf);
  } catch (const std::runtime_error& e) {
    throw sim::ScenarioError(symbols_option + ": " + symbols + ": " + e.what());
  }
  given.image.symbols_file = symbols;
  given.image.symbols = sim::FunctionNames(*given.debug_info);
  return given;
}

// The line table coverage maps the boot's instructions through: the build's for its own image,
// else the given --symbols file's; an image with neither is refused before it boots.
const sim::ImageDebugInfo& CoverageDebugInfo(const std::optional<GivenImage>& given) {
  if (!given || (given->image.symbols_file.empty() && given->image.builds_own)) {
    return sim::ModuleDebugInfo();
  }
  if (given->debug_info) return *given->debug_info;
  throw UsageError("--coverage: " + given->image.path +
                       " is not the build's own image: give its linked image (ELF) with "
                       "--symbols",
                   "boot");
}

// The boots of this program run the given image, if any, while this lives.
struct RunningImage {
  explicit RunningImage(const std::optional<GivenImage>& given) {
    ProgramEngines().set_image(given ? &given->image : nullptr);
  }
  ~RunningImage() { ProgramEngines().set_image(nullptr); }
  RunningImage(const RunningImage&) = delete;
  RunningImage& operator=(const RunningImage&) = delete;
};

// The report of one boot, as `peisim boot --json` gives it: the scenario's edits checked when
// asked, the trace written while the world exists.
// `coverage`: where the boot records what it executed of the image (the edit check's boots
// record nothing).
Json BootReport(const Json& scenario, const std::string& dir, bool check_edits,
                const TraceRequest& trace = {}, const std::string& engine = "native",
                const GdbRequest* gdb = nullptr, sim::ExecutedCode* coverage = nullptr) {
  Json report;
  std::unique_ptr<sim::EditCheck> check;  // once finished: it no longer needs the world
  std::unique_ptr<sim::GdbStub> stub;     // outlives every world, whose engine calls it
  for (bool again = true; again;) {
    sim::World world(sim::MakeComponents, scenario, dir, engine, &ProgramEngines());
    if (gdb != nullptr && stub == nullptr) stub = ListenForGdb(world, *gdb);
    if (stub != nullptr) AttachGdb(world, *stub);
    // A check that watches the boot goes before the world does, also when the boot throws.
    std::unique_ptr<sim::EditCheck> watching;
    if (check_edits) watching = std::make_unique<sim::EditCheck>(world, &ProgramEngines());
    // What the boot executes goes to `coverage`, until it ends (also when it throws).
    struct Recording {
      sim::EngineCache& engines;
      ~Recording() { engines.set_coverage(nullptr); }
    } recording{ProgramEngines()};
    ProgramEngines().set_coverage(coverage);
    world.Boot();
    // gdb went back in time: the scenario is booted again, to the instruction it went back to.
    again = stub != nullptr && stub->Rewinding();
    if (again) {
      if (coverage != nullptr) *coverage = {};  // what the boot ran is run again
      continue;
    }
    if (stub) stub->Finish(world.engine().Fault().empty() ? 0 : 3);
    ProgramEngines().set_coverage(nullptr);
    report = sim::BuildReport(world);
    if (watching) {
      watching->Finish(report);
      check = std::move(watching);
    }
    if (!trace.path.empty()) WriteTrace(world, trace);
  }
  if (check) check->AddFindings(report, scenario, dir);
  return report;
}

// The report restricted to the named sections: a top-level key, or KEY.NAME for one entry of an
// object section (records.CpuConfig). The schema version stays, so a saved selection is still
// read as a report.
Json OnlySections(const Json& report, const std::vector<std::string>& only,
                  const std::string& command) {
  if (only.empty()) return report;
  Json out = Json::object();
  if (report.contains("schema_version")) out["schema_version"] = report["schema_version"];
  auto known = [&report]() {
    std::string all;
    for (auto it = report.begin(); it != report.end(); ++it)
      if (it.key() != "schema_version") all += (all.empty() ? "" : ", ") + it.key();
    return all;
  };
  for (const std::string& name : only) {
    const auto dot = name.find('.');
    const std::string key = name.substr(0, dot);
    if (!report.contains(key)) {
      throw UsageError(
          "--only " + name + ": the report has no section " + key + " (it has: " + known() + ")",
          command);
    }
    if (dot == std::string::npos) {
      out[key] = report[key];
      continue;
    }
    const std::string entry = name.substr(dot + 1);
    const Json& section = report[key];
    if (!section.is_object() || !section.contains(entry)) {
      std::string entries;
      if (section.is_object()) {
        for (auto it = section.begin(); it != section.end(); ++it)
          entries += (entries.empty() ? "" : ", ") + it.key();
      }
      throw UsageError("--only " + name + ": " + key + " has no entry " + entry +
                           (entries.empty() ? "" : " (it has: " + entries + ")"),
                       command);
    }
    if (!out.contains(key) || !out[key].is_object()) out[key] = Json::object();
    out[key][entry] = section[entry];
  }
  return out;
}

// The lcov tracefile of what `code` executed of the image `info` describes, written to `path`.
void WriteCoverage(const std::string& path, const sim::ExecutedCode& code,
                   const std::string& test_name,
                   const sim::ImageDebugInfo& info = sim::ModuleDebugInfo()) {
  std::ofstream file(path, std::ios::binary);
  if (!file) throw OutputError("cannot write coverage file \"" + path + "\"");
  file << sim::CoverageTracefile(info, code, test_name);
  CheckWritten(file, "coverage file \"" + path + "\"");
}

int Boot(const Arguments& args) {
  if (args.operands.size() > 1) throw UsageError("more than one scenario given", "boot");
  const std::string path = args.operands.empty() ? "" : args.operands[0];
  TraceRequest trace{args.Last("--trace"), args.Last("--trace-format", "chrome")};
  if (trace.format != "chrome" && trace.format != "text")
    throw UsageError("--trace-format must be chrome or text", "boot");
  if (args.Has("--trace-format") && trace.path.empty())
    throw UsageError("--trace-format needs --trace FILE", "boot");
  const std::string fail_on = args.Last("--fail-on", "never");
  if (fail_on != "findings" && fail_on != "timeouts" && fail_on != "never")
    throw UsageError("--fail-on must be findings, timeouts or never", "boot");
  const bool quiet = args.Flag("--quiet") || trace.path == "-";
  const std::string engine = args.Last("--engine", "native");
  if (!sim::IsEngineName(engine))
    throw UsageError("--engine must be native, emulated or checked", "boot");
  std::optional<GdbRequest> gdb;
  if (args.Has("--gdb")) {
    if (engine == "native") throw UsageError("--gdb needs --engine emulated or checked", "boot");
    gdb = ParseGdb(args.Last("--gdb"));
  }
  const std::string coverage_path = args.Last("--coverage");
  if (!coverage_path.empty() && engine == "native")
    throw UsageError("--coverage needs --engine emulated or checked", "boot");
  if (args.Has("--image") && engine == "native")
    throw UsageError("--image needs --engine emulated or checked (native runs the host build)",
                     "boot");
  const std::optional<GivenImage> given = ReadGivenImage(args, "--image", "--symbols", "boot");
  const sim::ImageDebugInfo* coverage_info =
      coverage_path.empty() ? nullptr : &CoverageDebugInfo(given);
  if (gdb && given && (!given->image.symbols_file.empty() || !given->image.builds_own)) {
    gdb->elf = given->image.symbols_file;
  }
  std::vector<std::string> only;
  for (const std::string& o : args.All("--only"))
    for (const std::string& part : SplitCommas(o)) only.push_back(part);

  Json scenario = path.empty() ? Json::object() : ParseJson(ReadInput(path), path);
  if (!scenario.is_object())
    throw sim::ScenarioError(Named(path) + ": a scenario is a JSON object");
  Edits edits{args.All("--with"), args.All("--set"), GivenBootMode(args, "--boot-mode")};
  ApplyEdits(scenario, edits);
  // The edit check boots once more per edit: only when its findings are shown or counted.
  const bool check_edits = !quiet || fail_on == "findings";
  sim::ExecutedCode executed;
  const RunningImage running(given);
  const Json report =
      BootReport(scenario, path.empty() ? "" : DirectoryOf(path), check_edits, trace, engine,
                 gdb ? &*gdb : nullptr, coverage_path.empty() ? nullptr : &executed);
  if (coverage_info != nullptr) WriteCoverage(coverage_path, executed, "boot", *coverage_info);
  if (!quiet) {
    const Json shown = OnlySections(report, only, "boot");
    if (args.Flag("--json")) {
      std::cout << shown.dump(2) << "\n";
    } else {
      std::cout << sim::RenderText(shown);
    }
    CheckWritten(std::cout, "standard output");
  } else if (!only.empty()) {
    (void)OnlySections(report, only, "boot");  // a bad --only is still an error
  }
  const Json fault =
      report.contains("engine") ? report["engine"].value("fault", Json(nullptr)) : Json(nullptr);
  if (fault.is_string()) {
    std::cerr << "peisim: the module faulted: " << fault.get<std::string>() << "\n";
    return 3;
  }
  const Json& findings = report["findings"];
  if (fail_on == "findings" && sim::HasProblems(findings)) return 1;
  if (fail_on == "timeouts" && sim::HasTimeouts(findings)) return 1;
  return 0;
}

// Boots each scenario (or the built-in board, "default") on an emulated engine and writes the
// coverage of all of them as one tracefile.
int Coverage(const Arguments& args) {
  const std::string out = args.Last("-o");
  if (out.empty()) throw UsageError("coverage needs -o FILE", "coverage");
  const std::string engine = args.Last("--engine", "emulated");
  if (engine != "emulated" && engine != "checked")
    throw UsageError("--engine must be emulated or checked", "coverage");
  std::vector<std::string> paths = args.operands;
  if (paths.empty()) paths.push_back("default");
  sim::ExecutedCode executed;
  for (const std::string& path : paths) {
    const bool builtin = path == "default" && !std::ifstream(path);
    Json scenario = builtin ? Json::object() : ParseJson(ReadInput(path), path);
    if (!scenario.is_object())
      throw sim::ScenarioError(Named(path) + ": a scenario is a JSON object");
    const Json report = BootReport(scenario, builtin ? "" : DirectoryOf(path), false, {}, engine,
                                   nullptr, &executed);
    const Json& fault = report["engine"]["fault"];
    if (fault.is_string()) {
      std::cerr << "peisim: " << Named(path) << ": the module faulted: " << fault.get<std::string>()
                << "\n";
    }
  }
  WriteCoverage(out, executed, "coverage");
  return 0;
}

// One side of a diff: what it is and the report it gives.
struct Side {
  std::string path;
  Edits edits;
  std::optional<GivenImage> image;  // booted in place of the build's file
  std::string engine = "native";
  std::string kind;  // "scenario", "saved report", "POST-code log", "text trace"
  bool has_times = true;
};

Json ReportOf(Side& side) {
  Json doc;
  std::string dir = ".";
  bool parsed = false;
  if (side.path == "default" && !std::ifstream(side.path)) {
    doc = Json::object();
    parsed = true;
    dir = "";
  } else {
    const std::string text = ReadInput(side.path);
    // A scenario or saved report is JSON within the scenario layer's limits; text that is not
    // JSON at all is a capture.
    try {
      doc = sim::ParseJsonText(text);
      parsed = true;
    } catch (const sim::JsonTextError& e) {
      if (e.kind != sim::JsonTextError::kSyntax) (void)ParseJson(text, side.path);  // names it
      parsed = false;
    }
    dir = DirectoryOf(side.path);
    if (!parsed) {
      const bool looks_json = text.find_first_not_of(" \t\r\n") != std::string::npos &&
                              (text[text.find_first_not_of(" \t\r\n")] == '{' ||
                               text[text.find_first_not_of(" \t\r\n")] == '[');
      if (looks_json) (void)ParseJson(text, side.path);  // names the JSON error
      if (!side.edits.empty() || side.image)
        throw UsageError(side.path +
                             " is a capture, not a scenario: options that edit a "
                             "scenario or give its image do not apply to it",
                         "diff");
      Json report = sim::ReportFromCapture(text, Named(side.path), &side.kind);
      for (const Json& p : report["post_codes"]) side.has_times &= p.contains("time_us");
      return report;
    }
  }
  // A saved report has a schema version; anything else is a scenario to boot.
  if (doc.is_object() && doc.contains("schema_version")) {
    if (!side.edits.empty() || side.image)
      throw UsageError(side.path +
                           " is a saved report, not a scenario: options that edit a "
                           "scenario or give its image do not apply to it",
                       "diff");
    side.kind = "saved report";
    return doc;
  }
  if (!doc.is_object())
    throw sim::ScenarioError(Named(side.path) + ": a scenario is a JSON object");
  side.kind = "scenario";
  ApplyEdits(doc, side.edits);
  const RunningImage running(side.image);
  return BootReport(doc, dir, false, {}, side.engine);
}

// The findings about a scenario's own edits describe that scenario, not what the boot did.
Json BootFindingsOnly(Json report) {
  if (report.contains("findings") && report["findings"].is_array()) {
    Json kept = Json::array();
    for (const Json& f : report["findings"]) {
      if (f.value("kind", "").rfind("edit_", 0) != 0) kept.push_back(f);
    }
    report["findings"] = kept;
  }
  return report;
}

int Diff(const Arguments& args) {
  if (args.operands.size() != 2) throw UsageError("diff needs two inputs, A and B", "diff");
  std::vector<std::string> only;
  for (const std::string& o : args.All("--only"))
    for (const std::string& part : SplitCommas(o)) only.push_back(part);
  // Two images are compared on the emulated engine: the native one runs the host build.
  const bool images = args.Has("--a-image") || args.Has("--b-image");
  const std::string engine = args.Last("--engine", images ? "emulated" : "native");
  if (!sim::IsEngineName(engine))
    throw UsageError("--engine must be native, emulated or checked", "diff");
  if (images && engine == "native")
    throw UsageError("--a-image and --b-image need --engine emulated or checked", "diff");
  auto side = [&args, &engine](const std::string& path, const char* prefix) {
    Side s;
    s.path = path;
    const std::string p = prefix;
    s.image = ReadGivenImage(args, "--" + p + "-image", "--" + p + "-symbols", "diff");
    s.engine = engine;
    s.edits.withs = args.All("--with");
    for (const std::string& w : args.All(("--" + p + "-with").c_str())) s.edits.withs.push_back(w);
    s.edits.sets = args.All("--set");
    for (const std::string& v : args.All(("--" + p + "-set").c_str())) s.edits.sets.push_back(v);
    const std::string own = "--" + p + "-boot-mode";
    s.edits.boot_mode = GivenBootMode(args, own.c_str());
    if (s.edits.boot_mode) {
      s.edits.mode_option = own;
    } else {
      s.edits.boot_mode = GivenBootMode(args, "--boot-mode");
    }
    s.edits.command = "diff";
    return s;
  };
  Side a = side(args.operands[0], "a");
  Side b = side(args.operands[1], "b");
  Json ra = BootFindingsOnly(ReportOf(a));
  Json rb = BootFindingsOnly(ReportOf(b));
  sim::DiffOptions options;
  options.bytes = args.Flag("--bytes");
  options.ignore_time = args.Flag("--ignore-time");
  // A capture holds only some sections: the other side is compared on those.
  const bool capture = a.kind == "POST-code log" || a.kind == "text trace" ||
                       b.kind == "POST-code log" || b.kind == "text trace";
  if (capture) {
    Json ca = Json::object(), cb = Json::object();
    std::string compared;
    for (auto it = ra.begin(); it != ra.end(); ++it) {
      if (it.key() == "schema_version" || !rb.contains(it.key())) continue;
      ca[it.key()] = *it;
      cb[it.key()] = rb[it.key()];
      compared += (compared.empty() ? "" : ", ") + it.key();
    }
    ra = ca;
    rb = cb;
    const Side& c = a.kind == "POST-code log" || a.kind == "text trace" ? a : b;
    std::cerr << "peisim: " << Named(c.path) << " is a " << c.kind << ": comparing " << compared
              << " only\n";
    if (!a.has_times || !b.has_times) {
      options.ignore_time = true;
      std::cerr << "peisim: the POST-code log has no times: comparing codes and order only\n";
    }
  }
  ra = OnlySections(ra, only, "diff");
  rb = OnlySections(rb, only, "diff");
  const std::vector<sim::DiffChange> changes = sim::DiffChanges(ra, rb, options);
  if (args.Flag("--json")) {
    std::cout << sim::DiffJson(changes).dump(2) << "\n";
  } else {
    const std::string text = sim::FormatDiff(changes);
    std::cout << (text.empty() ? "no differences\n" : text);
  }
  CheckWritten(std::cout, "standard output");
  return changes.empty() ? 0 : 1;
}

// Every leaf of the default scenario as path = value.
void ListKeys(const Json& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_object() && !v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      ListKeys(*it, path.empty() ? it.key() : path + "." + it.key(), out);
    return;
  }
  out.push_back(path + " = " + v.dump());
}

int Completion(const Arguments& args) {
  if (args.operands.size() != 1 || args.operands[0] != "bash")
    throw UsageError("completion needs the shell: peisim completion bash", "completion");
  // Section names from a boot of the built-in board, records included.
  const Json report = BootReport(Json::object(), "", false);
  std::vector<std::string> sections, keys, variables;
  for (auto it = report.begin(); it != report.end(); ++it) {
    if (it.key() == "schema_version") continue;
    sections.push_back(it.key());
  }
  for (auto it = report["records"].begin(); it != report["records"].end(); ++it)
    sections.push_back("records." + it.key());
  std::vector<std::string> lines;
  const Json scenario = sim::World::DefaultScenario(sim::MakeComponents);
  ListKeys(scenario, "", lines);
  for (const std::string& line : lines) keys.push_back(line.substr(0, line.find(" = ")));
  for (auto it = scenario["variables"].begin(); it != scenario["variables"].end(); ++it)
    variables.push_back(it.key());
  std::cout << peisim::BashCompletion(sections, keys, variables);
  CheckWritten(std::cout, "standard output");
  return 0;
}

int Run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command given");
  const std::string name = argv[1];
  if (name == "--help" || name == "-h") {
    std::cout << peisim::Usage();
    CheckWritten(std::cout, "standard output");
    return 0;
  }
  if (name == "--version") {
    std::cout << "peisim " << PEISIM_VERSION << " (report schema " << sim::kReportSchemaVersion
              << ")\n";
    CheckWritten(std::cout, "standard output");
    return 0;
  }
  const peisim::CommandEntry* command = peisim::FindCommand(name);
  if (command == nullptr) {
    throw UsageError(name[0] == '-' ? "unknown option " + name
                                    : "unknown command \"" + name + "\"");
  }
  const Arguments args = Parse(*command, argc, argv, 2);
  if (args.help) {
    std::cout << peisim::CommandHelp(*command);
    CheckWritten(std::cout, "standard output");
    return 0;
  }
  if (name == "boot") return Boot(args);
  if (name == "diff") return Diff(args);
  if (name == "coverage") return Coverage(args);
  if (name == "completion") return Completion(args);
  if (!args.operands.empty() && name != "help")
    throw UsageError(name + " takes no arguments", name);
  if (name == "help") {
    if (args.operands.size() > 1) throw UsageError("help takes one command at most", "help");
    const peisim::CommandEntry* about =
        args.operands.empty() ? nullptr : peisim::FindCommand(args.operands[0]);
    if (!args.operands.empty() && about == nullptr)
      throw UsageError("unknown command \"" + args.operands[0] + "\"");
    std::cout << (about != nullptr ? peisim::CommandHelp(*about) : peisim::Usage());
  } else if (name == "default-scenario") {
    std::cout << sim::World::DefaultScenario(sim::MakeComponents).dump(2) << "\n";
  } else if (name == "list-keys") {
    std::vector<std::string> lines;
    ListKeys(sim::World::DefaultScenario(sim::MakeComponents), "", lines);
    for (const std::string& line : lines) std::cout << line << "\n";
  } else if (name == "man") {
    std::cout << peisim::ManPage(PEISIM_VERSION);
  }
  CheckWritten(std::cout, "standard output");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sim::RemoveOutputTemporariesOnSignal();
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "peisim: " << e.what() << "\n"
              << "Try 'peisim " << (e.command.empty() ? "" : e.command + " ") << "--help'.\n";
    return 2;
  } catch (const sim::ScenarioError& e) {
    std::cerr << "peisim: " << e.what() << "\n";
    return 2;
  } catch (const OutputError& e) {
    std::cerr << "peisim: " << e.what() << "\n";
    return 2;
  } catch (const sim::OutputFileError& e) {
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
