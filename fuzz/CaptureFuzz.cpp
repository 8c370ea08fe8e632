// The capture reader of `peisim diff`: text a real board or an earlier run left (a POST-code log,
// a text trace) read back as a partial report, then compared with the built-in board's boot as
// diff compares them, on the sections the capture has. Text that is neither form must be one
// ScenarioError naming the input; any other exception, a crash or a hang is a finding, and so is
// a report the diff cannot take.
//
// Input: [flags] [capture text]; flags bit 0: compare with times ignored, bit 1: as --json.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "sim/components/Components.h"
#include "sim/report/Capture.h"
#include "sim/scenario/Config.h"

namespace {

using fuzz::Bytes;
using fuzz::Json;

constexpr size_t kMaxCapture = 0x40000;

// The default board's report on the sections a capture of `kind` holds (a POST-code log only
// post_codes, a text trace the write lists too), made once: diff compares those only.
const Json& BootSections(const std::string& kind) {
  static const Json report = [] {
    sim::World world(sim::MakeComponents, Json::object());
    world.Boot();
    return sim::BuildReport(world);
  }();
  const auto only = [](std::initializer_list<const char*> keys) {
    Json out = Json::object();
    for (const char* key : keys) out[key] = report[key];
    return out;
  };
  static const Json log = only({"post_codes"});
  static const Json trace = only({"post_codes", "io_writes", "mmio_writes", "msr_writes"});
  return kind == "text trace" ? trace : log;
}

int One(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const Bytes bytes = in.Take(kMaxCapture);
  const std::string text(bytes.begin(), bytes.end());
  std::string kind;
  Json capture;
  try {
    capture = sim::ReportFromCapture(text, "capture.log", &kind);
  } catch (const sim::ScenarioError& e) {
    if (std::string(e.what()).rfind("capture.log", 0) != 0) std::abort();
    return 0;
  }
  if (kind != "text trace" && kind != "POST-code log") std::abort();
  capture.erase("schema_version");
  const Json& boot = BootSections(kind);
  for (auto it = capture.begin(); it != capture.end(); ++it) {
    if (!boot.contains(it.key())) std::abort();  // a section diff would not compare
  }
  sim::DiffOptions options;
  options.ignore_time = flags & 1;
  const std::vector<sim::DiffChange> changes = sim::DiffChanges(boot, capture, options);
  if (flags & 2) {
    (void)sim::DiffJson(changes).dump(2);
  } else {
    (void)sim::FormatDiff(changes);
  }
  return 0;
}

Bytes Seed(uint8_t flags, const std::string& text) {
  Bytes out = {flags};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  // The built-in board's own text trace, its first 200 lines (whole it is some 2 MB).
  sim::World world(sim::MakeComponents, Json{{"timing", {{"trace", true}}}});
  world.Boot();
  const std::string trace = sim::TraceText(world);
  size_t end = 0;
  for (int line = 0; line < 200 && end != std::string::npos; ++line)
    end = trace.find('\n', end + 1);
  out.emplace_back("trace-head",
                   Seed(0, trace.substr(0, end == std::string::npos ? end : end + 1)));
  out.emplace_back("post-codes", Seed(1, "0x5F\n# a comment\n50\n"));
  out.emplace_back("post-codes-timed", Seed(2, "100.05 ms 0x50\n12.5us 0x51\n3 s 5F\n"));
  out.emplace_back("trace-lines",
                   Seed(0,
                        "1.1 us mmio W 0x10 w1 0x00 post\n"
                        "2.0 us io W 0x80 w1 0x5F post POST\n"
                        "3.25 us msr W 0x1A0 w8 0x0000000000000001 cpu IA32_MISC_ENABLE\n"
                        "events:\n"));
  out.emplace_back("long-line",
                   Seed(0, std::string(50000, ' ') + "1.1 us mmio W 0x10 w1 0x00 post\n"));
  out.emplace_back("not-a-code", Seed(0, "0x5F\nhello\n"));
  return out;
}

const fuzz::Register kRegister({"capture", One, Seeds});

}  // namespace
