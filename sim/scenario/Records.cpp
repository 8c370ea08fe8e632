/*
 * Turns a record's raw bytes into report JSON. AddRecord works on a copy: it rewrites the address
 * fields there, then passes the copy to DecodeFields, so the hex bytes and the decoded fields
 * agree and the caller's record is left unchanged.
 */
#include "sim/scenario/Records.h"

#include <cstring>
#include <vector>

#include "sim/base/Address.h"
#include "sim/foundation/Foundation.h"

namespace sim {
Json DecodeFields(const uint8_t* bytes, uint32_t size, std::span<const FieldDesc> fields) {
  Json out = Json::object();
  for (const FieldDesc& f : fields) {
    // A field reaching past the record's end is left out, so one table can serve shorter records
    // too.
    if (f.offset + f.size > size) continue;
    if (f.size > 8) {
      out[f.name] = HexBytes(bytes + f.offset, f.size);
      continue;
    }
    uint64_t v = 0;
    // Lowest byte first: bytes 34 12 give 0x1234, from which bit_low 4 and bit_width 8 pick 0x23.
    for (uint8_t i = 0; i < f.size; ++i) v |= static_cast<uint64_t>(bytes[f.offset + i]) << (8 * i);
    if (f.bit_width != 0) {
      v = (v >> f.bit_low) & (f.bit_width >= 64 ? ~0ull : ((1ull << f.bit_width) - 1));
      out[f.name] = Hex(v);
    } else {
      out[f.name] = Hex(v, f.size * 2);
    }
  }
  return out;
}

void AddRecord(const Foundation& foundation, Json& report, const std::string& name,
               const void* record, uint32_t size, std::span<const FieldDesc> fields,
               uint32_t shown_address) {
  std::vector<uint8_t> shown(static_cast<const uint8_t*>(record),
                             static_cast<const uint8_t*>(record) + size);
  for (const FieldDesc& field : fields) {
    if (!field.address || (field.size != 4 && field.size != 8) ||
        field.offset + field.size > size) {
      continue;
    }
    uint64_t value = 0;
    std::memcpy(&value, shown.data() + field.offset, field.size);
    // Zero is left alone, and so is a value above 32 bits, since the cast for ShownAddress would
    // cut it.
    if (value == 0 || value > 0xFFFFFFFFull) continue;
    value = foundation.ShownAddress(static_cast<uint32_t>(value));
    std::memcpy(shown.data() + field.offset, &value, field.size);
  }
  const uint8_t* bytes = shown.data();
  // A record in flash is shown at its physical flash address.
  const uint32_t address = shown_address != 0 ? shown_address : foundation.PhysicalAddress(record);
  report["records"][name] = {{"address", Hex(address, 8)},
                             {"size", size},
                             {"bytes", HexBytes(bytes, size)},
                             {"fields", DecodeFields(bytes, size, fields)}};
}

}  // namespace sim
