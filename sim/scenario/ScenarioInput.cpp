#include "sim/scenario/ScenarioInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "sim/base/JsonText.h"
#include "sim/scenario/World.h"

namespace sim {
namespace {

std::string SizeText(uint64_t bytes) {
  if (bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// A command-line argument in a message: as typed when it is printable, else quoted and escaped;
// a long one by its start.
std::string Named(const std::string& text) {
  constexpr size_t kShown = 80;
  const std::string start = text.size() > kShown ? text.substr(0, kShown) : text;
  const std::string shown = IsPrintableAscii(start) ? start : Shown(Json(start));
  return text.size() > kShown ? shown + "..." : shown;
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::vector<uint8_t> ReadBoundedFile(const std::string& path, uint64_t limit,
                                     const std::string& key) {
  const std::string prefix = key.empty() ? "" : key + ": ";
  const std::string shown = Shown(Json(path));
  if (path.find('\0') != std::string::npos) {
    throw ScenarioError(prefix + "the file name " + shown + " holds a NUL character");
  }
  // Non-blocking, so a pipe without a writer is seen (and refused) rather than waited on; large
  // file offsets, so a file past 2 GiB is seen at its size on IA-32.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_LARGEFILE)};
  if (file.fd < 0) {
    throw ScenarioError(prefix + "cannot read file " + shown + ": " + std::strerror(errno));
  }
  struct stat64 st;
  if (::fstat64(file.fd, &st) != 0) {
    throw ScenarioError(prefix + "cannot read file " + shown + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw ScenarioError(prefix + shown + " is " + FileKind(st.st_mode) + ", not a regular file");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit) {
    throw ScenarioError(prefix + shown + " is larger than " + SizeText(limit) + " (" +
                        std::to_string(size) + " bytes)");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t done = 0;
  for (;;) {
    // One byte more than the size: a file that grew since its size was read is caught too.
    if (done == bytes.size()) bytes.resize(done + 1);
    const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ScenarioError(prefix + "cannot read file " + shown + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (done > limit) {
      throw ScenarioError(prefix + shown + " is larger than " + SizeText(limit));
    }
  }
  bytes.resize(done);
  return bytes;
}

Json ParseScenarioText(std::string_view text, const std::string& source) {
  try {
    return ParseJsonText(text);
  } catch (const JsonTextError& e) {
    if (e.kind == JsonTextError::kSyntax) {
      throw ScenarioError(source + " is not valid JSON: " + e.what());
    }
    throw ScenarioError(source + ": " + e.what());
  }
}

void ApplyWith(Json& scenario, const std::string& arg) {
  const std::string where = "--with " + Named(arg);
  const auto equals = arg.find('=');
  if (equals == std::string::npos || equals == 0) throw UsageError(where + ": expected KEY=VALUE");
  std::vector<std::string> keys;
  std::stringstream path(arg.substr(0, equals));
  for (std::string key; std::getline(path, key, '.');) {
    if (key.empty()) throw UsageError(where + ": empty key in the path");
    if (!IsPrintableAscii(key)) {
      throw UsageError(where + ": the key " + Shown(Json(key)) +
                       " holds a NUL, control or non-ASCII character");
    }
    keys.push_back(key);
  }
  if (keys.empty() || arg[equals - 1] == '.') throw UsageError(where + ": empty key in the path");
  if (keys.size() >= kMaxJsonDepth) {
    throw UsageError(where + ": the key path is deeper than " + std::to_string(kMaxJsonDepth) +
                     " levels");
  }
  // The value is JSON when it parses as JSON; otherwise it is taken as text. JSON that breaks a
  // limit is an error: the path and the value together stay within the nesting limit.
  const std::string text = arg.substr(equals + 1);
  Json value;
  try {
    value = ParseJsonText(text, JsonTextLimits{kMaxJsonDepth, keys.size(), true});
  } catch (const JsonTextError& e) {
    if (e.kind != JsonTextError::kSyntax) throw ScenarioError(where + ": " + e.what());
    value = text;
  }
  Json* at = &scenario;
  std::string walked;
  for (const std::string& key : keys) {
    if (at->is_null()) *at = Json::object();
    if (!at->is_object()) {
      throw UsageError(where + ": " + (walked.empty() ? "the scenario" : walked) +
                       " is not an object in the scenario");
    }
    at = &(*at)[key];
    walked += (walked.empty() ? "" : ".") + key;
  }
  *at = std::move(value);
}

void ApplySet(Json& scenario, const std::string& arg, ComponentFactory make_components) {
  const std::string where = "--set " + Named(arg);
  const auto colon = arg.find(':');
  const auto equals = arg.find('=');
  if (colon == 0 || colon == std::string::npos || equals == std::string::npos || equals < colon) {
    throw UsageError(where + ": expected NAME:OFFSET=VALUE[:WIDTH], e.g. Setup:0x358=2");
  }
  const std::string name = arg.substr(0, colon);
  if (!IsPrintableAscii(name)) {
    throw UsageError(where + ": the variable name holds a NUL, control or non-ASCII character");
  }
  const std::string offset = arg.substr(colon + 1, equals - colon - 1);
  std::string value = arg.substr(equals + 1);
  uint64_t width = 1;
  if (const auto c = value.find(':'); c != std::string::npos) {
    width = ParseNumber(Json(value.substr(c + 1)), where + " (width)", 8);
    value = value.substr(0, c);
  }
  if (width != 1 && width != 2 && width != 4) throw UsageError(where + ": WIDTH must be 1, 2 or 4");
  const uint64_t off = ParseNumber(Json(offset), where + " (offset)", 0xFFFFF);
  const uint64_t val = ParseNumber(Json(value), where + " (value)", WidthMask(width));
  // The variable must be one the board has: the scenario's own, or the built-in board's.
  Json& variables = scenario["variables"];
  if (variables.is_null()) variables = Json::object();
  if (!variables.is_object()) {
    throw ScenarioError("variables: expected an object, got " + Shown(variables));
  }
  const bool in_scenario = variables.contains(name);
  if (in_scenario && variables[name].is_null()) {
    throw UsageError(where + ": the scenario makes " + name + " absent");
  }
  if (!in_scenario && !World::DefaultScenario(make_components)["variables"].contains(name)) {
    throw UsageError(where + ": the board has no variable " + name +
                     " (add it under \"variables\" first)");
  }
  Json& variable = variables[name];
  if (!variable.is_null() && !variable.is_object()) {
    throw ScenarioError("variables." + name + ": expected an object, got " + Shown(variable));
  }
  Json& edits = variable["edits"];
  if (!edits.is_null() && !edits.is_object()) {
    throw ScenarioError("variables." + name + ".edits: expected an object, got " + Shown(edits));
  }
  // One key per offset, whatever spelling the scenario used for it.
  if (edits.is_object()) {
    for (auto it = edits.begin(); it != edits.end();) {
      uint64_t existing = 0;
      try {
        existing = ParseNumber(Json(it.key()), "", 0xFFFFF);
      } catch (const ScenarioError&) {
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
  edits[Hex(off)] = {{"value", Hex(val)}, {"width", width}};
}

}  // namespace sim
