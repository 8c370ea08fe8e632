/*
 * Defines the writable words, with the used attribute keeping each in the section even when
 * nothing here refers to it.
 */
#include "module/core/ModuleState.h"

__attribute__((section(MODULE_STATE_SECTION), used)) TbtInfoHob* mTbtInfoHob = nullptr;
__attribute__((section(MODULE_STATE_SECTION), used)) UINT32 PchIdCache = 3;
__attribute__((section(MODULE_STATE_SECTION), used)) UINT32 PchGenerationCache = 2;
