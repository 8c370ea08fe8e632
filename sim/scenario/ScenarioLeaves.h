// The settings of a scenario as a flat list, for sweeps and fuzzing that vary every device
// behaviour the board has without knowing its components: each boolean and each number (a JSON
// number or a "0x..." string) outside the sections that are not the board's hardware or peers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/scenario/Config.h"

namespace sim {

struct ScenarioLeaf {
  Json::json_pointer path;  // e.g. /pch/pmc_present
  bool is_bool;
  uint64_t value;  // the default (0 or 1 for a boolean)
  // Bytes the value needs (1, 2, 4 or 8): a replacement of the same magnitude stays in range.
  uint8_t bytes;
};

// Sections left out: boot mode, timing, Foundation knobs and the variable store (swept apart).
std::vector<ScenarioLeaf> ScenarioLeaves(const Json& scenario);

// The scenario with one leaf set, numbers written as "0x..." strings.
void SetLeaf(Json& scenario, const ScenarioLeaf& leaf, uint64_t value);

}  // namespace sim
