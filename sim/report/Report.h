// What the module produced, decoded: the JSON report, its text form, and trace exports.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "sim/scenario/Config.h"

namespace sim {

class World;

inline constexpr int kReportSchemaVersion = 1;

// One field of a record: a byte range, or bits [bit_low, bit_low + bit_width) of it.
struct FieldDesc {
  const char* name;
  uint32_t offset;
  uint8_t size;  // bytes: 1, 2, 4 or 8 (larger: shown as hex bytes)
  uint8_t bit_low = 0;
  uint8_t bit_width = 0;  // 0: the whole field
};

// Decodes the fields of a record into {name: "0x..."}.
Json DecodeFields(const uint8_t* bytes, uint32_t size, std::span<const FieldDesc> fields);

// Adds report["records"][name] = {address, size, bytes, fields}. `address` is the record's
// address as the module saw it; a record inside a flash volume is shown at its physical flash
// address. A non-zero shown_address stands instead.
void AddRecord(Json& report, const std::string& name, const void* record, uint32_t size,
               std::span<const FieldDesc> fields, uint32_t shown_address = 0);

std::string HexBytes(const void* bytes, size_t size);

// The whole report of a booted world.
Json BuildReport(const World& world);
// The report as text for a terminal.
std::string RenderText(const Json& report);
// The trace: Chrome trace-event JSON (nested, for Perfetto) or plain text.
std::string TraceChrome(const World& world);
std::string TraceText(const World& world);
// Human-readable differences between two reports (empty when equal).
std::string DiffReports(const Json& a, const Json& b);

std::string StatusName(uint32_t status);

}  // namespace sim
