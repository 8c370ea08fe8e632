// JSON text read with limits, before any value is built: nesting depth, duplicate keys and
// (optionally) keys that are not printable ASCII stop the parse with a message that names where.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/base/Format.h"

namespace sim {

// Objects and arrays inside each other, the outermost counted as 1. Ample for scenarios (a
// variable edit is 5 deep) and reports (6); far below what a recursive walk could overflow on.
inline constexpr size_t kMaxJsonDepth = 64;

struct JsonTextError : std::runtime_error {
  // kSyntax: not JSON at all (or a number no JSON value can hold); kLimit: JSON that breaks a
  // limit (depth, a duplicate key, a key's characters).
  enum Kind { kSyntax, kLimit };
  JsonTextError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
  Kind kind;
};

struct JsonTextLimits {
  size_t max_depth = kMaxJsonDepth;
  // Levels the text's value sits below (a --with value under its key path).
  size_t start_depth = 0;
  // Keys must be printable ASCII (0x20-0x7E): no NUL, control or non-ASCII character.
  bool ascii_keys = true;
};

// Parses a whole JSON text. Throws JsonTextError: a syntax error (the library's message with its
// line and column), a number out of range, nesting past max_depth, a key given twice in one
// object, or (with ascii_keys) a key that is not printable ASCII; each names the dotted path of
// the object (list entries as [N]).
Json ParseJsonText(std::string_view text, const JsonTextLimits& limits = {});

// Whether every character is printable ASCII (0x20-0x7E).
bool IsPrintableAscii(std::string_view text);

// A value as one line of ASCII for a message: non-ASCII characters escaped, malformed UTF-8
// replaced, never a throw.
std::string Shown(const Json& value);

}  // namespace sim
