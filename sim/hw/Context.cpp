/*
 * Holds the active-context pointer, which a dying context clears only while it is the one named.
 */
#include "sim/hw/Context.h"

namespace sim {

SimContext* g_active_context = nullptr;

SimContext::~SimContext() {
  if (g_active_context == this) g_active_context = nullptr;
}

}  // namespace sim
