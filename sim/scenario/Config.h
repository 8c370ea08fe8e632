// Strict reading of scenario sections: every key must be known, every value of the right type
// and range. A problem names the key and what is wrong.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pi/PiTypes.h"
#include "sim/base/Format.h"
#include "sim/base/JsonText.h"
#include "sim/foundation/Guid.h"

namespace sim {

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses a number given as a JSON number or a string: decimal digits ("31", and "010" is 10: a
// leading 0 is not octal) or 0x and hex digits ("0x1F"), with no sign, space or other text.
// Throws ScenarioError.
uint64_t ParseNumber(const Json& value, const std::string& path, uint64_t max);

// A scenario built in memory (not read from text) holds to what text reading checks: at most
// kMaxJsonDepth deep, every key printable ASCII. Throws ScenarioError naming where.
void CheckScenarioShape(const Json& scenario);

// The keys asked for at each object of a scenario, shared by every section opened on it, so that
// several components may read one object and a key none of them knows is still caught.
struct ConfigContext {
  std::map<std::string, std::pair<const Json*, std::set<std::string>>> sections;
  // Directory of the scenario file: relative file names in the scenario are taken from it.
  std::string base_dir;
  // Throws on the first key that no reader asked for.
  void Finish() const;
};

class ConfigSection {
 public:
  // section may be null (absent): every getter then gives its default.
  ConfigSection(const Json* section, std::string path, std::shared_ptr<ConfigContext> context);
  // A stand-alone section (its own context).
  ConfigSection(const Json* section, std::string path);

  bool present() const { return json_ != nullptr; }
  const std::string& path() const { return path_; }

  uint64_t Number(const char* key, uint64_t fallback, uint64_t max = UINT32_MAX);
  bool Bool(const char* key, bool fallback);
  std::string String(const char* key, const std::string& fallback);
  // A file name; a relative one is taken from the scenario file's directory. Empty when absent;
  // an empty name given is an error.
  std::string Path(const char* key);
  // One of the names, or the fallback.
  std::string Choice(const char* key, std::initializer_list<const char*> names,
                     const std::string& fallback);
  std::optional<EFI_GUID> Guid(const char* key);
  // A sub-object (absent: a section that gives defaults).
  ConfigSection Child(const char* key);
  // The raw value of a key (null when absent); marks it as known.
  const Json* Raw(const char* key);
  bool Has(const char* key) const;
  // Every key of the object (for maps keyed by name or offset); marks them known.
  std::vector<std::string> Keys();

  // Throws on any key that no reader of any section asked for.
  void Finish() { context_->Finish(); }
  const std::shared_ptr<ConfigContext>& context() const { return context_; }

  [[noreturn]] void Fail(const std::string& key, const std::string& what) const;

 private:
  const Json* json_;
  std::string path_;
  std::shared_ptr<ConfigContext> context_;
  std::set<std::string>* known_ = nullptr;
};

}  // namespace sim
