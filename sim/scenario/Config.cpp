#include "sim/scenario/Config.h"

#include <cstdio>

namespace sim {

uint64_t ParseNumber(const Json& value, const std::string& path, uint64_t max) {
  uint64_t result = 0;
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) throw ScenarioError(path + ": must not be negative, got " + value.dump());
    result = static_cast<uint64_t>(v);
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    size_t used = 0;
    try {
      result = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    if (text.empty() || used != text.size() || text[0] == '-') {
      throw ScenarioError(path + ": expected a number (such as 12 or \"0x1F\"), got " +
                          value.dump());
    }
  } else {
    throw ScenarioError(path + ": expected a number, got " + value.dump());
  }
  if (result > max) {
    throw ScenarioError(path + ": " + value.dump() + " is out of range (at most " + Hex(max) + ")");
  }
  return result;
}

ConfigSection::ConfigSection(const Json* section, std::string path)
    : ConfigSection(section, std::move(path), std::make_shared<ConfigContext>()) {}

ConfigSection::ConfigSection(const Json* section, std::string path,
                             std::shared_ptr<ConfigContext> context)
    : json_(section), path_(std::move(path)), context_(std::move(context)) {
  if (json_ != nullptr && json_->is_null()) json_ = nullptr;
  if (json_ != nullptr && !json_->is_object()) {
    throw ScenarioError((path_.empty() ? std::string("scenario") : path_) +
                        ": expected an object, got " + json_->dump());
  }
  auto& entry = context_->sections[path_];
  if (json_ != nullptr) entry.first = json_;
  known_ = &entry.second;
}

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
  known_->insert(key);
  if (json_ == nullptr) return nullptr;
  auto it = json_->find(key);
  if (it == json_->end() || it->is_null()) return nullptr;
  return &*it;
}

bool ConfigSection::Has(const char* key) const {
  return json_ != nullptr && json_->contains(key) && !(*json_)[key].is_null();
}

uint64_t ConfigSection::Number(const char* key, uint64_t fallback, uint64_t max) {
  const Json* v = Raw(key);
  if (v == nullptr) return fallback;
  return ParseNumber(*v, path_.empty() ? key : path_ + "." + key, max);
}

bool ConfigSection::Bool(const char* key, bool fallback) {
  const Json* v = Raw(key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) Fail(key, "expected true or false, got " + v->dump());
  return v->get<bool>();
}

std::string ConfigSection::String(const char* key, const std::string& fallback) {
  const Json* v = Raw(key);
  if (v == nullptr) return fallback;
  if (!v->is_string()) Fail(key, "expected a string, got " + v->dump());
  return v->get<std::string>();
}

std::string ConfigSection::Path(const char* key) {
  const std::string name = String(key, "");
  if (name.empty() || name[0] == '/' || context_->base_dir.empty()) return name;
  return context_->base_dir + "/" + name;
}

std::string ConfigSection::Choice(const char* key, std::initializer_list<const char*> names,
                                  const std::string& fallback) {
  const std::string value = String(key, fallback);
  std::string all;
  for (const char* name : names) {
    if (value == name) return value;
    all += all.empty() ? name : std::string(", ") + name;
  }
  Fail(key, "\"" + value + "\" is not one of " + all);
}

std::optional<EFI_GUID> ConfigSection::Guid(const char* key) {
  const Json* v = Raw(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) Fail(key, "expected a GUID string, got " + v->dump());
  auto g = ParseGuid(v->get<std::string>());
  if (!g) Fail(key, "\"" + v->get<std::string>() + "\" is not a GUID in registry form");
  return g;
}

ConfigSection ConfigSection::Child(const char* key) {
  const Json* v = Raw(key);
  return ConfigSection(v, path_.empty() ? key : path_ + "." + key, context_);
}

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
