/*
 * Turns scenario JSON into checked values and catches keys nobody reads. Each ConfigSection getter
 * goes through Raw, which records the key in the ConfigContext entry for that section's path, then
 * checks the type and range or gives the fallback. Sections opened on the same path with the same
 * context share that entry. Finish compares the recorded keys with those present, so it must run
 * after the last reader has asked for its keys. Problems are thrown as ScenarioError with the
 * dotted path in front.
 */
#include "sim/scenario/Config.h"

#include <cstdio>
#include <vector>

#include "sim/base/JsonText.h"

namespace sim {

namespace {

enum class Digits { kOk, kNotANumber, kTooLarge };

// Decimal digits, or "0x"/"0X" and hex digits; nothing else (no sign, space or suffix). A leading
// 0 is decimal, not octal.
Digits ParseDigits(const std::string& text, uint64_t* out) {
  size_t i = 0;
  uint64_t base = 10;
  // A prefix needs at least one digit after it: "0x" alone has size 2, stays decimal and fails at
  // the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == text.size()) return Digits::kNotANumber;
  uint64_t value = 0;
  // Scanning goes on after an overflow, so that text with a bad character further on is reported
  // as not a number rather than as too large.
  bool too_large = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return Digits::kNotANumber;
    }
    // Tests before multiplying, since the product itself would wrap. In base 10 with value
    // 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes as UINT64_MAX;
    // digit 6 lowers the limit to 1844674407370955160 and is too large.
    if (value > (UINT64_MAX - digit) / base) too_large = true;
    value = value * base + digit;
  }
  *out = value;
  return too_large ? Digits::kTooLarge : Digits::kOk;
}

}  // namespace

uint64_t ParseNumber(const Json& value, const std::string& path, uint64_t max) {
  uint64_t result = 0;
  // Unsigned must be tested first: is_number_integer is also true for unsigned values, and reading
  // a large one as int64_t would turn it negative.
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) throw ScenarioError(path + ": must not be negative, got " + Shown(value));
    result = static_cast<uint64_t>(v);
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // ParseDigits would refuse the sign anyway; this check only gives a clearer message.
    if (!text.empty() && text[0] == '-') {
      throw ScenarioError(path + ": must not be negative, got " + Shown(value));
    }
    const Digits digits = ParseDigits(text, &result);
    if (digits == Digits::kNotANumber) {
      throw ScenarioError(path + ": expected a number (such as 12 or \"0x1F\"), got " +
                          Shown(value));
    }
    if (digits == Digits::kTooLarge) {
      throw ScenarioError(path + ": " + Shown(value) + " is out of range (at most " + Hex(max) +
                          ")");
    }
  } else {
    // Fractions land here too, along with booleans, null, arrays and objects: 12.0 is refused
    // although its value is whole.
    throw ScenarioError(path + ": expected a number, got " + Shown(value));
  }
  if (result > max) {
    throw ScenarioError(path + ": " + Shown(value) + " is out of range (at most " + Hex(max) + ")");
  }
  return result;
}

// Walks the document with an explicit stack instead of recursion, so deep nesting cannot exhaust
// the call stack before the depth check sees it. The root has depth 1; in {"a":{"b":[{}]}} the
// innermost object has depth 4 and path "a.b[0]". The last container pushed is visited first,
// which decides the error reported when there are several.
void CheckScenarioShape(const Json& scenario) {
  struct Open {
    const Json* value;
    std::string path;
    size_t depth;
  };
  std::vector<Open> open = {{&scenario, "", 1}};
  while (!open.empty()) {
    // Taken off the stack before children are pushed, because push_back may reallocate and leave a
    // reference to the old entry dangling.
    const Open o = std::move(open.back());
    open.pop_back();
    // Only the root can be a scalar here, since the loops below push nothing but objects and
    // arrays.
    if (!o.value->is_object() && !o.value->is_array()) continue;
    const std::string where = o.path.empty() ? "scenario" : o.path;
    if (o.depth > kMaxJsonDepth) {
      throw ScenarioError(where + ": nesting deeper than " + std::to_string(kMaxJsonDepth) +
                          " levels (objects and arrays inside each other)");
    }
    if (o.value->is_array()) {
      for (size_t i = 0; i < o.value->size(); ++i) {
        const Json& e = (*o.value)[i];
        if (e.is_object() || e.is_array()) {
          open.push_back({&e, o.path + "[" + std::to_string(i) + "]", o.depth + 1});
        }
      }
      continue;
    }
    for (auto it = o.value->begin(); it != o.value->end(); ++it) {
      if (!IsPrintableAscii(it.key())) {
        throw ScenarioError(where + ": key " + Shown(Json(it.key())) +
                            " holds a NUL, control or non-ASCII character");
      }
      if (it->is_object() || it->is_array()) {
        open.push_back({&*it, o.path.empty() ? it.key() : o.path + "." + it.key(), o.depth + 1});
      }
    }
  }
}

// The fresh context has an empty base_dir, so Path returns relative names unchanged, and Finish
// covers only this section and its children.
ConfigSection::ConfigSection(const Json* section, std::string path)
    : ConfigSection(section, std::move(path), std::make_shared<ConfigContext>()) {}

