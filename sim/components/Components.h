// The standard board: every component a scenario can configure, in build order.
#pragma once
#include <memory>
#include <vector>

#include "sim/scenario/World.h"

namespace sim {

// The components of the standard board; give it to a World (World(MakeComponents, scenario)).
std::vector<std::unique_ptr<Component>> MakeComponents();

}  // namespace sim
