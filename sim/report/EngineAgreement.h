// Two engines booting the same board must give the same report, apart from the fields that name
// where the module's own image lies: host code of this program for the native engine, the image
// loaded into guest RAM for the emulated one. Those fields, in one place:
//
//   /engine                      which engine ran, and where and how it ran the image (with the
//                                  findings read off it: guest_fault, memory_violation,
//                                  runtime_privileged)
//   /ppis/N/descriptor           a PPI descriptor or interface that is one of the module's
//   /ppis/N/interface              constant tables (the PCIe device override table)
//   /records/NAME/address        a record that is one of the module's tables
//   /records/NAME/fields/FIELD   a field holding the address of a module function or table
//                                  (CpuConfig.EcAccessFunction)
//   /records/NAME/bytes          the aligned 4-byte words of such a field in the record bytes
//
// A difference in one of these is allowed only when both values lie in their engine's image.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/base/Format.h"

namespace sim {

using ImageRange = std::pair<uint32_t, uint32_t>;  // [begin, end)

// Every difference but the allowed ones, one "path: A | B" line each; empty when they agree.
std::vector<std::string> EngineDifferences(const Json& a, ImageRange image_a, const Json& b,
                                           ImageRange image_b);

}  // namespace sim