ConfigSection::ConfigSection(const Json* section, std::string path,
                             std::shared_ptr<ConfigContext> context)
    : json_(section), path_(std::move(path)), context_(std::move(context)) {
  // An explicit JSON null is treated as an absent section, so its getters give their defaults.
  if (json_ != nullptr && json_->is_null()) json_ = nullptr;
  if (json_ != nullptr && !json_->is_object()) {
    throw ScenarioError((path_.empty() ? std::string("scenario") : path_) +
                        ": expected an object, got " + Shown(*json_));
  }
  auto& entry = context_->sections[path_];
  // An absent section must not wipe the pointer that an earlier reader of the same path stored.
  if (json_ != nullptr) entry.first = json_;
  // The pointer stays valid while other sections are added, because std::map does not move its
  // nodes; context_ keeps the map alive.
  known_ = &entry.second;
}

// Goes through the paths in sorted order and stops at the first key missing from the known set. A
// key whose value is null still has to be known. An object fetched with Raw but never opened as a
// section has no entry, so its inner keys are not checked.
void ConfigContext::Finish() const {
  for (const auto& [path, entry] : sections) {
    const Json* json = entry.first;
    if (json == nullptr) continue;
    for (auto it = json->begin(); it != json->end(); ++it) {
      if (entry.second.count(it.key()) != 0) continue;
      std::string all;
      for (const std::string& k : entry.second) all += (all.empty() ? "" : ", ") + k;
      throw ScenarioError((path.empty() ? it.key() : path + "." + it.key()) +
                          ": unknown key (known here: " + all + ")");
    }
  }
}

void ConfigSection::Fail(const std::string& key, const std::string& what) const {
  throw ScenarioError((path_.empty() ? key : path_ + "." + key) + ": " + what);
}

const Json* ConfigSection::Raw(const char* key) {
  // Marked before the lookup, so a key that is absent still appears in the "known here" list of
  // Finish.
  known_->insert(key);
  if (json_ == nullptr) return nullptr;
  auto it = json_->find(key);
  if (it == json_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Does not mark the key as known. The contains test must come before the const operator[], which
// has undefined behaviour for a missing key.
bool ConfigSection::Has(const char* key) const {
  return json_ != nullptr && json_->contains(key) && !(*json_)[key].is_null();
}

// The fallback is returned as it is, without a check against max.
uint64_t ConfigSection::Number(const char* key, uint64_t fallback, uint64_t max) {
  const Json* v = Raw(key);
  if (v == nullptr) return fallback;
  return ParseNumber(*v, path_.empty() ? key : path_ + "." + key, max);
}

bool ConfigSection::Bool(const char* key, bool fallback) {
  const Json* v = Raw(key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) Fail(key, "expected true or false, got " + Shown(*v));
  return v->get<bool>();
}

std::string ConfigSection::String(const char* key, const std::string& fallback) {
  const Json* v = Raw(key);
  if (v == nullptr) return fallback;
  if (!v->is_string()) Fail(key, "expected a string, got " + Shown(*v));
  return v->get<std::string>();
}

std::string ConfigSection::Path(const char* key) {
  const std::string name = String(key, "");
  // String gives "" both for an absent key and for an empty name; Has tells them apart. A null
  // value counts as absent and so means no file.
  if (name.empty() && Has(key)) Fail(key, "an empty file name (leave the key out for none)");
  // The name goes to the system as is and into messages: a NUL would cut it short, a control
  // or non-ASCII character would garble the message.
  if (!IsPrintableAscii(name)) {
    Fail(key, "the file name " + Shown(Json(name)) +
                  " holds a NUL, control or non-ASCII character");
  }
  // Only a leading '/' makes a name absolute. With base_dir "/a/b", "x.bin" becomes "/a/b/x.bin".
  if (name.empty() || name[0] == '/' || context_->base_dir.empty()) return name;
  return context_->base_dir + "/" + name;
}

std::string ConfigSection::Choice(const char* key, std::initializer_list<const char*> names,
                                  const std::string& fallback) {
  // The fallback goes through the same comparison, so it must be one of the names or an absent key
  // would fail.
  const std::string value = String(key, fallback);
  std::string all;
  for (const char* name : names) {
    if (value == name) return value;
    all += all.empty() ? name : std::string(", ") + name;
  }
  Fail(key, Shown(Json(value)) + " is not one of " + all);
}

std::optional<EFI_GUID> ConfigSection::Guid(const char* key) {
  const Json* v = Raw(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) Fail(key, "expected a GUID string, got " + Shown(*v));
  auto g = ParseGuid(v->get<std::string>());
  if (!g) Fail(key, Shown(*v) + " is not a GUID in registry form");
  return g;
}

ConfigSection ConfigSection::Child(const char* key) {
  const Json* v = Raw(key);
  // An absent key still yields a section with its full path, which lets callers read nested
  // defaults without testing for presence. A value that is not an object throws in the
  // constructor.
  return ConfigSection(v, path_.empty() ? key : path_ + "." + key, context_);
}

// Marks whatever it finds as known, so Finish can no longer catch a misspelt key here: the caller
// has to validate the names. Keys with null values are included.
std::vector<std::string> ConfigSection::Keys() {
  std::vector<std::string> keys;
  if (json_ == nullptr) return keys;
  for (auto it = json_->begin(); it != json_->end(); ++it) {
    known_->insert(it.key());
    keys.push_back(it.key());
  }
  return keys;
}

}  // namespace sim
