// The engines a world can run the module with, by name.
#pragma once
#include <memory>
#include <string>

#include "sim/engine/EngineCache.h"
#include "sim/foundation/Engine.h"

namespace sim {

// "native" (the module as host code), "emulated" (its firmware image under CPU emulation) or
// "checked" (emulated, every guest load and store checked against what the guest may touch).
// Throws std::invalid_argument for any other name. An emulated engine keeps its processor in
// `cache` for the next boot.
std::unique_ptr<Engine> MakeEngine(const std::string& name, EngineCache& cache);
bool IsEngineName(const std::string& name);

}  // namespace sim
