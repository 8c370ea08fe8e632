// What peisim reads before a World exists: scenario and report files, the command line's --with
// and --set edits, and the files a scenario names. Every problem is one ScenarioError line that
// names the file or the key.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario/Config.h"
#include "sim/scenario/World.h"

namespace sim {

// A malformed command-line argument: the caller also prints its usage.
struct UsageError : ScenarioError {
  using ScenarioError::ScenarioError;
};

// Size limits of the files a scenario or the command line names.
inline constexpr uint64_t kMaxJsonFileSize = 64ull << 20;     // a scenario or a saved report
inline constexpr uint64_t kMaxVariableFileSize = 1ull << 20;  // variables.*.file, .efivarfs data
inline constexpr uint64_t kMaxFlashImageSize = 32ull << 20;   // the simulated flash

// The bytes of a regular file no larger than `limit`, its size checked before anything is read.
// `key` (such as "variables.Setup.file", or empty) and the file are named in every error: a
// missing or unreadable file, a directory, a device, pipe or socket, a file past the limit.
std::vector<uint8_t> ReadBoundedFile(const std::string& path, uint64_t limit,
                                     const std::string& key);

// JSON text of a scenario or report: at most kMaxJsonDepth deep, no key twice in one object,
// every key printable ASCII. `source` names the text in messages ("board.json", "--with ...").
Json ParseScenarioText(std::string_view text, const std::string& source);

// --with KEY=VALUE: KEY a dotted path as list-keys prints it, VALUE JSON or else text.
void ApplyWith(Json& scenario, const std::string& arg);
// --set NAME:OFFSET=VALUE[:WIDTH]: an edit of variable NAME that stands over any edit of the same
// offset the scenario gives. NAME is the scenario's variable or one of the board's that
// `make_components` makes.
void ApplySet(Json& scenario, const std::string& arg, ComponentFactory make_components);

}  // namespace sim
