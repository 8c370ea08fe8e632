#include "sim/foundation/Loader.h"

#include <cstring>
#include <vector>

#include "module/core/ModuleState.h"

extern "C" char __start_module_state[];
extern "C" char __stop_module_state[];

namespace sim {
namespace {

// Names the state so that its object is linked in and the section bounds exist (kept even by a
// compiler that drops unreferenced constants).
[[maybe_unused]] __attribute__((used)) void* const kStateWords[] = {&mTbtInfoHob, &PchIdCache, &PchGenerationCache};

// Taken before main runs, before any boot or test could have changed the state.
const std::vector<char> kInitialState(__start_module_state, __stop_module_state);

}  // namespace

void RestoreModuleState() {
  std::memcpy(__start_module_state, kInitialState.data(), kInitialState.size());
}

}  // namespace sim
