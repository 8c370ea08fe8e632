/*
 * Turns a name into a new engine, refusing unknown names before anything is built; the native
 * engine leaves the cache untouched.
 */
#include "sim/engine/Engines.h"

#include <stdexcept>

#include "sim/engine/EmulatedEngine.h"
#include "sim/engine/NativeEngine.h"

namespace sim {

std::unique_ptr<Engine> MakeEngine(const std::string& name, EngineCache& cache) {
  if (!IsEngineName(name)) {
    throw std::invalid_argument("unknown engine \"" + name + "\" (native, emulated, checked)");
  }
  if (name == "native") return std::make_unique<NativeEngine>();
  if (name == "emulated") return std::make_unique<EmulatedEngine>(cache);
  // Only "checked" gets this far; a name added to IsEngineName alone would also end up here.
  return std::make_unique<EmulatedEngine>(cache, /*check_memory=*/true);
}

bool IsEngineName(const std::string& name) {
  return name == "native" || name == "emulated" || name == "checked";
}

}  // namespace sim
