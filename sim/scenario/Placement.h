// Where a scenario may put flash volumes and device registers. Both engines must see the same
// board: nothing may lie where the emulated engine lays out its own memory, and a volume may not
// cover device registers or the first page (the emulated processor maps flash as memory at its
// physical address, the native module reaches devices through the bus).
#pragma once
#include <cstdint>
#include <string>

#include "sim/hw/Bus.h"
#include "sim/scenario/Config.h"

namespace sim {

// Throws ScenarioError naming `key` of `section` when the device registers at [base, base + size)
// overlap a range the emulated engine keeps for itself.
void CheckDeviceWindow(const ConfigSection& section, const char* key, uint64_t base, uint64_t size);

// Throws ScenarioError, starting with `what`, when a volume of `size` bytes at `base` (taken by
// whole pages) overlaps the first page, a range the emulated engine keeps for itself, or device
// registers on the bus.
void CheckVolumePlacement(const Bus& bus, const std::string& what, uint64_t base, uint64_t size);

}  // namespace sim
