// GUIDs in their registry form and their 16 stored bytes.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace peipack {

using Guid = std::array<uint8_t, 16>;

// "AABBCCDD-EEFF-GGHH-IIJJ-KKLLMMNNOOPP" to the stored form: the first three fields
// little-endian, the last eight bytes in order. Throws Error on any other text.
Guid ParseGuid(const std::string& text);

}  // namespace peipack
