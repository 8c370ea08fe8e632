// The engines a world can run the module with, by name.
#pragma once
#include <memory>
#include <string>

#include "sim/foundation/Engine.h"

namespace sim {

// "native" (the module as host code) or "emulated" (its firmware image under CPU emulation).
// Throws std::invalid_argument for any other name.
std::unique_ptr<Engine> MakeEngine(const std::string& name);

}  // namespace sim
