// The module's only writable state. The three words are defined together in one section, which
// a loader restores to its initial bytes before every dispatch, as loading a fresh image does.
#pragma once
#include "pi/PiTypes.h"

struct TbtInfoHob;

extern TbtInfoHob* mTbtInfoHob;
extern UINT32 PchIdCache;          // initial 3: series not yet known
extern UINT32 PchGenerationCache;  // initial 2: generation not yet known

#define MODULE_STATE_SECTION "module_state"
