#include "sim/report/Capture.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim/base/Format.h"
#include "sim/report/Findings.h"
#include "sim/report/Report.h"
#include "sim/scenario/Config.h"

namespace sim {
namespace {

// A time as the reports give it, from microseconds read as text.
double ReportTime(double us) { return Us(static_cast<uint64_t>(std::llround(us * 1000.0))); }

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A POST code: "0x5F" or "5F", one byte.
std::optional<uint8_t> Code(const std::string& word) {
  const std::string digits =
      word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0 ? word.substr(2) : word;
  if (digits.empty() || digits.size() > 2 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(std::stoul(digits, nullptr, 16));
}

// Microseconds per unit.
std::optional<double> Unit(const std::string& unit) {
  if (unit == "s") return 1e6;
  if (unit == "ms") return 1e3;
  if (unit == "us") return 1.0;
  if (unit == "ns") return 1e-3;
  return std::nullopt;
}

// "12.5", "12.5ms": a decimal time and its unit (microseconds when none is given).
std::optional<double> Time(const std::string& word, const std::string* next_unit, bool* took_next) {
  *took_next = false;
  size_t end = 0;
  while (end < word.size() &&
         (std::isdigit(static_cast<unsigned char>(word[end])) || word[end] == '.')) {
    ++end;
  }
  if (end == 0 || word.find_first_of("0123456789") >= end) return std::nullopt;
  const double number = std::strtod(word.substr(0, end).c_str(), nullptr);
  if (end < word.size()) {
    const auto unit = Unit(word.substr(end));
    if (!unit) return std::nullopt;
    return number * *unit;
  }
  if (next_unit != nullptr) {
    if (const auto unit = Unit(*next_unit)) {
      *took_next = true;
      return number * *unit;
    }
  }
  return number;
}

Json PostCode(std::optional<double> time_us, uint8_t code) {
  Json entry = Json::object();
  if (time_us) entry["time_us"] = ReportTime(*time_us);
  entry["code"] = Hex(code, 2);
  const PostCodeMeaning* m = DecodePostCode(code);
  entry["name"] = m != nullptr ? m->name : "";
  entry["meaning"] = m != nullptr ? m->meaning : "a code the module does not write";
  return entry;
}

// One access line of a text trace:
//   TIME us KIND R|W 0xADDRESS wWIDTH 0xVALUE DEVICE [REGISTER] ...
// read word by word: a line of any length costs one pass and no recursion.
struct TraceLine {
  double time_us;
  std::string kind;  // "mmio", "io", "msr", "cpuid"
  bool write;
  uint64_t address;
  unsigned width;
  uint64_t value;
  std::string device;
  std::string reg;  // empty when the line names none
};

bool IsDecimalTime(const std::string& w) {
  const size_t dot = w.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == w.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i != dot && !std::isdigit(static_cast<unsigned char>(w[i]))) return false;
  }
  return true;
}

// "0x" and 1 to 16 upper-case hex digits, as the trace writes them.
std::optional<uint64_t> TraceHex(const std::string& w) {
  if (w.size() < 3 || w.size() > 18 || w.compare(0, 2, "0x") != 0) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 2; i < w.size(); ++i) {
    const char c = w[i];
    if (c >= '0' && c <= '9') {
      v = v << 4 | static_cast<uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      v = v << 4 | static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// A device or register name as the trace writes it: printable ASCII. Other bytes would reach
// the report's JSON text, which must be valid UTF-8.
bool IsTraceName(const std::string& w) {
  for (const char c : w) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

// `w`: the line's Words().
std::optional<TraceLine> ParseTraceLine(const std::vector<std::string>& w) {
  if (w.size() < 8 || !IsDecimalTime(w[0]) || w[1] != "us") return std::nullopt;
  if (w[2] != "mmio" && w[2] != "io" && w[2] != "msr" && w[2] != "cpuid") return std::nullopt;
  if (w[3] != "R" && w[3] != "W") return std::nullopt;
  const auto address = TraceHex(w[4]);
  const auto value = TraceHex(w[6]);
  if (!address || !value || w[5].size() != 2 || w[5][0] != 'w' ||
      !std::isdigit(static_cast<unsigned char>(w[5][1])) || !IsTraceName(w[7]) ||
      (w.size() > 8 && !IsTraceName(w[8]))) {
    return std::nullopt;
  }
  return TraceLine{std::strtod(w[0].c_str(), nullptr),
                   w[2],
                   w[3] == "W",
                   *address,
                   static_cast<unsigned>(w[5][1] - '0'),
                   *value,
                   w[7],
                   w.size() > 8 ? w[8] : std::string()};
}

}  // namespace

Json ReportFromCapture(const std::string& text, const std::string& name, std::string* kind) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A text trace starts with an access line. Text with no line at all is neither form: an
  // empty log compared with a boot would only say that every POST code is missing.
  bool trace = false;
  bool empty = true;
  for (const std::string& line : lines) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    trace = ParseTraceLine(words).has_value();
    empty = false;
    break;
  }
  if (empty) {
    throw ScenarioError(name +
                        ": the file is empty (a POST-code log has one code a line, "
                        "e.g. \"0x5F\" or \"100.05 ms 0x50\")");
  }
  Json report = {{"schema_version", kReportSchemaVersion}};
  if (trace) {
    *kind = "text trace";
    Json posts = Json::array(), io = Json::array(), mmio = Json::array(), msr = Json::array();
    for (const std::string& line : lines) {
      if (line.rfind("events:", 0) == 0) break;
      const std::optional<TraceLine> m = ParseTraceLine(Words(line));
      if (!m || !m->write) continue;
      const std::string& kindname = m->kind;
      const double time = ReportTime(m->time_us);
      const std::string device = m->device == "UNCLAIMED" ? "unclaimed" : m->device;
      Json write = {{"time_us", time},   {"address", Hex(m->address, kindname == "io" ? 4 : 8)},
                    {"width", m->width}, {"value", Hex(m->value, static_cast<int>(m->width) * 2)},
                    {"device", device},  {"register", m->reg}};
      const uint64_t address = m->address;
      const uint64_t value = m->value;
      if (kindname == "io") {
        if (address == 0x80 && device == "post")
          posts.push_back(PostCode(time, static_cast<uint8_t>(value)));
        io.push_back(std::move(write));
      } else if (kindname == "mmio") {
        mmio.push_back(std::move(write));
      } else if (kindname == "msr") {
        msr.push_back(std::move(write));
      }
    }
    report["post_codes"] = posts;
    report["io_writes"] = io;
    report["mmio_writes"] = mmio;
    report["msr_writes"] = msr;
    return report;
  }
  *kind = "POST-code log";
  Json posts = Json::array();
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::vector<std::string> words = Words(lines[n]);
    if (words.empty() || words[0][0] == '#') continue;
    std::optional<double> time;
    size_t code_at = 0;
    if (words.size() >= 2) {
      bool took_unit = false;
      const auto t = Time(words[0], &words[1], &took_unit);
      const size_t next = took_unit ? 2 : 1;
      if (t && next < words.size() && Code(words[next])) {
        time = t;
        code_at = next;
      }
    }
    const auto code = Code(words[code_at]);
    if (!code) {
      throw ScenarioError(name + ":" + std::to_string(n + 1) + ": \"" + lines[n] +
                          "\" is not a POST code (a line is [TIME [UNIT]] CODE, e.g. \"0x5F\" "
                          "or \"100.05 ms 0x50\")");
    }
    posts.push_back(PostCode(time, *code));
  }
  report["post_codes"] = posts;
  return report;
}

}  // namespace sim
