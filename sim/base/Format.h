// Host-side formatting shared by the board models, the scenario components and the report:
// hex numbers and bytes, status and boot-mode names, and the JSON type every output uses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/base/JsonMap.h"

namespace sim {

// Keys in insertion order, looked up through a hash index (JsonMap.h).
using Json = nlohmann::basic_json<IndexedOrderedMap>;

// Formats a value as "0x..." (upper-case hex digits).
std::string Hex(uint64_t value, int digits = 0);
// Lower-case hex digits, two per byte, no separators.
std::string HexBytes(const void* bytes, size_t size);
// "EFI_NOT_FOUND" and the other codes the module uses; any other value in hex.
std::string StatusName(uint32_t status);
// "normal", "s3", "s4", or the mode in hex.
std::string BootModeName(uint32_t mode);
// Virtual nanoseconds as the microseconds reports show, exact to the nanosecond.
double Us(uint64_t ns);

}  // namespace sim
