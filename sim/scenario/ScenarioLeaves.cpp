/*
 * Flattens a scenario into settings that can be varied one at a time. ScenarioLeaves hands each
 * top-level section it keeps to Collect, which walks objects and arrays depth first and stores a
 * JSON pointer with each leaf; SetLeaf writes a new value back through that pointer. Nulls,
 * fractions and ordinary text give no leaf.
 */
#include "sim/scenario/ScenarioLeaves.h"

#include <algorithm>

namespace sim {
namespace {

constexpr const char* kSkippedSections[] = {"boot_mode", "timing", "foundation", "variables"};

uint8_t BytesFor(uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFF) return 4;
  return 8;
}

void Collect(const Json& node, const Json::json_pointer& path, std::vector<ScenarioLeaf>& out) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) Collect(*it, path / it.key(), out);
    return;
  }
  if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) Collect(node[i], path / i, out);
    return;
  }
  if (node.is_boolean()) {
    out.push_back(ScenarioLeaf{path, true, node.get<bool>() ? 1u : 0u, 1});
    return;
  }
  if (node.is_number_unsigned() || node.is_number_integer() ||
      (node.is_string() && node.get<std::string>().rfind("0x", 0) == 0)) {
    try {
      const uint64_t v = ParseNumber(node, path.to_string(), UINT64_MAX);
      uint8_t bytes = BytesFor(v);
      // "0x00000401" is a 32-bit register however small its value: the digits give the width.
      if (node.is_string()) {
        const size_t digits = node.get<std::string>().size() - 2;
        // The larger width wins: "0x001" has the value 1, but its three digits reach 0xFFF, so it
        // counts as 2 bytes. Sixteen digits are handled apart because a shift by 64 is undefined.
        bytes = std::max<uint8_t>(bytes,
                                  BytesFor(digits >= 16 ? UINT64_MAX : (1ull << (4 * digits)) - 1));
      }
      out.push_back(ScenarioLeaf{path, false, v, bytes});
    } catch (const ScenarioError&) {
      // Not a number after all (a name that starts with 0x): not a setting to vary.
    }
  }
}

}  // namespace

std::vector<ScenarioLeaf> ScenarioLeaves(const Json& scenario) {
  std::vector<ScenarioLeaf> out;
  if (!scenario.is_object()) return out;
  for (auto it = scenario.begin(); it != scenario.end(); ++it) {
    bool skipped = false;
    // Compared with top-level names only; the same name deeper down is still collected.
    for (const char* s : kSkippedSections) skipped = skipped || it.key() == s;
    if (!skipped) Collect(*it, Json::json_pointer() / it.key(), out);
  }
  return out;
}

// Any non-zero value makes a boolean true. leaf.bytes is not enforced here, so the caller keeps
// the value in range.
void SetLeaf(Json& scenario, const ScenarioLeaf& leaf, uint64_t value) {
  scenario[leaf.path] = leaf.is_bool ? Json(value != 0) : Json(Hex(value));
}

}  // namespace sim
