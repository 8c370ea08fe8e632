// Records in the report: a field table decodes a record's bytes, and AddRecord puts the record
// (address, size, raw bytes, decoded fields) under report["records"]. Components use it for
// what they publish or read back; the report for what the module left.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "sim/base/Format.h"

namespace sim {

class Foundation;

// One field of a record: a byte range, or bits [bit_low, bit_low + bit_width) of it.
struct FieldDesc {
  const char* name;
  uint32_t offset;
  uint8_t size;  // bytes: 1, 2, 4 or 8 (larger: shown as hex bytes)
  uint8_t bit_low = 0;
  uint8_t bit_width = 0;  // 0: the whole field
  // The field holds an address (4 or 8 bytes): shown as the board sees it, a flash address at its
  // physical address however the module's engine saw flash, in the bytes as in the fields.
  bool address = false;
};

// Decodes the fields of a record into {name: "0x..."}.
Json DecodeFields(const uint8_t* bytes, uint32_t size, std::span<const FieldDesc> fields);

// Adds report["records"][name] = {address, size, bytes, fields}. `address` is the record's
// address as the module saw it; a record inside a flash volume is shown at its physical flash
// address. A non-zero shown_address stands instead. Address fields are translated first, by
// the Foundation the module ran on.
void AddRecord(const Foundation& foundation, Json& report, const std::string& name,
               const void* record, uint32_t size, std::span<const FieldDesc> fields,
               uint32_t shown_address = 0);

}  // namespace sim
