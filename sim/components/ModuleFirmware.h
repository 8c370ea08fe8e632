// The module's FFS file as the firmware build wrote it (TE image, dependency expression and
// name), linked into this program so that the default board's module volume carries the real
// file, byte for byte.
#pragma once
#include <cstdint>
#include <span>

namespace sim {

std::span<const uint8_t> ModuleFfsFile();

}  // namespace sim
