// Loading the module: its writable state back to the bytes of a fresh image.
#pragma once

namespace sim {
void RestoreModuleState();
}
