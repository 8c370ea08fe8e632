// "variables": the variable store, each variable absent, edited over a zeroed image, or read
// from a raw file, an efivarfs file or hex bytes, and the faults of GetVariable.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/scenario/World.h"

namespace sim {

struct VariableSetting {
  std::string name;
  EFI_GUID guid;
  bool present = true;
  uint32_t size = 0;
  std::map<uint32_t, std::pair<uint64_t, uint8_t>> edits;  // offset -> value, width
  std::string file;                                        // raw contents
  std::string efivarfs;                                    // 4 attribute bytes, then the data
  std::string hex;                                         // contents as hex
  uint32_t attributes = 7;
  uint32_t fail_status = 0;  // not 0: GetVariable fails with this status
};

class VariablesComponent : public Component {
 public:
  const char* Name() const override { return "variables"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;
  const std::vector<VariableSetting>& variables() const { return variables_; }
  // The bytes a variable setting gives (throws ScenarioError on an unreadable file).
  static std::vector<uint8_t> Contents(const VariableSetting& setting, uint32_t* attributes);

 private:
  std::vector<VariableSetting> variables_;
};

}  // namespace sim
