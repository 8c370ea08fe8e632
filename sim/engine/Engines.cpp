#include "sim/engine/Engines.h"

#include <stdexcept>

#include "sim/engine/EmulatedEngine.h"
#include "sim/engine/NativeEngine.h"

namespace sim {

std::unique_ptr<Engine> MakeEngine(const std::string& name) {
  if (name == "native") return std::make_unique<NativeEngine>();
  if (name == "emulated") return std::make_unique<EmulatedEngine>();
  throw std::invalid_argument("unknown engine \"" + name + "\" (native, emulated)");
}

}  // namespace sim
