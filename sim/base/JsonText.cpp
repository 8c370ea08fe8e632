#include "sim/base/JsonText.h"

#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

namespace sim {
namespace {

// Builds the value as the parser reports it, checking each limit as the text reaches it, so
// nothing deeper than the limit is ever built (and no recursive walk meets it later).
class Builder {
 public:
  Builder(Json& root, const JsonTextLimits& limits) : root_(root), limits_(limits) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(Json::number_integer_t value) { return Put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return Put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return Put(value); }
  bool string(Json::string_t& value) { return Put(std::move(value)); }
  bool binary(Json::binary_t& value) { return Put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& key) {
    Json& object = *open_.back().value;
    if (limits_.ascii_keys && !IsPrintableAscii(key)) {
      Fail("key " + Shown(Json(key)) + " holds a NUL, control or non-ASCII character");
    }
    if (object.contains(key)) Fail("given twice in one object", &key);
    open_.back().key = key;
    element_ = &object[key];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const Json::exception& error) {
    // The library quotes the text it read last, which may hold any byte.
    std::string message;
    for (const char c : std::string_view(error.what())) {
      if (c >= 0x20 && c <= 0x7E) {
        message += c;
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned char>(c));
        message += escaped;
      }
    }
    // Syntax errors carry a line and a column; a number out of range only the token.
    if (message.find(" at line ") == std::string::npos) {
      message += " (at byte " + std::to_string(position) + ")";
    }
    throw JsonTextError(JsonTextError::kSyntax, message);
  }

 private:
  struct Level {
    Json* value;
    std::string key;  // the object key being read, for messages
  };

  bool Put(Json value) {
    Place(std::move(value));
    return true;
  }

  Json* Place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *open_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    *element_ = std::move(value);
    return element_;
  }

  bool Open(Json container) {
    if (limits_.start_depth + open_.size() >= limits_.max_depth) {
      Fail("nesting deeper than " + std::to_string(limits_.max_depth) +
           " levels (objects and arrays inside each other)");
    }
    // The path names this container by its key or list index in the one that holds it.
    std::string name;
    if (!open_.empty()) {
      const Json& top = *open_.back().value;
      name = top.is_array() ? "[" + std::to_string(top.size()) + "]" : open_.back().key;
    }
    Json* placed = Place(std::move(container));
    open_.push_back({placed, ""});
    names_.push_back(std::move(name));
    return true;
  }

  bool Close() {
    open_.pop_back();
    names_.pop_back();
    return true;
  }

  // The dotted path of the innermost open container, and of a key in it.
  std::string Path(const std::string* key) const {
    std::string path;
    auto add = [&path](const std::string& n) {
      if (!n.empty() && n[0] == '[') {
        path += n;
      } else {
        path += (path.empty() ? "" : ".") + (IsPrintableAscii(n) ? n : Shown(Json(n)));
      }
    };
    for (size_t i = 1; i < names_.size(); ++i) add(names_[i]);
    if (key != nullptr) add(*key);
    // A path of many levels is shown by its start and its end.
    constexpr size_t kShown = 160;
    if (path.size() > kShown)
      path = path.substr(0, kShown / 2) + "..." + path.substr(path.size() - kShown / 2);
    return path;
  }

  [[noreturn]] void Fail(const std::string& what, const std::string* key = nullptr) const {
    const std::string path = Path(key);
    throw JsonTextError(JsonTextError::kLimit, path.empty() ? what : path + ": " + what);
  }

  Json& root_;
  const JsonTextLimits& limits_;
  std::vector<Level> open_;
  std::vector<std::string> names_;
  Json* element_ = nullptr;
};

}  // namespace

bool IsPrintableAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string Shown(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

Json ParseJsonText(std::string_view text, const JsonTextLimits& limits) {
  Json root;
  Builder builder(root, limits);
  Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true);
  return root;
}

}  // namespace sim
